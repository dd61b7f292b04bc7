#pragma once

// Draws lines, tables, panels and trees as terminal text of a given width.
// Pure functions over their arguments; any thread.
//
// The drawn forms (the terminal's own wrapping never takes part):
//
//           policy progress            title: bold, centred over the box
//   ╭──────────┬────────┬───────────╮
//   │ action   │ policy │ message   │  header: bold
//   ├──────────┼────────┼───────────┤
//   │ apply    │ ssh    │ done      │  a rule between every two rows
//   ├──────────┼────────┼───────────┤
//   │ apply    │ audit  │ long text │
//   │          │        │ wraps     │
//   ╰──────────┴────────┴───────────╯
//
//   ╭────────── details ──────────╮    border and title in blue; a title
//   │ {                           │    too long for the border stands on
//   │   "a": 1                    │    its own line above a plain border
//   │ }                           │
//   ╰─────────────────────────────╯
//
//   resources
//   ├── target web
//   │   └── profile base
//   └── target db
//
// Tables and panels take the whole width. Column widths: each column wants
// its widest line; spare width goes to the columns in proportion to what
// they want; when the width is short, narrow columns keep their width and
// the rest share what is left evenly. A column is never narrower than its
// widest character, so a table on a very narrow console may be wider than
// the console.

#include <string>
#include <string_view>
#include <vector>

#include "term/widgets.h"

namespace vorn_cli::layout {

// Control characters in every drawn text are shown as text ("\x1b"), on a
// terminal or not: output piped to a file is read on a terminal later.
struct Settings {
  int width = 80;      // cells of one output line
  bool color = false;  // styles as SGR sequences
};

// The SGR sequence that starts `style` ("" for kNone).
std::string_view sgr(Style style);

// `text` and a line feed, never wrapped.
void draw_line(std::string& out, std::string_view text, Style style, const Settings& settings);
void draw_table(std::string& out, const Table& table, const Settings& settings);
void draw_panel(std::string& out, const Panel& panel, const Settings& settings);
void draw_tree(std::string& out, const Tree& tree, const Settings& settings);

// Widths of the columns given what each wants and needs at least, for
// `available` cells of content.
std::vector<int> column_widths(const std::vector<int>& wanted, const std::vector<int>& least, int available);

}  // namespace vorn_cli::layout
