#pragma once

// Text as a terminal shows it: how many cells a UTF-8 text takes, where a
// line may be broken, and tabs expanded to blanks. Pure functions; any
// thread.
//
// A character is a grapheme cluster (a base and the marks joined to it); it
// takes the sum of the cell widths of its code points, wide East Asian ones
// counting 2. A byte that is not valid UTF-8 counts as one character of one
// cell, as terminals show it as a replacement glyph.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cli::text {

// Cells `s` takes on one line; control characters take none.
int display_width(std::string_view s);

// The widest single character of `s` (1 for an empty text): the narrowest a
// column can be without splitting a character.
int widest_character(std::string_view s);

// Breaks one line (no line feed, tabs already expanded) into pieces of at
// most `width` cells. Breaks fall on blanks where possible, and the blanks
// at a break are dropped; a word longer than a line is broken between
// characters. Leading blanks (indentation) stay. Every other character of
// `line` is in exactly one piece, in order; a character wider than `width`
// stands alone on its piece. Always at least one piece; the pieces view
// `line`.
std::vector<std::string_view> wrap(std::string_view line, int width);

// Tabs replaced by blanks up to the next multiple of 8 cells.
std::string expand_tabs(std::string_view line);

}  // namespace vorn_cli::text
