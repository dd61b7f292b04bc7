/*
 * Turns a shell's completion request into candidate words printed one per line. main calls
 * complete, which reads the cursor index and the words after a -- separator, finds the command
 * path those words spell, then tries option names, an option's value, the next command word and a
 * positional id in turn, stopping at the first that answers. walk_command_words finds command
 * words by skipping options and the values of those in kOptionsWithValues. Candidate lists pass
 * through prefix_filter, and an exception ends with no output and exit status 0.
 */
#include "completion/completion_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <errno.h>
#include <limits>
#include <stdexcept>
#include <utility>

#include "completion/completion_lookups.h"
#include "protocol/socket_path.h"
#include "text/controls.h"

namespace vorn_cli::completion_runtime {
namespace {

using Words = std::vector<std::string_view>;

// The completion's own copy of the command vocabulary.
const std::vector<std::pair<std::string_view, Words>>& root_command_table() {
  // A root with an empty list, such as check, still counts as a command word at depth zero but
  // takes no subcommand.
  static const std::vector<std::pair<std::string_view, Words>> table = {
      {"check", {}},
      {"list", {}},
      {"resources", {"check"}},
      {"session",
       {"create", "list", "status", "params", "pre-check", "backup", "apply", "verify", "commit", "monitor",
        "rollback", "discard", "close", "events"}},
      {"target", {"list", "show", "check"}},
      {"profile", {"list", "show", "check"}},
      {"policy", {"list", "show", "check", "status", "monitor", "events", "params"}},
      {"events", {"list"}},
      {"completion", {"install"}},
  };
  return table;
}

// Session subcommands whose positional is a session id; create and list take none, and params is
// handled at its third level.
const Words kSessionIdActions = {"status", "pre-check", "backup", "apply",   "verify", "commit",
                                 "monitor", "rollback", "discard", "close", "events"};
const Words kParamsCommands = {"show", "validate", "import", "export"};
// The word after a bare one of these is its value and is never taken as a command word.
const Words kOptionsWithValues = {"--target", "--policy", "--policy-id", "--session-id", "--input",
                                  "--output", "--shell",  "--mode",      "--pager"};
const Words kCommonDaemonOptions = {"--help", "-h", "--version"};
const Words& kRootOptions = kCommonDaemonOptions;

bool contains(const Words& set, std::string_view word) { return std::find(set.begin(), set.end(), word) != set.end(); }

// The resource types whose listed subcommands take an id of that type, with
// the directory that holds them.
struct ResourceKind {
  // Command word, also the prefix of the id field: target gives target_id.
  std::string_view type;
  // Directory under resource_root that holds this kind.
  std::string_view dir;
  // Subcommands whose positional is an id of this kind; list is absent, so it is offered no ids.
  Words actions;
};
const std::vector<ResourceKind>& resource_kinds() {
  static const std::vector<ResourceKind> kinds = {
      {"target", "targets", {"show", "check"}},
      {"profile", "profiles", {"show", "check"}},
      {"policy", "policies", {"show", "check", "status", "monitor", "events"}},
  };
  return kinds;
}

// Appends --help, -h and --version to a command's own options.
Words with_common(Words own) {
  own.insert(own.end(), kCommonDaemonOptions.begin(), kCommonDaemonOptions.end());
  return own;
}

// Built once on first use and searched by options_for on the whole path. Groups and params nodes
// get only the common options, and completion install spells its full list out.
const std::vector<std::pair<CommandPath, Words>>& command_options() {
  static const std::vector<std::pair<CommandPath, Words>> table = [] {
    std::vector<std::pair<CommandPath, Words>> t;
    for (const CommandPath& group : std::vector<CommandPath>{
             {}, {"resources"}, {"session"}, {"target"}, {"profile"}, {"policy"}, {"events"}, {"completion"}}) {
      t.emplace_back(group, kRootOptions);
    }
    t.emplace_back(CommandPath{"session", "create"}, with_common({"--target"}));
    t.emplace_back(CommandPath{"session", "list"}, with_common({"--pager"}));
    t.emplace_back(CommandPath{"session", "status"}, kCommonDaemonOptions);
    t.emplace_back(CommandPath{"session", "params"}, kRootOptions);
    t.emplace_back(CommandPath{"session", "params", "show"}, with_common({"--policy", "--format"}));
    t.emplace_back(CommandPath{"session", "params", "export"}, with_common({"--output", "--policy"}));
    t.emplace_back(CommandPath{"session", "params", "validate"}, with_common({"--input"}));
    t.emplace_back(CommandPath{"session", "params", "import"}, with_common({"--input", "--dry-run", "--yes"}));
    for (const char* action : {"pre-check", "backup", "apply", "verify", "commit", "monitor", "rollback", "discard"}) {
      t.emplace_back(CommandPath{"session", action}, kCommonDaemonOptions);
    }
    t.emplace_back(CommandPath{"session", "close"}, with_common({"--no-rollback"}));
    t.emplace_back(CommandPath{"session", "events"}, with_common({"--pager"}));
    for (const CommandPath& path : std::vector<CommandPath>{{"target", "list"},
                                                            {"target", "show"},
                                                            {"target", "check"},
                                                            {"profile", "list"},
                                                            {"profile", "show"},
                                                            {"profile", "check"},
                                                            {"policy", "list"},
                                                            {"policy", "show"},
                                                            {"policy", "check"},
                                                            {"policy", "status"},
                                                            {"policy", "monitor"}}) {
      t.emplace_back(path, kCommonDaemonOptions);
    }
    t.emplace_back(CommandPath{"policy", "events"}, with_common({"--pager"}));
    t.emplace_back(CommandPath{"policy", "params"}, kRootOptions);
    t.emplace_back(CommandPath{"policy", "params", "show"}, with_common({"--format"}));
    t.emplace_back(CommandPath{"policy", "params", "export"}, with_common({"--output"}));
    t.emplace_back(CommandPath{"policy", "params", "validate"}, with_common({"--input"}));
    t.emplace_back(CommandPath{"policy", "params", "import"}, with_common({"--input", "--dry-run", "--yes"}));
    t.emplace_back(CommandPath{"events", "list"}, with_common({"--session-id", "--policy-id", "--pager"}));
    t.emplace_back(CommandPath{"completion", "install"}, Words{"--shell", "--mode", "--help", "-h", "--version"});
    return t;
  }();
  return table;
}

// Null marks a word that is not a root, which is how extends_path tells a root from a positional
// at depth zero.
const Words* subcommands_of(std::string_view root) {
  for (const auto& [name, subcommands] : root_command_table()) {
    if (name == root) return &subcommands;
  }
  return nullptr;
}

// Only session params and policy params take a third command word.
bool is_params_path(const CommandPath& path) {
  return path.size() == 2 && (path[0] == "session" || path[0] == "policy") && path[1] == "params";
}

std::vector<std::string> to_strings(const Words& words) { return {words.begin(), words.end()}; }

// Asks the daemon on each call, one socket round trip bounded by the lookup deadline.
std::vector<std::string> session_candidates(std::string_view current) {
  return detail::prefix_filter(session_ids(daemon_socket_path()), current);
}

std::vector<std::string> policy_candidates(std::string_view current) {
  return detail::prefix_filter(resource_ids("policies", "policy_id"), current);
}

// The cursor index as the scripts send it: plain decimal digits, perhaps
// signed. A value beyond any real command line stands past its end.
long long parse_cword(const std::string& text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  unsigned long long value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects an empty string, a lone sign, trailing text such as 12a, and any from_chars failure
  // other than overflow, which is kept to be clamped.
  if (digits.empty() || end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw std::invalid_argument("cursor index is not an integer");
  }
  const long long bound = std::numeric_limits<int>::max();
  // Magnitudes above INT_MAX become INT_MAX, so 99999999999999999999 gives 2147483647, a cursor
  // past any real word; -3 gives -3, which complete refuses.
  const long long magnitude = ec == std::errc::result_out_of_range || value > static_cast<unsigned long long>(bound)
                                  ? bound
                                  : static_cast<long long>(value);
  return negative ? -magnitude : magnitude;
}

}  // namespace

namespace detail {

// Table order; prefix_filter sorts the names before they are shown.
std::vector<std::string_view> root_commands() {
  std::vector<std::string_view> names;
  for (const auto& entry : root_command_table()) names.push_back(entry.first);
  return names;
}

// --target=x carries its value in the same word, so nothing after it is skipped.
bool option_takes_separate_value(std::string_view token) {
  return token.find('=') == std::string_view::npos && contains(kOptionsWithValues, token);
}

namespace {

// Hands `visit` each word between the program name and the cursor that is
// neither an option nor an option's value (whatever that value looks like),
// in order, until `visit` returns false.
template <typename Visit>
void walk_command_words(const std::vector<std::string>& words, std::size_t cword, Visit visit) {
  bool skip_next = false;
  // Stopping before the cursor keeps the word being completed from shaping the path; a cursor past
  // the end stops at the last word. Example: in vorn --target session status, session is the value
  // of --target and status is the first command word seen.
  const std::size_t end = std::min(cword, words.size());
  for (std::size_t i = 1; i < end; ++i) {
    const std::string& token = words[i];
    if (skip_next) {
      skip_next = false;
    } else if (!token.empty() && token.front() == '-') {
      skip_next = option_takes_separate_value(token);
    } else if (!visit(token)) {
      return;
    }
  }
}

// Whether `token` is the next command word after `path`.
bool extends_path(const CommandPath& path, const std::string& token) {
  // Depth 0 accepts any root, depth 1 a listed subcommand of that root, depth 2 a params command
  // only under a params node; longer paths never extend.
  if (path.empty()) return subcommands_of(token) != nullptr;
  if (path.size() == 1) {
    const Words* subcommands = subcommands_of(path.front());
    return subcommands != nullptr && contains(*subcommands, token);
  }
  return is_params_path(path) && contains(kParamsCommands, token);
}

}  // namespace

CommandPath command_path(const std::vector<std::string>& words, std::size_t cword) {
  CommandPath path;
  // The first word that does not continue the path ends the walk, so later words cannot join it:
  // in vorn session status abc the path is session status, and abc stops it.
  walk_command_words(words, cword, [&path](const std::string& token) {
    if (!extends_path(path, token)) return false;
    path.push_back(token);
    return true;
  });
  return path;
}

// Counts command words past the first path.size(), i.e. positionals typed before the cursor; with
// the cursor after vorn session status abc, that is 1.
std::size_t positional_count_after_command(const std::vector<std::string>& words, std::size_t cword,
                                           const CommandPath& path) {
  std::size_t command_depth = 0;
  std::size_t count = 0;
  walk_command_words(words, cword, [&](const std::string&) {
    if (command_depth < path.size()) {
      ++command_depth;
    } else {
      ++count;
    }
    return true;
  });
  return count;
}

const std::vector<std::string_view>& options_for(const CommandPath& path) {
  for (const auto& [entry_path, options] : command_options()) {
    if (entry_path == path) return options;
  }
  // A path without an entry, such as the root check, gets only the common options.
  return kCommonDaemonOptions;
}

std::vector<std::string> prefix_filter(std::vector<std::string> items, std::string_view prefix) {
  // Ids come from files and from the daemon as they are. One with a line
  // break would reach the shell as several candidates, and one with another
  // control character would be drawn raw in the shell's candidate list;
  // neither can be a valid id, so neither is offered.
  std::erase_if(items, [](const std::string& item) { return text::holds_control_character(item); });
  // Sorting and deduplicating make the order independent of directory or reply order: b, a, a, ab
  // with prefix a gives a, ab.
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::vector<std::string> result;
  for (std::string& item : items) {
    if (item.compare(0, prefix.size(), prefix) != 0) continue;
    result.push_back(std::move(item));
    // At most kMaxCandidates, taken from the start of the sorted list.
    if (result.size() == kMaxCandidates) break;
  }
  return result;
}

Candidates complete_option_value(std::string_view previous, std::string_view current) {
  if (previous == "--target") return prefix_filter(resource_ids("targets", "target_id"), current);
  if (previous == "--policy" || previous == "--policy-id") return policy_candidates(current);
  // File paths: an empty answer ends the search, so the shell completes
  // file names instead of being offered ids.
  if (previous == "--input" || previous == "--output") return std::vector<std::string>{};
  if (previous == "--session-id") return session_candidates(current);
  if (previous == "--shell") return prefix_filter({"bash", "zsh", "fish"}, current);
  if (previous == "--mode") return prefix_filter({"static", "dynamic"}, current);
  if (previous == "--format") return prefix_filter({"table", "toml", "json"}, current);
  if (previous == "--pager") return prefix_filter({"auto", "always", "never"}, current);
  // Any other previous word leaves no answer, so complete moves on to command words.
  return std::nullopt;
}

Candidates complete_command_path(const std::vector<std::string>& words, std::size_t cword, std::string_view current,
                                 const CommandPath& path) {
  // Roots are offered whenever the path is empty; a root or params node offers its subcommands
  // only while no positional precedes the cursor, so vorn session stat gives status.
  const std::size_t positional_count = positional_count_after_command(words, cword, path);
  if (path.empty()) {
    const std::vector<std::string_view> roots = root_commands();
    return prefix_filter({roots.begin(), roots.end()}, current);
  }
  if (path.size() == 1 && positional_count == 0) {
    const Words* subcommands = subcommands_of(path.front());
    return prefix_filter(subcommands != nullptr ? to_strings(*subcommands) : std::vector<std::string>{}, current);
  }
  if (is_params_path(path) && positional_count == 0) return prefix_filter(to_strings(kParamsCommands), current);
  return std::nullopt;
}

// Chooses ids from the command path alone, without looking at how many positionals precede the
// cursor: session ids for session actions and session params commands, policy ids for policy
// params commands, and resource ids for the subcommands listed in resource_kinds.
Candidates complete_positional(const CommandPath& path, std::string_view current) {
  if (path.size() == 2 && path[0] == "session" && contains(kSessionIdActions, path[1])) {
    return session_candidates(current);
  }
  if (path.size() == 3 && path[0] == "session" && path[1] == "params") return session_candidates(current);
  if (path.size() == 3 && path[0] == "policy" && path[1] == "params") return policy_candidates(current);
  if (path.size() != 2) return std::nullopt;
  for (const ResourceKind& kind : resource_kinds()) {
    if (path[0] != kind.type) continue;
    // The type matched but this subcommand, such as list, takes no id.
    if (!contains(kind.actions, path[1])) return std::nullopt;
    return prefix_filter(resource_ids(kind.dir, std::string(kind.type) + "_id"), current);
  }
  return std::nullopt;
}

}  // namespace detail

std::vector<std::string> complete(const std::vector<std::string>& argv) {
  // argv[1] is the cursor index and the command-line words follow the first --. Fewer than three
  // arguments, no separator, no words or a negative index give nothing; a malformed index throws,
  // which main turns into empty output.
  if (argv.size() < 3) return {};
  const long long cword = parse_cword(argv[1]);
  const auto separator = std::find(argv.begin(), argv.end(), "--");
  if (separator == argv.end()) return {};
  const std::vector<std::string> words(separator + 1, argv.end());
  if (words.empty() || cword < 0) return {};
  const auto index = static_cast<std::size_t>(cword);
  // A cursor past the last word completes an empty word: words vorn session with index 2 give
  // current empty and previous session.
  const std::string current = index < words.size() ? words[index] : std::string();
  const std::string previous = index > 0 && index - 1 < words.size() ? words[index - 1] : std::string();
  const CommandPath path = detail::command_path(words, index);
  // A word starting with - is completed as an option of the current path, even right after an
  // option that takes a value.
  if (!current.empty() && current.front() == '-') {
    const std::vector<std::string_view>& options = detail::options_for(path);
    return detail::prefix_filter({options.begin(), options.end()}, current);
  }
  // An engaged but empty answer, as for --input, still stops the search.
  if (Candidates answer = detail::complete_option_value(previous, current)) return *answer;
  if (Candidates answer = detail::complete_command_path(words, index, current, path)) return *answer;
  if (Candidates answer = detail::complete_positional(path, current)) return *answer;
  return {};
}

int main(const std::vector<std::string>& argv) {
  // All output is built before writing, so an exception while completing prints nothing at all.
  std::string out;
  try {
    for (const std::string& candidate : complete(argv)) out += candidate + "\n";
  } catch (...) {
    // Completion never reports anything: fewer candidates, exit status 0.
    return 0;
  }
  std::string_view pending = out;
  while (!pending.empty()) {
    // Partial writes and EINTR are retried; any other failure or a zero-length write stops quietly
    // with status 0.
    const ssize_t n = ::write(STDOUT_FILENO, pending.data(), pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vorn_cli::completion_runtime
