/*
 * Turns a pager setting into an argument vector without involving a shell. shell_split breaks the
 * text into words, and parse_simple_pager_command then refuses operator words, words holding shell
 * metacharacters, and shell programs. find_executable resolves the program to a path. choose_pager
 * tries VORN_POLICY_PAGER, then PAGER, then less and more on PATH.
 */
#include "term/pager_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace vorn_cli::term {
namespace {

// These are operator words as shell_split can emit them; longer runs such as ">&" are caught
// instead by the character check.
constexpr std::array<std::string_view, 11> kShellMetaTokens = {"<", "<<", ">", ">>", "|", "||",
                                                               "&", "&&", ";", "(",  ")"};
// The backtick is not an operator to shell_split, so "`id`" stays inside a word; this check
// refuses it, and also quoted text such as 'a&&b'.
constexpr std::string_view kShellMetaChars = "<>|&;()`";
// Compared against the program's base name, so "/bin/bash" is refused as well as "bash".
constexpr std::array<std::string_view, 7> kShellNames = {"sh", "bash", "dash", "zsh", "fish", "csh", "tcsh"};
constexpr std::array<const char*, 2> kPagerEnvNames = {"VORN_POLICY_PAGER", "PAGER"};
constexpr std::string_view kOperatorChars = "();<>|&";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool usable_executable(const std::string& path) {
  struct stat st {};
  // Directories are refused because access with X_OK also succeeds on a searchable directory.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::vector<std::string>> shell_split(std::string_view raw) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  // in_word tells "no word yet" apart from an empty quoted word, so '' yields "" as a word of its
  // own.
  auto finish_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = raw[i];
    if (is_blank(c)) {
      finish_word();
      ++i;
    } else if (kOperatorChars.find(c) != std::string_view::npos) {
      finish_word();
      // A whole run becomes one word: "less >&2" gives "less", ">&", "2".
      const std::size_t end = raw.find_first_not_of(kOperatorChars, i);
      words.emplace_back(raw.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? n : end;
    } else if (c == '#') {
      finish_word();
      const std::size_t lf = raw.find('\n', i);
      i = lf == std::string_view::npos ? n : lf + 1;
    } else if (c == '\'') {
      // Single quotes take everything up to the closing quote literally, with no escapes.
      const std::size_t close = raw.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(raw.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (true) {
        if (i >= n) return std::nullopt;
        if (raw[i] == '"') break;
        if (raw[i] == '\\') {
          if (i + 1 >= n) return std::nullopt;
          // Inside double quotes a backslash escapes only these two.
          if (raw[i + 1] == '"' || raw[i + 1] == '\\') ++i;
        }
        word += raw[i++];
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      word += raw[i + 1];
      in_word = true;
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  finish_word();
  return words;
}

std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name holding a slash is used as given and never searched for on PATH.
  if (name.find('/') != std::string::npos) {
    if (usable_executable(name)) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  // The "<=" lets an entry after a trailing colon be read; it is empty and therefore skipped.
  while (start <= path.size()) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry would mean the working directory: a pager is never
    // taken from wherever the operator happens to stand.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (usable_executable(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<PagerCommand> parse_simple_pager_command(std::string_view raw) {
  std::optional<std::vector<std::string>> args = shell_split(raw);
  if (!args || args->empty()) return std::nullopt;
  for (const std::string& word : *args) {
    if (std::find(kShellMetaTokens.begin(), kShellMetaTokens.end(), word) != kShellMetaTokens.end()) {
      return std::nullopt;
    }
  }
  for (const std::string& word : *args) {
    if (word.find_first_of(kShellMetaChars) != std::string::npos) return std::nullopt;
  }
  const std::string& program = args->front();
  // Base name after the last '/', or the whole word when there is none.
  const std::string base = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  if (std::find(kShellNames.begin(), kShellNames.end(), base) != kShellNames.end()) return std::nullopt;
  std::optional<std::string> executable = find_executable(program);
  if (!executable) return std::nullopt;
  PagerCommand command{*executable};
  // The split arguments follow unchanged; only the program word is replaced by its resolved path.
  command.insert(command.end(), args->begin() + 1, args->end());
  return command;
}

std::optional<PagerCommand> choose_pager() {
  for (const char* name : kPagerEnvNames) {
    const char* configured = std::getenv(name);
    // An unset or empty setting is skipped; a refused setting also falls through to the next
    // choice.
    if (configured == nullptr || *configured == '\0') continue;
    if (std::optional<PagerCommand> command = parse_simple_pager_command(configured)) return command;
  }
  for (const char* candidate : {"less", "more"}) {
    if (std::optional<std::string> executable = find_executable(candidate)) return PagerCommand{*executable};
  }
  return std::nullopt;
}

}  // namespace vorn_cli::term
