/*
 * Table test of Utf8SequenceLength at index 0: the accepted lengths for one to four bytes, and 0
 * for each kind of ill-formed lead or continuation.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_policy::base {
namespace {

TEST(Utf8SequenceLength, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t length;
  };
  const Case cases[] = {
      {"ASCII", "a", 1},
      {"NUL", std::string(1, '\0'), 1},
      {"two bytes", "\xc3\xa9", 2},
      {"three bytes", "\xe4\xb8\xad", 3},
      {"four bytes", "\xf0\x9f\x98\x80", 4},
      {"highest code point", "\xf4\x8f\xbf\xbf", 4},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0},
      {"overlong two bytes", "\xc0\xaf", 0},
      {"overlong three bytes", "\xe0\x80\xaf", 0},
      {"surrogate", "\xed\xa0\x80", 0},
      {"lone continuation", "\x80", 0},
      {"cut short", "\xe4\xb8", 0},
      {"bad continuation", "\xe4\x41\xad", 0},
      {"not a lead byte", "\xff", 0},
  };
  for (const Case& c : cases) {
    // Names the failing row, since every case runs inside one test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8SequenceLength(c.text, 0), c.length);
  }
}

}  // namespace
}  // namespace vorn_policy::base
