#pragma once

// The back end of the hidden completion entry: given the words of a partly
// typed command line and the index of the word under the cursor, the
// candidates for that word, from the command table, from the resource tree
// and from one short request to the daemon. It walks the table itself and
// builds nothing of CLI11 or the renderer, since it runs at every
// completion key press. One request per process; single-threaded.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.h"

namespace vorn_cli::completion_runtime {

// argv: the shell, the cursor index, "--", then the command line's words.
// Prints the candidates one per line and returns 0 in every case; a failure
// prints nothing more and is never reported.
int main(const std::vector<std::string>& argv);

// The candidates, sorted bytewise, unique, prefix-filtered, at most 200.
// Throws for a cursor index that is not an integer.
std::vector<std::string> complete(const std::vector<std::string>& argv);

using Candidates = std::optional<std::vector<std::string>>;  // nullopt: no answer

namespace detail {

// The command words recognised before the cursor (0 to 3 of them).
CommandPath command_path(const std::vector<std::string>& words, std::size_t cword);
// An option of the table that takes a value, given without "=".
bool option_takes_separate_value(std::string_view token);
std::size_t positional_count_after_command(const std::vector<std::string>& words, std::size_t cword,
                                           const CommandPath& path);
// The options offered at `path`: a command's own options, then "--help",
// "-h", "--version", which are all a group offers.
std::vector<std::string> options_for(const CommandPath& path);
// Drops items holding a control character (a line break would split one
// candidate into several), then sorts, de-duplicates, keeps those that
// begin with `prefix` and stops at 200.
std::vector<std::string> prefix_filter(std::vector<std::string> items, std::string_view prefix);
Candidates complete_option_value(std::string_view previous, std::string_view current);
Candidates complete_command_path(const std::vector<std::string>& words, std::size_t cword, std::string_view current,
                                 const CommandPath& path);
Candidates complete_positional(const CommandPath& path, std::string_view current);

}  // namespace detail
}  // namespace vorn_cli::completion_runtime
