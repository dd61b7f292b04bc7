#include "models/utf8.h"

#include <gtest/gtest.h>

namespace vorn_cli {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndNamesTheFirstFault) {
  struct Case {
    const char* name;
    std::string text;
    const char* fault;  // nullptr: valid
  };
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

TEST(Utf8Test, CountsAndCutsByCodePoint) {
  const std::string text = "a参数b";
  EXPECT_EQ(utf8_length(text), 4u);
  EXPECT_EQ(utf8_prefix(text, 2), "a参");
  EXPECT_EQ(utf8_suffix(text, 2), "数b");
  EXPECT_EQ(utf8_suffix(text, 9), text);
  EXPECT_EQ(utf8_length("a\xFF" "b"), 3u);
}

}  // namespace
}  // namespace vorn_cli
