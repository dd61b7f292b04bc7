#pragma once

// Paging of long session and event lists: whether an answer may be paged
// on a console, the plain-text copy's inputs (size, line count, escape
// removal), the choice of pager program and running it.
//
// A pager setting (VORN_POLICY_PAGER, then PAGER) is a program and its
// arguments, split like a shell would split them but never run through a
// shell: a setting holding shell operators, or naming a shell, is refused
// and the next choice tried (then less, then more on PATH).
//
// Internal to the render area; single-threaded. send_to_pager changes the
// process's SIGINT and SIGPIPE dispositions while the pager runs and puts
// them back before it returns.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "render/console.h"
#include "render/json_display.h"
#include "render/terminal.h"

namespace vorn_cli::render {

using PagerCommand = std::vector<std::string>;

int terminal_width(const Console& console);   // at least 40
int terminal_height(const Console& console);  // at least 1
std::size_t line_count(std::string_view text);
// Removes terminal escape sequences: control sequences (ESC "[" ...),
// operating-system commands (ESC "]" ... BEL or ESC "\") and two-character
// escapes. Linear in the length of the text.
std::string strip_ansi(std::string_view text);
void write_console_text(Console& console, std::string_view text);

bool running_in_ci();
std::size_t page_candidate_rows(const Json& data);
bool can_page_data(const Json& data);
bool terminal_allows_pager(const Console& console);
bool should_page_text(std::string_view text, const Console& console, PagerMode pager);

// Words of `raw` by POSIX shell rules, runs of "();<>|&" as words of their
// own; absent on an unclosed quote or a trailing backslash.
std::optional<std::vector<std::string>> shell_split(std::string_view raw);
// The path of an executable file: `name` itself when it holds a "/", else
// the first match in the directories of PATH (empty entries skipped).
std::optional<std::string> find_executable(const std::string& name);
std::optional<PagerCommand> parse_simple_pager_command(std::string_view raw);
std::optional<PagerCommand> choose_pager();

// Runs `command` with `text` on its standard input and waits for it; false
// only when it could not be started. A pager that stops reading, an error
// while writing or waiting, or the interrupt key ends it (SIGKILL when it
// still runs) and puts the terminal modes saved before it started back.
bool send_to_pager(std::string_view text, const PagerCommand& command);
void page_or_print_text(std::string_view text, Console& console);

}  // namespace vorn_cli::render
