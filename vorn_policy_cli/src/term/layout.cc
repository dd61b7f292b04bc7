/*
 * Draws lines, tables, panels and trees into a string for a given width and colour setting. Every
 * text first becomes a Block: controls neutralised, split at line feeds, tabs expanded, with its
 * widest line and widest character measured. It is then wrapped by text::wrap to the width it is
 * given. Tables measure every cell before column_widths chooses the column widths, then draw rules
 * and rows in box characters. Panels set the title into the top border when it fits. Style is
 * applied only when Settings::color is set, and each styled piece is followed by a reset.
 */
#include "term/layout.h"

#include <algorithm>
#include <numeric>

#include "text/controls.h"
#include "text/width.h"

namespace vorn_cli::layout {
namespace {

// A reset after each styled piece keeps a style from running into the padding or into the next
// piece.
constexpr std::string_view kReset = "\x1b[0m";
// Box-drawing characters take three bytes in UTF-8 but one column on screen.
constexpr std::string_view kHorizontal = "─";
constexpr std::string_view kVertical = "│";

// A text ready for measuring: controls neutralised, split at line feeds,
// tabs expanded.
struct Block {
  std::vector<std::string> lines;
  int wanted = 0;  // its widest line
  // The narrowest width that can still hold every character of the text without splitting one, for
  // example 2 for a double-width character; it is never below 1.
  int least = 1;   // its widest character
};

Block prepare(std::string_view raw) {
  Block block;
  // Controls are neutralised before measuring so that widths count the visible text that is
  // actually drawn. `text` views `neutral`, which lives until the function returns; the kept lines
  // are copies made by expand_tabs.
  const std::string neutral = text::neutralize_controls(raw);
  const std::string_view text = neutral;
  std::size_t start = 0;
  // A text without a line feed gives one line, an empty text gives one empty line, and a trailing
  // line feed adds an empty last line.
  while (true) {
    const std::size_t lf = text.find('\n', start);
    const std::string_view line =
        text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    std::string& kept = block.lines.emplace_back(text::expand_tabs(line));
    block.wanted = std::max(block.wanted, text::display_width(kept));
    block.least = std::max(block.least, text::widest_character(kept));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return block;
}

void append_styled(std::string& out, std::string_view text, Style style, const Settings& settings) {
  // An empty piece gets no SGR pair, so the blank lines of a wrapped cell stay plain.
  if (settings.color && style != Style::kNone && !text.empty()) {
    out += sgr(style);
    out += text;
    out += kReset;
  } else {
    out += text;
  }
}

void append_repeated(std::string& out, std::string_view piece, int count) {
  for (int i = 0; i < count; ++i) out += piece;
}

void append_padded(std::string& out, std::string_view piece, int width, Style style, const Settings& settings) {
  append_styled(out, piece, style, settings);
  // Padding counts display columns, not bytes; a piece already as wide as `width` gets none.
  out.append(static_cast<std::size_t>(std::max(0, width - text::display_width(piece))), ' ');
}

// The pieces of every line of `block` wrapped to `width`.
std::vector<std::string_view> wrap_block(const Block& block, int width) {
  // The pieces are views into the block's lines, so the block must outlive them.
  std::vector<std::string_view> pieces;
  for (const std::string& line : block.lines) {
    const std::vector<std::string_view> wrapped = text::wrap(line, width);
    pieces.insert(pieces.end(), wrapped.begin(), wrapped.end());
  }
  return pieces;
}

void draw_rule(std::string& out, const std::vector<int>& widths, std::string_view left, std::string_view middle,
               std::string_view right) {
  out += left;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) out += middle;
    // Each column spans its width plus one space on either side.
    append_repeated(out, kHorizontal, widths[i] + 2);
  }
  out += right;
  out += '\n';
}

void draw_row(std::string& out, const std::vector<Block>& cells, const std::vector<int>& widths, Style style,
              const Settings& settings) {
  std::vector<std::vector<std::string_view>> pieces;
  pieces.reserve(cells.size());
  // Height starts at 1, so a row with no cells still draws one line.
  std::size_t height = 1;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    // Columns past the end of a short row are drawn empty.
    pieces.push_back(i < cells.size() ? wrap_block(cells[i], widths[i]) : std::vector<std::string_view>{});
    height = std::max(height, pieces.back().size());
  }
  for (std::size_t line = 0; line < height; ++line) {
    out += kVertical;
    for (std::size_t i = 0; i < widths.size(); ++i) {
      out += ' ';
      const std::string_view piece = line < pieces[i].size() ? pieces[i][line] : std::string_view{};
      append_padded(out, piece, widths[i], style, settings);
      out += ' ';
      out += kVertical;
    }
    out += '\n';
  }
}

void draw_centred(std::string& out, std::string_view raw, int width, Style style, const Settings& settings) {
  const Block title = prepare(raw);
  for (const std::string_view piece : wrap_block(title, width)) {
    // Half of the leftover goes on the left, rounded down, and nothing on the right: a 7-column
    // piece in width 20 gets 6 spaces.
    out.append(static_cast<std::size_t>(std::max(0, (width - text::display_width(piece)) / 2)), ' ');
    append_styled(out, piece, style, settings);
    out += '\n';
  }
}

void draw_node(std::string& out, const TreeNode& node, const std::string& first_prefix, const std::string& rest_prefix,
               const Settings& settings) {
  const Block label = prepare(node.label());
  // The room is measured from rest_prefix. For every child the first and the rest prefixes are the
  // same width (4 columns per level), and the floor of 1 lets deep trees still draw.
  const int room = std::max(1, settings.width - text::display_width(rest_prefix));
  bool first = true;
  for (const std::string_view piece : wrap_block(label, room)) {
    out += first ? first_prefix : rest_prefix;
    out += piece;
    out += '\n';
    first = false;
  }
  const std::size_t count = node.children().size();
  std::size_t index = 0;
  for (const TreeNode& child : node.children()) {
    // The last child gets "└──" and a blank continuation, the others "├──" and a "│" continuation
    // that joins them to later siblings.
    const bool last = ++index == count;
    draw_node(out, child, rest_prefix + (last ? "└── " : "├── "), rest_prefix + (last ? "    " : "│   "), settings);
  }
}

}  // namespace

std::string_view sgr(Style style) {
  switch (style) {
    case Style::kNone: return "";
    case Style::kBold: return "\x1b[1m";
    case Style::kBlue: return "\x1b[34m";
    case Style::kBoldRed: return "\x1b[1;31m";
    case Style::kBoldGreen: return "\x1b[1;32m";
    case Style::kBoldYellow: return "\x1b[1;33m";
    case Style::kDim: return "\x1b[2m";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

void draw_line(std::string& out, std::string_view text, Style style, const Settings& settings) {
  // The line is neutralised but never wrapped.
  append_styled(out, text::neutralize_controls(text), style, settings);
  out += '\n';
}

std::vector<int> column_widths(const std::vector<int>& wanted, const std::vector<int>& least, int available) {
  const std::size_t count = wanted.size();
  std::vector<int> widths(count, 0);
  if (count == 0) return widths;
  const int total_wanted = std::accumulate(wanted.begin(), wanted.end(), 0);
  // Worked example: wanted {10, 20} with 45 available leaves a spare of 15, shared as 15*10/30=5
  // and 15*20/30=10, giving {15, 30}. Rounding leftovers go one by one from the left: wanted {1,
  // 1, 1} with 5 available gives shares of 0 and then {2, 2, 1}.
  if (total_wanted <= available) {
    // Spare width in proportion to what each column wants; the remainder
    // left to right.
    const int spare = available - total_wanted;
    int given = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int share = total_wanted > 0 ? static_cast<int>(static_cast<long long>(spare) * wanted[i] / total_wanted)
                                         : spare / static_cast<int>(count);
      widths[i] = wanted[i] + share;
      given += share;
    }
    for (std::size_t i = 0; given < spare; i = (i + 1) % count, ++given) ++widths[i];
    return widths;
  }
  // Short of width: columns that want less than an even share keep what
  // they want; the others split the rest evenly.
  std::vector<bool> fixed(count, false);
  int left = available;
  std::size_t open = count;
  bool changed = true;
  // Passes repeat because fixing a narrow column raises the share of the others, which may then
  // fix another.
  while (changed && open > 0) {
    changed = false;
    const int share = left / static_cast<int>(open);
    for (std::size_t i = 0; i < count; ++i) {
      if (!fixed[i] && wanted[i] <= share) {
        fixed[i] = true;
        widths[i] = wanted[i];
        left -= wanted[i];
        --open;
        changed = true;
      }
    }
  }
  if (open > 0) {
    const int share = left / static_cast<int>(open);
    int extra = left - share * static_cast<int>(open);
    for (std::size_t i = 0; i < count; ++i) {
      if (fixed[i]) continue;
      widths[i] = share + (extra > 0 ? 1 : 0);
      if (extra > 0) --extra;
    }
  }
  // The widest-character floor is applied last, so the total can exceed `available` when the
  // columns are many or narrow.
  for (std::size_t i = 0; i < count; ++i) widths[i] = std::max(widths[i], least[i]);
  return widths;
}

void draw_table(std::string& out, const Table& table, const Settings& settings) {
  const std::size_t count = table.columns().size();
  std::vector<Block> header;
  header.reserve(count);
  // Starting at 1 gives even an empty column one cell of width.
  std::vector<int> wanted(count, 1);
  std::vector<int> least(count, 1);
  for (std::size_t i = 0; i < count; ++i) {
    header.push_back(prepare(table.columns()[i]));
    wanted[i] = std::max(wanted[i], header.back().wanted);
    least[i] = std::max(least[i], header.back().least);
  }
  std::vector<std::vector<Block>> rows;
  rows.reserve(table.rows().size());
  for (const std::vector<std::string>& row : table.rows()) {
    std::vector<Block>& cells = rows.emplace_back();
    cells.reserve(count);
    // Cells beyond the column count are ignored, and short rows add nothing to the missing
    // columns.
    for (std::size_t i = 0; i < count && i < row.size(); ++i) {
      cells.push_back(prepare(row[i]));
      wanted[i] = std::max(wanted[i], cells.back().wanted);
      least[i] = std::max(least[i], cells.back().least);
    }
  }
  // One "│" at each of the count+1 boundaries, plus one space on each side of every column:
  // 3*count+1.
  const int frame = 3 * static_cast<int>(count) + 1;
  const std::vector<int> widths = column_widths(wanted, least, settings.width - frame);
  // The full drawn width including the frame, used to centre the title over the box.
  const int total = std::accumulate(widths.begin(), widths.end(), frame);

  // Box lines take three bytes a cell; a long list is drawn in one piece.
  out.reserve(out.size() + (2 * rows.size() + 4) * static_cast<std::size_t>(total) * 3);
  if (!table.title().empty()) draw_centred(out, table.title(), total, Style::kBold, settings);
  draw_rule(out, widths, "╭", "┬", "╮");
  draw_row(out, header, widths, Style::kBold, settings);
  // The separator rule is built once and copied between rows.
  std::string between;
  draw_rule(between, widths, "├", "┼", "┤");
  for (const std::vector<Block>& cells : rows) {
    out += between;
    draw_row(out, cells, widths, Style::kNone, settings);
  }
  draw_rule(out, widths, "╰", "┴", "╯");
}

void draw_panel(std::string& out, const Panel& panel, const Settings& settings) {
  // The width minus "│ " on the left and " │" on the right, but never below 1.
  const int inner = std::max(1, settings.width - 4);
  const int across = inner + 2;
  std::string border;
  border += "╭";
  const Block title = prepare(panel.title());
  // A title of several lines is given a width that can never fit, so it always takes the wrapped
  // path below.
  const int title_width = title.lines.size() == 1 ? title.wanted : across + 1;
  if (panel.title().empty()) {
    append_repeated(border, kHorizontal, across);
  } else if (title_width + 2 <= across - 2) {
    const int dashes = across - title_width - 2;
    append_repeated(border, kHorizontal, dashes / 2);
    border += ' ';
    border += title.lines.front();
    border += ' ';
    append_repeated(border, kHorizontal, dashes - dashes / 2);
  } else {
    // A title too wide for the border is printed as blue lines above it, wrapped to across+2 (the
    // full panel width), and the border is drawn plain.
    for (const std::string_view piece : wrap_block(title, across + 2))
      draw_line(out, piece, Style::kBlue, settings);
    append_repeated(border, kHorizontal, across);
  }
  border += "╮";
  // The whole top border, title included, is styled as one piece.
  append_styled(out, border, Style::kBlue, settings);
  out += '\n';

  const Block body = prepare(panel.body());
  for (const std::string_view piece : wrap_block(body, inner)) {
    append_styled(out, kVertical, Style::kBlue, settings);
    out += ' ';
    append_padded(out, piece, inner, Style::kNone, settings);
    out += ' ';
    append_styled(out, kVertical, Style::kBlue, settings);
    out += '\n';
  }
  std::string bottom = "╰";
  append_repeated(bottom, kHorizontal, across);
  bottom += "╯";
  append_styled(out, bottom, Style::kBlue, settings);
  out += '\n';
}

// The root label gets no prefix; draw_node builds the prefixes level by level for its children.
void draw_tree(std::string& out, const Tree& tree, const Settings& settings) { draw_node(out, tree, "", "", settings); }

}  // namespace vorn_cli::layout
