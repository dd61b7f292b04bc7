/*
 * Tests of the summary building blocks, mostly written as tables of named cases run in a loop
 * under SCOPED_TRACE, so that a failing case names itself. They fix the cell text of every JSON
 * kind, the one-row summary table and which members it drops, and the text and JSON panels as a
 * recording console records them. They also cover labels and item counts, local time under a fixed
 * TZ, and the Chinese sentence of action counts.
 */
#include "render/summary_primitives.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"
#include "support/scoped_env.h"

namespace vorn_cli::render {
namespace {

using testing::recorded;
using Lines = std::vector<std::string>;

// Lets each case write its value as JSON text instead of building a Json by hand.
Json J(const std::string& text) { return Json::parse(text); }

TEST(FormatCellTest, EveryKindOfValue) {
  struct Case {
    const char* name;
    std::string value;
    std::string cell;
  };
  // Strings come back unquoted and untrimmed, while arrays and objects are printed as indented
  // JSON. Numbers keep their JSON text, so 2.0 keeps its fraction and 0.00001 prints in exponent
  // form. The cleaning drops the members mode and degraded before printing, which leaves an object
  // of only those names as {}.
  const Case cases[] = {
      {"null", "null", "-"},
      {"empty string stays empty", "\"\"", ""},
      {"string unchanged", "\" 中文 \"", " 中文 "},
      {"booleans", "[true]", "[\n  true\n]"},
      {"zero", "0", "0"},
      {"double two", "2.0", "2.0"},
      {"small double", "0.00001", "1e-05"},
      {"empty object", "{}", "{}"},
      {"empty array", "[]", "[]"},
      {"object of hidden names only", R"({"mode": 1, "degraded": true})", "{}"},
      {"object of one member", R"({"a": 1})", "{\n  \"a\": 1\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_cell(J(c.value)), c.cell);
  }
  // Bare booleans are converted to Json implicitly rather than parsed, and still give the plain
  // words.
  EXPECT_EQ(format_cell(true), "true");
  EXPECT_EQ(format_cell(false), "false");
}

TEST(SummaryTableTest, KeepsVisibleNonNullMembersAsOneRow) {
  struct Case {
    const char* name;
    std::string values;
    Lines drawn;
  };
  // In the recorded form a table is "table <title> [columns]" with each row indented in brackets
  // and cells joined by " | ". plan_signature is hidden like a null member. false, 0, "" and []
  // all count as values and stay. Hidden names such as mode and selector are removed at every
  // depth of a nested value.
  const Case cases[] = {
      {"hidden and null members left out",
       R"({"session_id": "s1", "plan_signature": "abc", "status": null})",
       {"table t [session_id]\n  [s1]"}},
      {"false, zero and empty kept",
       R"({"a": false, "b": 0, "c": "", "d": []})",
       {"table t [a | b | c | d]\n  [false | 0 |  | []]"}},
      {"nested values cleaned",
       R"({"v": {"mode": 1, "x": {"selector": 2, "y": 3}}})",
       {"table t [v]\n  [{\n  \"x\": {\n    \"y\": 3\n  }\n}]"}},
      {"nothing left prints nothing", R"({"mode": "plan", "x": null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty list means nothing was drawn at all, not an empty table.
    EXPECT_EQ(recorded([&](Console& console) { render_summary_table("t", J(c.values), console); }), c.drawn);
  }
}

TEST(BlocksTest, TextAndJsonPanels) {
  // Text of nothing but white space becomes "-". Trailing blank lines are trimmed, but the leading
  // spaces of the first line stay.
  EXPECT_EQ(recorded([](Console& c) { render_text_block("params", " \n\t \n", c); }), Lines{"panel params\n-"});
  EXPECT_EQ(recorded([](Console& c) { render_text_block("params", "  a = 1\n\n", c); }),
            Lines{"panel params\n  a = 1"});
  // The JSON panel cleans its value too: mode is dropped, and the non-ASCII character is kept as
  // it is rather than escaped.
  EXPECT_EQ(recorded([](Console& c) { render_json_block("details", J(R"({"mode": 1, "a": "中"})"), c); }),
            Lines{"panel details\n{\n  \"a\": \"中\"\n}"});
}

TEST(ResourceLabelTest, LabelsAndCounts) {
  const Json item = J(R"({"id": "web", "none": null, "empty": "", "n": 0})");
  EXPECT_EQ(resource_label(item, "id"), "web");
  EXPECT_EQ(resource_label(item, "none"), "-");
  EXPECT_EQ(resource_label(item, "missing"), "-");
  // Only a missing or null member gives "-"; an empty string stays empty and 0 prints as its text.
  EXPECT_EQ(resource_label(item, "empty"), "");
  EXPECT_EQ(resource_label(item, "n"), "0");
  // Only array elements are counted: an object counts 0, and null elements still count.
  EXPECT_EQ(count_items(J("{\"a\": 1}")), 0u);
  EXPECT_EQ(count_items(J("[]")), 0u);
  EXPECT_EQ(count_items(J("[null, null, null]")), 3u);
}

TEST(FormatTimeTest, SecondsMillisecondsAndWhatIsNoTime) {
  testing::ScopedEnv env;
  // ScopedEnv puts TZ back when the test ends; UTC makes the expected texts independent of the
  // machine.
  env.set("TZ", "UTC");
  struct Case {
    const char* name;
    std::string value;
    std::string text;
  };
  // Values at or above 1e12 are divided by 1000 as milliseconds, so 1709280309000 gives the same
  // instant as 1709280309. 999999999999 stays seconds, and that lies past year 9999, so its own
  // text is returned. Fractions are truncated. A string of decimal digits counts as a number, but
  // "0x10" does not.
  const Case cases[] = {
      {"null", "null", "-"},
      {"seconds", "1709280309", "2024-03-01 08:05:09"},
      {"the same instant in milliseconds", "1709280309000", "2024-03-01 08:05:09"},
      {"fraction dropped", "1709280309.75", "2024-03-01 08:05:09"},
      {"digits in a string", "\"1709280309\"", "2024-03-01 08:05:09"},
      {"1e12 is milliseconds", "1000000000000", "2001-09-09 01:46:40"},
      {"just below 1e12 is seconds past 9999", "999999999999", "999999999999"},
      {"negative seconds", "-86400", "1969-12-31 00:00:00"},
      {"not a number", "\"n/a\"", "n/a"},
      {"hexadecimal is no decimal", "\"0x10\"", "0x10"},
      {"boolean", "true", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_time(J(c.value)), c.text);
  }
  // A change of TZ within the process takes effect.
  env.set("TZ", "CST-8");
  // CST-8 is POSIX TZ syntax for eight hours east of UTC, so 08:05:09 UTC becomes 16:05:09.
  EXPECT_EQ(format_time(J("1709280309")), "2024-03-01 16:05:09");
}

TEST(FormatActionCountsTest, SentenceOfCounts) {
  struct Case {
    const char* name;
    std::string counts;
    std::string action;
    std::string text;
  };
  // succeeded comes first whatever the key order. An action without its own label, including "",
  // uses the generic 完成 wording. When every outcome count is zero, policies_total is used instead,
  // even when it is 0. Only integers count: -1 is kept, while "2" and 1.5 are ignored. An empty
  // object, a non-object and null all give "-".
  const Case cases[] = {
      {"succeeded first, then outcomes in table order", R"({"failed": 1, "succeeded": 2})", "apply",
       "2 个策略已应用；1 个策略失败"},
      {"action without a label of its own", R"({"succeeded": 1})", "import", "1 个策略完成"},
      {"empty action", R"({"succeeded": 1})", "", "1 个策略完成"},
      {"close counts", R"({"released": 1, "closed": 2, "rollback_succeeded": 3, "no_rollback": 1})", "close",
       "2 个策略已关闭；1 个策略已释放占用；3 个策略已回滚；1 个策略未回滚"},
      {"monitor", R"({"attached": 2, "noop": 1, "skipped": 1})", "monitor",
       "2 个策略已纳入监控；1 个策略已跳过；1 个策略无需处理"},
      {"nothing but a total", R"({"succeeded": 0, "policies_total": 5})", "apply", "5 个策略已处理"},
      {"zero total", R"({"policies_total": 0})", "apply", "0 个策略已处理"},
      {"negative counts count, strings and fractions do not", R"({"failed": -1, "noop": "2", "skipped": 1.5})", "",
       "-1 个策略失败"},
      {"empty object", "{}", "apply", "-"},
      {"not an object", "[1]", "apply", "-"},
      {"null", "null", "apply", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_action_counts(J(c.counts), c.action), c.text);
  }
  // The sentence is the count, then " 个策略", then the label exactly as given.
  EXPECT_EQ(policy_count_text(0, "已备份"), "0 个策略已备份");
}

}  // namespace
}  // namespace vorn_cli::render
