#include "base/json.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_policy::base {
namespace {

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJsonStrict, RefusesWhatStrictJsonRefuses) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" [1, 2.5, \"x\", null, true] ", true},
      {"", false},
      {"{\"a\":1", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"/* c */ {}", false},
      {"NaN", false},
      {"[Infinity]", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"\xC3\x28\"", false},
      {Nested(32), true},
      {Nested(33), false},
  };
  for (const auto& c : cases) {
    auto r = ParseJsonStrict(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40) << " -> " << r.status().message();
    if (!r.ok()) {
      EXPECT_EQ(r.status().code(), "INVALID_JSON");
      EXPECT_EQ(r.status().message().find("[json.exception"), std::string::npos) << r.status().message();
    }
  }
}

TEST(ParseJsonStrict, ParsesFromTheByteRangeIncludingNul) {
  std::string text("\"a\0b\"", 5);
  auto r = ParseJsonStrict(text);
  // A raw NUL inside a string is a control character: refused, not cut off.
  EXPECT_FALSE(r.ok());
  auto escaped = ParseJsonStrict(R"("a\u0000b")");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(escaped->get<std::string>().size(), 3u);
}

TEST(ParseJsonStrict, ANulAfterTheValueIsTrailingText) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"123\0"s, "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                 "last read: '123<U+0000>'; expected end of input"},
      {"{\"a\":1}\0garbage"s, "parse error at line 1, column 8: syntax error while parsing value - invalid "
                              "literal; last read: '1}<U+0000>'; expected end of input"},
      {"[1] \n\0\0"s, "parse error at line 2, column 1: syntax error while parsing value - invalid literal; "
                      "last read: '1] <U+000A><U+0000>'; expected end of input"},
      // Before or inside the value it always failed, with the parser's text.
      {"\0{}"s, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal"},
      {"{\"a\":1\0}"s, "parse error at line 1, column 7: syntax error while parsing object - unexpected end of "
                       "input; expected '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJsonStrict(c.text);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), "INVALID_JSON");
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(ParseJsonStrict, NormalisesIntegerKinds) {
  auto r = ParseJsonStrict(R"([1, -1, 9223372036854775807, 9223372036854775808, 1.0])");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Json& a = *r;
  EXPECT_TRUE(IsInt64(a[0]));
  EXPECT_FALSE(a[0].is_number_unsigned());
  EXPECT_TRUE(IsInt64(a[1]));
  EXPECT_TRUE(IsInt64(a[2]));
  EXPECT_FALSE(IsInt64(a[3]));
  EXPECT_TRUE(a[3].is_number_unsigned());
  EXPECT_FALSE(IsInt64(a[4]));
}

TEST(JsonEquals, FollowsValueSemantics) {
  auto j = [](const char* t) { return ParseJsonStrict(t).value(); };
  EXPECT_TRUE(JsonEquals(j("1"), Json(static_cast<std::uint64_t>(1))));
  EXPECT_FALSE(JsonEquals(j("1"), j("1.0")));
  EXPECT_TRUE(JsonEquals(j(R"({"a":1,"b":[1,2]})"), j(R"({"b":[1,2],"a":1})")));
  EXPECT_FALSE(JsonEquals(j("[1,2]"), j("[2,1]")));
  EXPECT_FALSE(JsonEquals(j(R"({"a":1})"), j(R"({"a":1,"b":2})")));
  EXPECT_FALSE(JsonEquals(j("-1"), Json(static_cast<std::uint64_t>(18446744073709551615ULL))));
  EXPECT_TRUE(JsonEquals(j("null"), j("null")));
}

TEST(DumpCompact, KeepsOrderAndSurvivesInvalidUtf8) {
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = std::string("\xff");
  EXPECT_EQ(DumpCompact(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace vorn_policy::base
