#pragma once

// A console that records what is printed on it, as structured calls, for
// tests of what the renderer prints rather than how it is drawn. Header
// only: it needs nothing of the render library but its headers.
//
// dump() gives one text per call:
//   line: <text>                      an unstyled line
//   line(bold red): <text>            a styled one
//   table <title> [<col> | <col>]     then one "\n  [<cell> | <cell>]" per row
//   panel <title>\n<body>
//   tree <root>                       then one "\n" and two blanks per depth
//                                     before each node's label
//   raw: <text>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/envelope.h"
#include "term/console.h"

namespace vorn_cli::testing {

inline std::string_view style_name(Style style) {
  switch (style) {
    case Style::kNone: return "";
    case Style::kBold: return "bold";
    case Style::kBlue: return "blue";
    case Style::kBoldRed: return "bold red";
    case Style::kBoldGreen: return "bold green";
    case Style::kBoldYellow: return "bold yellow";
    case Style::kDim: return "dim";
  }
  return "?";
}

class RecordingConsole : public Console {
 public:
  explicit RecordingConsole(bool terminal = false, ConsoleSize size = {100, 24}) : terminal_(terminal), size_(size) {}

  bool is_terminal() const override { return terminal_; }
  ConsoleSize size() const override { return size_; }

  void print(std::string_view line, Style style = Style::kNone) override {
    std::string entry = "line";
    if (style != Style::kNone) entry += "(" + std::string(style_name(style)) + ")";
    calls_.push_back(entry + ": " + std::string(line));
  }

  void print(const Table& table) override {
    std::string entry = "table " + table.title() + " " + join(table.columns());
    for (const std::vector<std::string>& row : table.rows()) entry += "\n  " + join(row);
    calls_.push_back(entry);
  }

  void print(const Panel& panel) override { calls_.push_back("panel " + panel.title() + "\n" + panel.body()); }

  void print(const Tree& tree) override {
    std::string entry = "tree " + tree.label();
    add_children(entry, tree, 1);
    calls_.push_back(entry);
  }

  void write_raw(std::string_view text) override { calls_.push_back("raw: " + std::string(text)); }

  const std::vector<std::string>& dump() const { return calls_; }
  void clear() { calls_.clear(); }

 private:
  static std::string join(const std::vector<std::string>& cells) {
    std::string out = "[";
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? " | " : "") + cells[i];
    return out + "]";
  }

  static void add_children(std::string& entry, const TreeNode& node, int depth) {
    for (const TreeNode& child : node.children()) {
      entry += "\n" + std::string(static_cast<std::size_t>(depth) * 2, ' ') + child.label();
      add_children(entry, child, depth + 1);
    }
  }

  bool terminal_;
  ConsoleSize size_;
  std::vector<std::string> calls_;
};

// What `draw` prints on a fresh recording console.
template <typename Draw>
std::vector<std::string> recorded(Draw draw) {
  RecordingConsole console;
  draw(console);
  return console.dump();
}

// One answer's data and what a summary draws for it.
struct DrawnCase {
  const char* name;
  std::string data;  // JSON text
  std::vector<std::string> drawn;
};

inline void expect_drawn(void (*render)(const JsonObject&, Console&), const std::vector<DrawnCase>& cases) {
  for (const DrawnCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recorded([&](Console& console) { render(JsonObject::parse(c.data), console); }), c.drawn);
  }
}

}  // namespace vorn_cli::testing
