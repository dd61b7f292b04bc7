/*
 * Tests strip_ansi with one table of inputs: colour and private-parameter sequences, commands
 * ended by BEL, by ESC backslash or not at all, lone and incomplete escapes, and plain UTF-8 text.
 * A long input with no terminators then checks that the work stays linear.
 */
#include "term/ansi.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_cli::term {
namespace {

TEST(StripAnsiTest, RemovesEscapeSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"colour around a word", "\x1b[31mred\x1b[0m", "red"},
      {"private parameters", "a\x1b[?25lb", "ab"},
      {"window title ended by BEL", "\x1b]0;title\x07text", "text"},
      {"window title ended by ESC backslash", "\x1b]0;title\x1b\\text", "text"},
      {"command runs to the first BEL across escapes",
       "\x1b]a\x1b\\b\x07"
       "c",
       "c"},
      {"without BEL to the last ESC backslash", "\x1b]a\x1b\\b\x1b\\c", "c"},
      {"command with no end loses ESC and ]", "\x1b]0;title", "0;title"},
      {"lone ESC stays", "a\x1b", "a\x1b"},
      {"ESC [ at the end stays", "a\x1b[12", "a\x1b[12"},
      {"ESC below 0x40 stays", "\x1b(B", "\x1b(B"},
      {"two-character escapes", "\x1bMx\x1b_", "x"},
      {"ESC and a digit stays",
       "\x1b"
       "7x",
       "\x1b"
       "7x"},
      {"plain text", "中文 text", "中文 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_ansi(c.in), c.out);
  }
  // Long inputs without terminators stay linear (no regex, no backtracking
  // over the whole rest for every ESC).
  std::string hostile;
  // Each "ESC ] x" has neither a BEL nor an ESC backslash anywhere, so ESC ] goes as a
  // two-character escape and one x per copy remains: 200000 bytes.
  for (int i = 0; i < 200000; ++i) hostile += "\x1b]x";
  EXPECT_EQ(strip_ansi(hostile).size(), 200000u);
}

}  // namespace
}  // namespace vorn_cli::term
