#pragma once

// Which program pages a text: a pager setting (VORN_POLICY_PAGER, then
// PAGER) is a program and its arguments, split like a shell would split
// them but never run through a shell. A setting holding shell operators, or
// naming a shell, is refused and the next choice tried (then less, then
// more on PATH). Single-threaded (reads the environment).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cli::term {

// The program's path first, then its arguments.
using PagerCommand = std::vector<std::string>;

// Words of `raw` by POSIX shell rules, runs of "();<>|&" as words of their
// own; absent on an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_split(std::string_view raw);
// The path of an executable file: `name` itself when it holds a "/", else
// the first match in the directories of PATH (empty entries skipped).
std::optional<std::string> find_executable(const std::string& name);
std::optional<PagerCommand> parse_simple_pager_command(std::string_view raw);
std::optional<PagerCommand> choose_pager();

}  // namespace vorn_cli::term
