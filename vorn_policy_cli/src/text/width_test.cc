/*
 * Checks the terminal-width functions against tables of cases: cells per character, the widest
 * character, where wrap breaks, and tab expansion. The first wrap test pins the exact pieces of
 * small lines. The second runs six longer texts at every width from 1 to 30 and checks two
 * properties of each result: every piece fits unless it is one character wider than the width, and
 * the pieces joined, with blanks dropped, give back the text without its blanks.
 */
#include "text/width.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn_cli::text {
namespace {

TEST(DisplayWidthTest, CountsCellsPerCharacter) {
  struct Case {
    const char* name;
    std::string text;
    int width;
  };
  // The "mixed" width is 3 cells for "ok " plus 2 for each of the five CJK characters: 3 + 10 =
  // 13. The control case splits its literal after \x1b because 'b' is a hex digit and would
  // otherwise join the escape.
  const Case cases[] = {
      {"ascii", "policy", 6},
      {"empty", "", 0},
      {"CJK takes two cells each", "中文", 4},
      {"full-width punctuation", "：；", 4},
      {"combining mark joins its base", "e\xcc\x81", 1},
      {"controls take none",
       "a\x1b"
       "b",
       2},
      {"invalid byte shows as one glyph", "a\xff", 2},
      {"mixed", "ok 预检查通过", 13},
  };
  for (const Case& c : cases) {
    // Names the failing case in the message, since every case shares one EXPECT.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(display_width(c.text), c.width);
  }
  EXPECT_EQ(widest_character("abc"), 1);
  EXPECT_EQ(widest_character("a中"), 2);
  // An empty text gives 1, not 0, so a column sized by it never has zero width.
  EXPECT_EQ(widest_character(""), 1);
}

TEST(WrapTest, BreaksAtBlanksFoldsLongWordsKeepsIndentation) {
  struct Case {
    const char* name;
    std::string line;
    int width;
    std::vector<std::string> pieces;
  };
  // Example "ab cdefgh" at width 4: "ab" ends at the blank, which is dropped; "cdefgh" cannot fit
  // beside it, so it starts a new piece and folds into "cdef" and "gh".
  const Case cases[] = {
      {"fits", "a b", 5, {"a b"}},
      {"empty line stays one piece", "", 5, {""}},
      {"breaks at the blank and drops it", "alpha beta", 6, {"alpha", "beta"}},
      {"inner blank runs kept when they fit", "a  b  c", 7, {"a  b  c"}},
      {"long word folds between characters", "abcdefgh", 3, {"abc", "def", "gh"}},
      {"long word after a short one starts a new piece", "ab cdefgh", 4, {"ab", "cdef", "gh"}},
      {"indentation stays on the first piece", "    \"key\": 1", 20, {"    \"key\": 1"}},
      {"word after indentation fills the piece", "  abcdef", 5, {"  abc", "def"}},
      {"CJK folds on character boundaries", "中文字", 4, {"中文", "字"}},
      {"a wide character is never split", "中文字", 3, {"中", "文", "字"}},
      {"a character wider than the width stands alone", "中a", 1, {"中", "a"}},
      {"trailing blanks kept when they fit", "ab  ", 5, {"ab  "}},
      {"trailing blanks dropped when they do not", "abcd  ", 5, {"abcd"}},
      {"width below one counts as one", "ab", 0, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string_view> got = wrap(c.line, c.width);
    // The views are copied to strings so that the comparison is by content and a failure prints
    // the pieces.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.pieces);
  }
}

TEST(WrapTest, LosesNoCharacterAndKeepsEveryPieceInWidth) {
  const std::string texts[] = {
      "system value differs from configured parameters",
      "session not created because requested parameters conflict with an existing open session",
      "该 policy 已被其他未关闭 session 使用，且参数不同。",
      "a_very_long_identifier_without_any_blank_in_it_at_all",
      "   indented    words   with  runs of   blanks ",
      "混合 mixed 文字 text 中英文混排的一段比较长的说明",
  };
  for (const std::string& text : texts) {
    // Width 1 is narrower than any CJK character, so the lower widths exercise the
    // over-wide-character rule.
    for (int width = 1; width <= 30; ++width) {
      SCOPED_TRACE(text + " @" + std::to_string(width));
      std::string joined;
      for (const std::string_view piece : wrap(text, width)) {
        // A piece may exceed the width only when it is a single character, and then its width
        // equals its widest character.
        EXPECT_TRUE(display_width(piece) <= width || display_width(piece) == widest_character(piece)) << piece;
        joined += piece;
      }
      std::string without_blanks;
      for (const char c : text) {
        if (c != ' ') without_blanks += c;
      }
      // Blanks are removed on both sides because wrap drops them at breaks; what is left must
      // match exactly, so no other character is lost, doubled or reordered.
      std::erase(joined, ' ');
      EXPECT_EQ(joined, without_blanks);
    }
  }
}

TEST(ExpandTabsTest, NextMultipleOfEightCells) {
  EXPECT_EQ(expand_tabs("a\tb"), "a       b");
  // 中 takes 2 cells, so the tab fills 6 blanks to reach column 8.
  EXPECT_EQ(expand_tabs("中\tb"), "中      b");
  EXPECT_EQ(expand_tabs("\t"), "        ");
}

}  // namespace
}  // namespace vorn_cli::text
