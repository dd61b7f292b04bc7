/*
 * Checks the display writer's number text at the boundaries between plain and exponent form, the
 * indented and inline layouts with their escaping, and the removal of hidden members at every
 * depth, while json_text_uncleaned keeps them.
 */
#include "render/json_display.h"

#include <gtest/gtest.h>

namespace vorn_cli::render {
namespace {

Json parse(const std::string& text) { return Json::parse(text); }

// 0.0001 is the smallest value shown plain and 1e15 the largest; integers get no fraction while a
// whole double gets ".0", and 2^64-1 parses as unsigned and prints exactly.
TEST(JsonDisplayTest, NumberText) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  const Case cases[] = {
      {"zero", 0, "0"},
      {"negative integer", -42, "-42"},
      {"largest unsigned", parse("18446744073709551615"), "18446744073709551615"},
      {"whole double keeps its fraction", 2.0, "2.0"},
      {"one and a half", 1.5, "1.5"},
      {"ten-thousandth still plain", 0.0001, "0.0001"},
      {"below 1e-4 in exponent form", 0.00001, "1e-05"},
      {"shortest digits in exponent form", 0.000015, "1.5e-05"},
      {"just below 1e16 plain", 1e15, "1000000000000000.0"},
      {"1e16 in exponent form", 1e16, "1e+16"},
      {"large exponent", 1.25e300, "1.25e+300"},
      {"shortest round trip", 0.1, "0.1"},
      {"negative fraction", -3.25, "-3.25"},
      {"negative zero", -0.0, "-0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(number_text(c.value), c.text);
  }
}

// The C1 case writes U+00A0 as raw UTF-8 bytes in the expectation to show that it passes unescaped
// while U+009B is escaped; "Mode" stays because hidden names are compared case-sensitively.
TEST(JsonDisplayTest, IndentedAndInlineText) {
  struct Case {
    const char* name;
    std::string input;
    std::string indented;
    std::string inline_text;
  };
  const Case cases[] = {
      {"empty containers", R"({"o": {}, "a": []})", "{\n  \"o\": {},\n  \"a\": []\n}", R"({"o": {},"a": []})"},
      {"nested in member order", R"({"b": [1, 2.5], "a": {"c": null}})",
       "{\n  \"b\": [\n    1,\n    2.5\n  ],\n  \"a\": {\n    \"c\": null\n  }\n}",
       R"({"b": [1,2.5],"a": {"c": null}})"},
      {"non-ASCII kept, controls escaped", R"({"m": "中文 é\n\t\u0001\"\\"})",
       "{\n  \"m\": \"中文 é\\n\\t\\u0001\\\"\\\\\"\n}", R"({"m": "中文 é\n\t\u0001\"\\"})"},
      {"DEL and C1 controls escaped, other Latin-1 kept", R"({"m": "\u007f\u0080\u009b2J\u009f\u00a0"})",
       "{\n  \"m\": \"\\u007f\\u0080\\u009b2J\\u009f\xc2\xa0\"\n}",
       "{\"m\": \"\\u007f\\u0080\\u009b2J\\u009f\xc2\xa0\"}"},
      {"scalars", R"("text")", "\"text\"", "\"text\""},
      {"hidden members removed at every depth, other case kept",
       R"({"mode": {"x": 1}, "Mode": 1, "list": [{"plan_signature": "s", "ok": true}]})",
       "{\n  \"Mode\": 1,\n  \"list\": [\n    {\n      \"ok\": true\n    }\n  ]\n}",
       R"({"Mode": 1,"list": [{"ok": true}]})"},
      {"only hidden members", R"({"selectors": [1]})", "{}", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json value = parse(c.input);
    EXPECT_EQ(json_text(value), c.indented);
    EXPECT_EQ(json_inline(value), c.inline_text);
  }
}

// The copy leaves the input untouched and keeps member order in the expected dump; a bare string
// equal to a hidden name comes back unchanged.
TEST(JsonDisplayTest, CleanForDisplayCopiesWithoutHiddenMembers) {
  const Json value = parse(R"({"z": 1, "mode": "plan", "items": [{"stage_rank": 2, "id": "a"}, "s"], "a": 2})");
  const Json cleaned = clean_for_display(value);
  EXPECT_EQ(cleaned.dump(), R"({"z":1,"items":[{"id":"a"},"s"],"a":2})");
  EXPECT_TRUE(value.contains("mode"));
  EXPECT_EQ(clean_for_display(Json("mode")), Json("mode"));
  // The raw answer is shown whole.
  EXPECT_EQ(json_text_uncleaned(parse(R"({"mode": "plan"})")), "{\n  \"mode\": \"plan\"\n}");
}

}  // namespace
}  // namespace vorn_cli::render
