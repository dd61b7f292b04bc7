/*
 * Checks the strict decoder against named cases: which texts are well formed and where the first
 * fault is reported, the value and length of each encoding form, and counts and cuts by code
 * point.
 */
#include "text/utf8.h"

#include <gtest/gtest.h>

namespace vorn_cli::text {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndNamesTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* fault;  // nullptr: valid
  };
  // A fault is reported at the lead byte of the bad sequence, not at the continuation byte that
  // breaks it: for "x\xED\xA0\x80" the offset is 1.
  const Case cases[] = {
      {"ascii", "abc", nullptr},
      {"chinese and emoji", "参数 \xF0\x9F\x98\x80", nullptr},
      {"lone continuation byte", "ab\x80", "invalid UTF-8 byte 0x80 at offset 2"},
      {"overlong slash", "\xC0\xAF", "invalid UTF-8 byte 0xc0 at offset 0"},
      {"overlong three bytes", "\xE0\x80\xAF", "invalid UTF-8 byte 0xe0 at offset 0"},
      {"surrogate", "x\xED\xA0\x80", "invalid UTF-8 byte 0xed at offset 1"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "invalid UTF-8 byte 0xf4 at offset 0"},
      {"truncated sequence", "\xE5\x8F", "invalid UTF-8 byte 0xe5 at offset 0"},
      {"latin-1 byte", "caf\xE9", "invalid UTF-8 byte 0xe9 at offset 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> fault = utf8_error(c.text);
    if (c.fault == nullptr) {
      EXPECT_FALSE(fault.has_value()) << *fault;
    } else {
      EXPECT_EQ(fault.value_or("(valid)"), c.fault);
    }
  }
}

TEST(Utf8Test, DecodesEachFormAndTakesABadByteAlone) {
  struct Case {
    const char* name;
    std::string text;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  // The four-byte case decodes 0xF0 0x9F 0x98 0x80 as 0x0, then 0x1F, 0x18 and 0x00 joined six
  // bits at a time, which is 0x1F600; every invalid case gives length 1 and the value U+FFFD.
  const Case cases[] = {
      {"ascii", "a", U'a', 1, true},
      {"two bytes", "\xC3\xA9", 0xE9, 2, true},
      {"three bytes", "参", 0x53C2, 3, true},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"highest", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"overlong", "\xC0\xAF", 0xFFFD, 1, false},
      {"surrogate", "\xED\xA0\x80", 0xFFFD, 1, false},
      {"cut short", "\xE5\x8F", 0xFFFD, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CodePoint cp = decode_at(c.text, 0);
    EXPECT_EQ(cp.value, c.value);
    EXPECT_EQ(cp.length, c.length);
    EXPECT_EQ(cp.valid, c.valid);
  }
}

TEST(Utf8Test, CountsAndCutsByCodePoint) {
  const std::string text = "a参数b";
  // "a参数b" takes 1+3+3+1 bytes, so it has 4 code points and the first 2 end at byte 4.
  EXPECT_EQ(code_point_count(text), 4u);
  EXPECT_EQ(text.substr(0, byte_offset_of(text, 2)), "a参");
  // The stray byte 0xFF counts as one code point of its own, and a limit of 5 on the one-byte "a"
  // stops at its size, 1.
  EXPECT_EQ(code_point_count("a\xFF" "b"), 3u);
  EXPECT_EQ(code_point_count("a中b"), 3u);
  EXPECT_EQ(byte_offset_of("a中b", 2), 4u);
  EXPECT_EQ(byte_offset_of("a", 5), 1u);
  EXPECT_EQ(replace_invalid_utf8("a\xff"
                                 "b中",
                                 '?'),
            "a?b中");
}

}  // namespace
}  // namespace vorn_cli::text
