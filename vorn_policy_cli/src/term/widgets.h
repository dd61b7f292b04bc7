#pragma once

// What the renderer hands a console to print: styled lines, tables, panels
// and trees. These hold the texts only; how they are drawn belongs to the
// console (layout.h draws them as text). Every text is shown literally,
// character for character. Plain values: built by one caller, then read
// by the console that prints them.

#include <list>
#include <string>
#include <utility>
#include <vector>

namespace vorn_cli {

// The styles the client uses, and nothing else.
enum class Style { kNone, kBold, kBlue, kBoldRed, kBoldGreen, kBoldYellow, kDim };

// A table with a bold title above it, a rounded box, a bold header row, a
// rule between every two rows, stretched to the console's width; cells
// that do not fit wrap at blanks and fold long words, nothing is cut off.
class Table {
 public:
  Table(std::string title, std::vector<std::string> columns) : title_(std::move(title)), columns_(std::move(columns)) {}

  // One cell per column; a cell may hold line feeds.
  void add_row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  const std::string& title() const { return title_; }
  const std::vector<std::string>& columns() const { return columns_; }
  const std::vector<std::vector<std::string>>& rows() const { return rows_; }

 private:
  std::string title_;
  std::vector<std::string> columns_;
  std::vector<std::vector<std::string>> rows_;
};

// A text in a rounded frame with the title in its top border, stretched to
// the console's width; the frame is drawn in blue.
class Panel {
 public:
  Panel(std::string title, std::string body) : title_(std::move(title)), body_(std::move(body)) {}

  const std::string& title() const { return title_; }
  const std::string& body() const { return body_; }

 private:
  std::string title_;
  std::string body_;
};

// A labelled node with children in insertion order. Nodes never move, so a
// reference returned by add() stays valid while more nodes are added.
class TreeNode {
 public:
  explicit TreeNode(std::string label) : label_(std::move(label)) {}

  TreeNode& add(std::string label) { return children_.emplace_back(std::move(label)); }

  const std::string& label() const { return label_; }
  const std::list<TreeNode>& children() const { return children_; }

 private:
  std::string label_;
  std::list<TreeNode> children_;
};

using Tree = TreeNode;

}  // namespace vorn_cli
