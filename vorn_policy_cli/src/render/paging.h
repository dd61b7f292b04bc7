#pragma once

// Whether an answer is paged: only ok session and event lists, only on a
// terminal (TERM not empty, unknown or dumb; CI not set), and then as the
// pager mode of the command asks, by the height of the plain-text copy for
// "auto". Single-threaded (reads the environment).

#include <cstddef>
#include <string_view>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli {

enum class PagerMode { kAuto, kAlways, kNever };

// The names of the modes on the command line, in the order of the enum.
inline constexpr std::string_view kPagerModeNames[] = {"auto", "always", "never"};
// The mode of one of those names; kAuto for any other.
PagerMode pager_mode_named(std::string_view name);

}  // namespace vorn_cli

namespace vorn_cli::render {

int terminal_width(const Console& console);   // at least 40
int terminal_height(const Console& console);  // at least 1
std::size_t line_count(std::string_view text);

bool running_in_ci();
std::size_t page_candidate_rows(const Json& data);
bool can_page_data(const Json& data);
bool terminal_allows_pager(const Console& console);
bool should_page_text(std::string_view text, const Console& console, PagerMode pager);

}  // namespace vorn_cli::render
