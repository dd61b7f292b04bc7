/*
 * Tests each control function against a table of named cases: which bytes become "\xNN", which
 * count as controls, and where an excerpt is cut.
 */
#include "text/controls.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_cli::text {
namespace {

TEST(NeutralizeControlsTest, ControlsBecomeVisibleText) {
  struct Neutral {
    const char* name;
    std::string in;
    std::string out;
  };
  // The C1 case turns the two bytes 0xC2 0x9B into the four characters "\x9b", while 0xC2 0xA0 and
  // other Latin-1 letters stay, because only a second byte from 0x80 to 0x9F makes a C1 control.
  const Neutral neutral[] = {
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"line feed and tab kept", "a\nb\tc", "a\nb\tc"},
      {"carriage return and bell", "a\rb\x07", "a\\x0db\\x07"},
      {"delete", "a\x7f", "a\\x7f"},
      {"C1 control sequence introducer",
       "a\xc2\x9b"
       "2J",
       "a\\x9b2J"},
      {"other Latin-1 stays", "caf\xc3\xa9 \xc2\xa0", "caf\xc3\xa9 \xc2\xa0"},
      {"CJK stays", "中文", "中文"},
  };
  for (const Neutral& c : neutral) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(neutralize_controls(c.in), c.out);
  }
}

TEST(HoldsControlCharacterTest, C0DelAndC1ButNoOtherText) {
  struct Case {
    const char* name;
    std::string text;
    bool holds;
  };
  // The lone lead byte case is false because c1_control_at needs both bytes inside the text, and
  // line feed and tab count here even though neutralize_controls keeps them.
  const Case cases[] = {
      {"line feed", "a\nb", true},       {"tab", "a\tb", true},
      {"escape", "\x1b]0;t\x07", true},  {"delete", "del\x7f", true},
      {"C1 at the end", "x\xc2\x9b", true}, {"plain", "s-1", false},
      {"accented", "caf\xc3\xa9", false}, {"no-break space", "a\xc2\xa0" "b", false},
      {"a lone lead byte", "a\xc2", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holds_control_character(c.text), c.holds);
  }
  // Position 1 starts the pair 0xC2 0x85, while position 0 starts at 'a' and gives 0.
  EXPECT_EQ(c1_control_at("a\xc2\x85", 1), 0x85);
  EXPECT_EQ(c1_control_at("a\xc2\x85", 0), 0);
  EXPECT_EQ(c1_control_at("\xc2\xa0", 0), 0);
}

TEST(ExcerptTest, KeepsAShortTextAndCutsALongOneAtACodePoint) {
  struct Case {
    const char* name;
    std::string in;
    std::size_t limit;
    std::string out;
  };
  // The CJK case cuts after two three-byte characters at byte offset 6, and the stray byte 0xff
  // counts as one code point.
  const Case cases[] = {
      {"shorter than the limit", "abc", 5, "abc"},
      {"exactly the limit", "abcde", 5, "abcde"},
      {"longer", "abcdef", 5, "abcde..."},
      {"never inside a character", "中文字符", 2, "中文..."},
      {"a stray byte counts as one", "\xff" "abc", 2, "\xff" "a..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.in, c.limit), c.out);
  }
}

}  // namespace
}  // namespace vorn_cli::text
