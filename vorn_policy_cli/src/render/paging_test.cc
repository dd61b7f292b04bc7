/*
 * Table-driven tests of the paging inputs and of mode names: line counting, CI detection,
 * candidate rows, terminal checks, the height threshold and name lookup. Each environment case
 * runs in its own ScopedEnv, so TERM and CI are set or unset freshly for that case only.
 */
#include "render/paging.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/recording_console.h"
#include "support/scoped_env.h"

namespace vorn_cli::render {
namespace {

using testing::RecordingConsole;
using testing::ScopedEnv;

TEST(PagingInputsTest, LineCountCiAndCandidates) {
  EXPECT_EQ(line_count(""), 0u);
  EXPECT_EQ(line_count("a"), 1u);
  EXPECT_EQ(line_count("a\n"), 1u);
  EXPECT_EQ(line_count("a\n\n"), 2u);
  EXPECT_EQ(line_count("a\nb"), 2u);
  // Only '\n' separates lines: one newline plus the unterminated "b\r" gives 2.
  EXPECT_EQ(line_count("a\r\nb\r"), 2u);

  struct Ci {
    std::optional<std::string> value;
    bool ci;
  };
  // Matching is on the lowercased value without trimming, so "False" and "NO" are off but " false"
  // is on.
  const Ci cis[] = {{std::nullopt, false}, {"", false}, {"False", false}, {"NO", false},   {"0", false},
                    {"true", true},        {"1", true}, {"yes", true},    {" false", true}};
  for (const Ci& c : cis) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set_or_unset("CI", c.value);
    EXPECT_EQ(running_in_ci(), c.ci);
  }

  struct Rows {
    const char* data;
    std::size_t rows;
  };
  // The first row gives 0 because an empty "sessions" array is used before "events"; the third
  // falls through to "events" because "sessions" is an object.
  const Rows rows[] = {
      {R"({"sessions": [], "events": [1, 2]})", 0},
      {R"({"sessions": [1, 2, 3]})", 3},
      {R"({"sessions": {"events": []}, "events": [1, 2]})", 2},
      {R"({"events": null})", 0},
      {"{}", 0},
  };
  for (const Rows& r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(page_candidate_rows(Json::parse(r.data)), r.rows);
    EXPECT_EQ(can_page_data(Json::parse(r.data)), r.rows > 0);
  }
}

TEST(PagingInputsTest, TerminalAllowsPager) {
  struct Case {
    std::optional<std::string> term;
    std::optional<std::string> ci;
    bool terminal;
    bool allowed;
  };
  // The last case checks that a suitable TERM and no CI still need a console that is a terminal.
  const Case cases[] = {
      {"xterm", std::nullopt, true, true},   {std::nullopt, std::nullopt, true, false},
      {"DUMB", std::nullopt, true, false},   {"Unknown", std::nullopt, true, false},
      {"xterm", "1", true, false},           {"xterm", "False", true, true},
      {"xterm", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.value_or("<unset>") + "/" + c.ci.value_or("<unset>"));
    ScopedEnv env;
    env.set_or_unset("TERM", c.term).set_or_unset("CI", c.ci);
    EXPECT_EQ(terminal_allows_pager(RecordingConsole(c.terminal)), c.allowed);
  }
}

TEST(PagingInputsTest, ShouldPageByModeAndHeight) {
  auto text_of_lines = [](int n) { return std::string(static_cast<std::size_t>(n), '\n'); };
  struct Case {
    PagerMode mode;
    int height;
    int width;
    int lines;
    bool paged;
  };
  // For auto, visible rows are max(height, 1) - 2, floored at 1: 24 gives 22, and heights 0, 2 and
  // 3 all give 1.
  const Case cases[] = {
      {PagerMode::kNever, 24, 80, 500, false}, {PagerMode::kAlways, 24, 80, 1, true},
      {PagerMode::kAuto, 24, 80, 22, false},   {PagerMode::kAuto, 24, 80, 23, true},
      {PagerMode::kAuto, 2, 80, 1, false},     {PagerMode::kAuto, 3, 80, 2, true},
      {PagerMode::kAuto, 0, 80, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " rows, " + std::to_string(c.lines) + " lines");
    EXPECT_EQ(should_page_text(text_of_lines(c.lines), RecordingConsole(true, {c.width, c.height}), c.mode), c.paged);
  }
  EXPECT_EQ(terminal_width(RecordingConsole(true, {30, 24})), 40);
  EXPECT_EQ(terminal_width(RecordingConsole(true, {120, 24})), 120);
  EXPECT_EQ(terminal_height(RecordingConsole(true, {120, 0})), 1);
}

TEST(PagerModeTest, ByItsName) {
  EXPECT_EQ(pager_mode_named("auto"), PagerMode::kAuto);
  EXPECT_EQ(pager_mode_named("always"), PagerMode::kAlways);
  EXPECT_EQ(pager_mode_named("never"), PagerMode::kNever);
  // Names are compared exactly, so a capitalised name falls back to kAuto.
  EXPECT_EQ(pager_mode_named("Never"), PagerMode::kAuto);
}

}  // namespace
}  // namespace vorn_cli::render
