/*
 * Decides whether an answer may go to a pager, using the environment (TERM, CI), the console's
 * size and a pager mode, and maps command-line mode names to modes. Every function reads the
 * current environment or console each time it is called and caches nothing.
 */
#include "render/paging.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "render/answer_values.h"
#include "text/case_map.h"

namespace vorn_cli {

// The index into kPagerModeNames is cast to the enum, which relies on the names being listed in
// enum order; the match is case-sensitive.
PagerMode pager_mode_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kPagerModeNames); ++i) {
    if (name == kPagerModeNames[i]) return static_cast<PagerMode>(i);
  }
  return PagerMode::kAuto;
}

namespace render {
namespace {

// Unset and empty both give "", and lowercasing makes later comparisons ignore case.
std::string lower_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : text::to_lower(value);
}

}  // namespace

int terminal_width(const Console& console) { return std::max(console.size().width, 40); }

int terminal_height(const Console& console) { return std::max(console.size().height, 1); }

std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  // The final line counts even without a newline: "a\nb" has 1 newline, plus 1 for the
  // unterminated "b", giving 2.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

bool running_in_ci() {
  const std::string value = lower_env("CI");
  return value != "" && value != "false" && value != "no" && value != "0";
}

std::size_t page_candidate_rows(const Json& data) {
  const Json& sessions = member(data, "sessions");
  // An empty "sessions" array still returns 0 here without looking at "events".
  if (sessions.is_array()) return sessions.size();
  const Json& events = member(data, "events");
  return events.is_array() ? events.size() : 0;
}

bool can_page_data(const Json& data) { return page_candidate_rows(data) > 0; }

bool terminal_allows_pager(const Console& console) {
  const std::string term = lower_env("TERM");
  if (term.empty() || term == "unknown" || term == "dumb") return false;
  if (running_in_ci()) return false;
  return console.is_terminal();
}

bool should_page_text(std::string_view text, const Console& console, PagerMode pager) {
  if (pager == PagerMode::kNever) return false;
  if (pager == PagerMode::kAlways) return true;
  // Two rows are kept free, with at least one visible: height 24 gives 22, and height 1 gives
  // max(-1, 1) = 1.
  const std::size_t visible_rows = static_cast<std::size_t>(std::max(terminal_height(console) - 2, 1));
  return line_count(text) > visible_rows;
}

}  // namespace render
}  // namespace vorn_cli
