#include "cli/completion_runtime.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

#include "cli/completion_lookups.h"
#include "protocol/socket_path.h"
#include "text/controls.h"

namespace vorn_cli::completion_runtime {
namespace {

std::vector<std::string> strings_of(const std::vector<std::string_view>& words) { return {words.begin(), words.end()}; }

// What a parameter's value may be, for the word under the cursor. An empty
// answer ends the search: for file names the shell then completes files.
Candidates values_of(const ParamSpec& param, std::string_view current) {
  switch (param.completes) {
    case Completes::kSessionIds: return detail::prefix_filter(session_ids(daemon_socket_path()), current);
    case Completes::kTargetIds: return detail::prefix_filter(resource_ids("targets", "target_id"), current);
    case Completes::kProfileIds: return detail::prefix_filter(resource_ids("profiles", "profile_id"), current);
    case Completes::kPolicyIds: return detail::prefix_filter(resource_ids("policies", "policy_id"), current);
    case Completes::kFiles: return std::vector<std::string>{};
    case Completes::kChoices: return detail::prefix_filter({param.choices.begin(), param.choices.end()}, current);
    case Completes::kNothing: return std::nullopt;
  }
  return std::nullopt;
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
  if (digits.empty() || end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    throw std::invalid_argument("cursor index is not an integer");
  }
  const long long bound = std::numeric_limits<int>::max();
  const long long magnitude = ec == std::errc::result_out_of_range || value > static_cast<unsigned long long>(bound)
                                  ? bound
                                  : static_cast<long long>(value);
  return negative ? -magnitude : magnitude;
}

}  // namespace

namespace detail {

bool option_takes_separate_value(std::string_view token) {
  if (token.find('=') != std::string_view::npos) return false;
  const ParamSpec* option = find_option(token);
  return option != nullptr && option->kind == ParamKind::kOption;
}

namespace {

// Hands `visit` each word between the program name and the cursor that is
// neither an option nor an option's value (whatever that value looks like),
// in order, until `visit` returns false.
template <typename Visit>
void walk_command_words(const std::vector<std::string>& words, std::size_t cword, Visit visit) {
  bool skip_next = false;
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
  const std::vector<std::string_view> next = next_words(path);
  return std::find(next.begin(), next.end(), token) != next.end();
}

}  // namespace

CommandPath command_path(const std::vector<std::string>& words, std::size_t cword) {
  CommandPath path;
  walk_command_words(words, cword, [&path](const std::string& token) {
    if (!extends_path(path, token)) return false;
    path.push_back(token);
    return true;
  });
  return path;
}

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

std::vector<std::string> options_for(const CommandPath& path) {
  std::vector<std::string> options;
  if (const CommandSpec* command = find_command(path)) {
    for (const ParamSpec& param : command->params) {
      if (param.kind != ParamKind::kPositional) options.push_back(param_display_name(param));
    }
  }
  options.insert(options.end(), std::begin(kCommonOptions), std::end(kCommonOptions));
  return options;
}

std::vector<std::string> prefix_filter(std::vector<std::string> items, std::string_view prefix) {
  // Ids come from files and from the daemon as they are. One with a line
  // break would reach the shell as several candidates, and one with another
  // control character would be drawn raw in the shell's candidate list;
  // neither can be a valid id, so neither is offered.
  std::erase_if(items, [](const std::string& item) { return text::holds_control_character(item); });
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  std::vector<std::string> result;
  for (std::string& item : items) {
    if (item.compare(0, prefix.size(), prefix) != 0) continue;
    result.push_back(std::move(item));
    if (result.size() == kMaxCandidates) break;
  }
  return result;
}

Candidates complete_option_value(std::string_view previous, std::string_view current) {
  const ParamSpec* option = find_option(previous);
  if (option == nullptr || option->kind != ParamKind::kOption) return std::nullopt;
  return values_of(*option, current);
}

Candidates complete_command_path(const std::vector<std::string>& words, std::size_t cword, std::string_view current,
                                 const CommandPath& path) {
  // The root offers its words whatever stands after the program name; a
  // group only before anything that is not one of its words.
  if (path.empty() || (is_group(path) && positional_count_after_command(words, cword, path) == 0)) {
    return prefix_filter(strings_of(next_words(path)), current);
  }
  return std::nullopt;
}

Candidates complete_positional(const CommandPath& path, std::string_view current) {
  const CommandSpec* command = find_command(path);
  if (command == nullptr) return std::nullopt;
  for (const ParamSpec& param : command->params) {
    if (param.kind == ParamKind::kPositional) return values_of(param, current);
  }
  return std::nullopt;
}

}  // namespace detail

std::vector<std::string> complete(const std::vector<std::string>& argv) {
  if (argv.size() < 3) return {};
  const long long cword = parse_cword(argv[1]);
  const auto separator = std::find(argv.begin(), argv.end(), "--");
  if (separator == argv.end()) return {};
  const std::vector<std::string> words(separator + 1, argv.end());
  if (words.empty() || cword < 0) return {};
  const auto index = static_cast<std::size_t>(cword);
  const std::string current = index < words.size() ? words[index] : std::string();
  const std::string previous = index > 0 && index - 1 < words.size() ? words[index - 1] : std::string();
  const CommandPath path = detail::command_path(words, index);
  if (!current.empty() && current.front() == '-') return detail::prefix_filter(detail::options_for(path), current);
  if (Candidates answer = detail::complete_option_value(previous, current)) return *answer;
  if (Candidates answer = detail::complete_command_path(words, index, current, path)) return *answer;
  if (Candidates answer = detail::complete_positional(path, current)) return *answer;
  return {};
}

int main(const std::vector<std::string>& argv) {
  std::string out;
  try {
    for (const std::string& candidate : complete(argv)) out += candidate + "\n";
  } catch (...) {
    // Completion never reports anything: fewer candidates, exit status 0.
    return 0;
  }
  std::string_view pending = out;
  while (!pending.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, pending.data(), pending.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace vorn_cli::completion_runtime
