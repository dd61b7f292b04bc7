#include "commands/confirmation.h"

#include <gtest/gtest.h>

namespace vorn_cli {
namespace {

TEST(IsConsentTest, OnlyYOrYesInAnyCaseBetweenWhiteSpace) {
  struct Case {
    const char* answer;
    bool consent;
  };
  const Case cases[] = {
      {"y", true},          {"YES", true},          {" \tYeS\r", true},
      {"\xE3\x80\x80y\xE3\x80\x80", true},          {"\xC2\xA0yes\xE2\x80\xAF", true},
      {"", false},          {"ye", false},          {"yes please", false},
      {"n", false},         {"\xEF\xBD\x99", false},  // fullwidth y
      // A broken sequence is no white space, whatever follows it.
      {"\xE2\x80 y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(is_consent(c.answer), c.consent);
  }
}

}  // namespace
}  // namespace vorn_cli
