/*
 * Pins the exact drawing of a table, a panel and a tree at fixed widths. It also checks that a
 * table fills any given width with its column rules in line even when CJK characters take two
 * cells, and that styles appear only when colour is on while control characters are always written
 * as escaped text. Finally it checks column_widths against a table of cases; each drawing is built
 * in a string and split into lines with lines_of.
 */
#include "term/layout.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "text/width.h"

namespace vorn_cli::layout {
namespace {

// std::getline drops each line feed, and a final line feed adds no empty entry at the end.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The one drawing of each widget this client uses, pinned cell for cell.
TEST(LayoutTest, DrawsTablePanelAndTree) {
  Table table("policy progress", {"action", "policy", "message"});
  table.add_row({"apply", "ssh", "apply completed"});
  table.add_row({"verify", "audit", "{\n  \"a\": 1\n}"});
  std::string out;
  // 40 cells minus 4 rules and 2 padding cells per column leave 30 for content. The columns want
  // 6, 6 and 15 (the longest message line), 27 in all, so the 3 spare cells shared in proportion
  // give 7, 7 and 16.
  draw_table(out, table, {40, false});
  EXPECT_EQ(out,
            "            policy progress\n"
            "╭─────────┬─────────┬──────────────────╮\n"
            "│ action  │ policy  │ message          │\n"
            "├─────────┼─────────┼──────────────────┤\n"
            "│ apply   │ ssh     │ apply completed  │\n"
            "├─────────┼─────────┼──────────────────┤\n"
            "│ verify  │ audit   │ {                │\n"
            "│         │         │   \"a\": 1         │\n"
            "│         │         │ }                │\n"
            "╰─────────┴─────────┴──────────────────╯\n");

  out.clear();
  // The body's trailing line feed leaves an empty last line inside the box.
  draw_panel(out, Panel("details", "{\n  \"a\": 1\n}\n"), {30, false});
  EXPECT_EQ(out,
            "╭───────── details ──────────╮\n"
            "│ {                          │\n"
            "│   \"a\": 1                   │\n"
            "│ }                          │\n"
            "│                            │\n"
            "╰────────────────────────────╯\n");

  Tree tree("resources");
  TreeNode& web = tree.add("target web");
  web.add("profile base").add("policy ssh");
  web.add("profile empty");
  tree.add("target db");
  out.clear();
  // A non-last parent continues its branch with "│   " under its children; a last child gets "└──"
  // and its children get plain spaces.
  draw_tree(out, tree, {40, false});
  EXPECT_EQ(out,
            "resources\n"
            "├── target web\n"
            "│   ├── profile base\n"
            "│   │   └── policy ssh\n"
            "│   └── profile empty\n"
            "└── target db\n");
}

// Runs at several widths; CJK text makes cell counts differ from both byte and character counts.
TEST(LayoutTest, TableTakesTheWholeWidthAndKeepsCjkColumnsInLine) {
  Table table("事件列表", {"行号", "时间", "类型"});
  table.add_row({"1", "2024-03-01 08:05:09", "策略已应用"});
  table.add_row({"2", "2024-03-01 08:05:10", "a_kind_with_a_rather_long_name_that_must_fold_somewhere"});
  for (const int width : {40, 57, 80, 120}) {
    SCOPED_TRACE(width);
    std::string out;
    draw_table(out, table, {width, false});
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_GT(lines.size(), 2u);
    // Every line of the box has the console's width, and the column rules
    // stand at the same cells on every line.
    std::vector<int> rule_cells;
    // Starts at 1 because the centred title line is not as wide as the box.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      EXPECT_EQ(text::display_width(lines[i]), width) << lines[i];
      std::vector<int> cells;
      int cell = 0;
      for (std::size_t pos = 0; pos < lines[i].size();) {
        const std::string_view rest = std::string_view(lines[i]).substr(pos);
        // Byte length of a UTF-8 character from its lead byte; the text drawn here uses no
        // four-byte characters.
        const std::size_t len =
            (static_cast<unsigned char>(rest[0]) < 0x80) ? 1 : (static_cast<unsigned char>(rest[0]) < 0xE0 ? 2 : 3);
        const std::string_view ch = rest.substr(0, len);
        if (ch == "│" || ch == "┼" || ch == "┬" || ch == "┴" || ch == "├" || ch == "┤" || ch == "╭" || ch == "╮" ||
            ch == "╰" || ch == "╯") {
          cells.push_back(cell);
        }
        cell += text::display_width(ch);
        pos += len;
      }
      // The first box line fixes the rule positions, and every later line must match them.
      if (rule_cells.empty()) rule_cells = cells;
      EXPECT_EQ(cells, rule_cells) << lines[i];
    }
  }
}

TEST(LayoutTest, StylesFollowTheSettingsAndControlsAreAlwaysText) {
  Table table("t", {"h"});
  table.add_row({"x\x1b[2J"});
  std::string plain;
  draw_table(plain, table, {20, false});
  // With colour off, no ESC byte appears at all, not even from the cell text.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  EXPECT_NE(plain.find("x\\x1b[2J"), std::string::npos);

  std::string terminal;
  draw_table(terminal, table, {20, true});
  // With colour on, the title and the header are each wrapped in bold and reset.
  EXPECT_NE(terminal.find("\x1b[1mt\x1b[0m"), std::string::npos);
  EXPECT_NE(terminal.find("\x1b[1mh\x1b[0m"), std::string::npos);
  EXPECT_NE(terminal.find("x\\x1b[2J"), std::string::npos);
  // The clear-screen sequence from the cell reaches the output only as text.
  EXPECT_EQ(terminal.find("\x1b[2J"), std::string::npos);

  std::string line;
  // kBoldRed starts with "\x1b[1;31m"; the title-setting sequence and its BEL inside the text are
  // both escaped.
  draw_line(line, "ERROR X: \x1b]0;pwned\x07", Style::kBoldRed, {20, true});
  EXPECT_EQ(line, "\x1b[1;31mERROR X: \\x1b]0;pwned\\x07\x1b[0m\n");
  line.clear();
  draw_line(line, "ERROR X: \x1b]0;pwned\x07", Style::kBoldRed, {20, false});
  EXPECT_EQ(line, "ERROR X: \\x1b]0;pwned\\x07\n");
  line.clear();
  draw_line(line, std::string(100, 'a'), Style::kNone, {20, false});
  EXPECT_EQ(line, std::string(100, 'a') + "\n");
}

TEST(LayoutTest, LongPanelTitleStandsAboveTheFrame) {
  std::string out;
  // The 45-character title does not fit a 30-cell border, so it is broken at its space and printed
  // above a plain border.
  draw_panel(out, Panel("a-policy-with-a-long-id configured parameters", "{}"), {30, false});
  EXPECT_EQ(out,
            "a-policy-with-a-long-id\n"
            "configured parameters\n"
            "╭────────────────────────────╮\n"
            "│ {}                         │\n"
            "╰────────────────────────────╯\n");
}

TEST(LayoutTest, ColumnWidths) {
  struct Case {
    const char* name;
    std::vector<int> wanted;
    std::vector<int> least;
    int available;
    std::vector<int> widths;
  };
  // In the short case 5 fits, and the remaining 40 is split evenly as 20 and 20. The remainder
  // case gives 31 / 3 = 10 with 1 left, which goes to the first column. In the last case the least
  // widths of 2 win, even though their sum of 4 exceeds the 2 available.
  const Case cases[] = {
      {"spare width in proportion", {10, 30}, {1, 1}, 60, {15, 45}},
      {"exact fit", {10, 30}, {1, 1}, 40, {10, 30}},
      {"narrow columns keep their width when short", {5, 40, 40}, {1, 1, 1}, 45, {5, 20, 20}},
      {"remainder goes left to right", {50, 50, 50}, {1, 1, 1}, 31, {11, 10, 10}},
      {"never below the widest character", {8, 8}, {2, 2}, 2, {2, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(column_widths(c.wanted, c.least, c.available), c.widths);
  }
}

}  // namespace
}  // namespace vorn_cli::layout
