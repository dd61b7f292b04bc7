/*
 * Checks is_set, text_of, text_if_set, member, has, string_member and loose_equal against values
 * parsed from JSON literals, with SCOPED_TRACE naming the input that failed.
 */
#include "render/answer_values.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn_cli::render {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

TEST(AnswerValuesTest, TruthTextAndLooseEquality) {
  // "0.0" is unset like "0", and the string "\"0\"" further down is set: truth follows the type,
  // not the text.
  for (const char* unset : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
    SCOPED_TRACE(unset);
    EXPECT_FALSE(is_set(parse(unset)));
  }
  for (const char* set : {"true", "-1", "0.5", "\"0\"", "[null]", "{\"a\": null}"}) {
    SCOPED_TRACE(set);
    EXPECT_TRUE(is_set(parse(set)));
  }
  EXPECT_EQ(text_of(parse("null")), "None");
  EXPECT_EQ(text_of(parse("2.0")), "2.0");
  EXPECT_EQ(text_of(parse("\"x\"")), "x");
  EXPECT_EQ(text_of(parse("[1]")), "[1]");
  EXPECT_EQ(text_if_set(parse("0")), "");

  const Json object = parse(R"({"a": null})");
  EXPECT_TRUE(has(object, "a"));
  EXPECT_FALSE(has(object, "b"));
  EXPECT_TRUE(member(object, "b").is_null());
  EXPECT_TRUE(member(parse("[1]"), "a").is_null());
  EXPECT_EQ(string_member(parse(R"({"s": "x", "n": 1})"), "s"), "x");
  EXPECT_EQ(string_member(parse(R"({"s": "x", "n": 1})"), "n"), "");
  EXPECT_EQ(string_member(parse("[]"), "s"), "");

  struct Pair {
    const char* a;
    const char* b;
    bool equal;
  };
  // The last pair is an integer and a float one apart near the edge of double precision. It
  // differs only because numeric widens the integer into long double without rounding it through
  // double.
  const Pair pairs[] = {
      {"1", "1.0", true},
      {"true", "1", true},
      {"false", "0.0", true},
      {"\"1\"", "1", false},
      {"null", "0", false},
      {"null", "null", true},
      {"[1, 2]", "[1.0, 2]", true},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1.0})", true},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},
      {"9007199254740993", "9007199254740992.0", false},
  };
  // Both sides are parsed fresh, so each pair is judged on its decoded value, not on its text.
  for (const Pair& p : pairs) {
    SCOPED_TRACE(std::string(p.a) + " vs " + p.b);
    EXPECT_EQ(loose_equal(parse(p.a), parse(p.b)), p.equal);
  }
}

}  // namespace
}  // namespace vorn_cli::render
