/*
 * Tests create_summary through a recording console that turns each printed table or line into
 * text. They cover the title choice, the policies count, the bound-policies table, the warning
 * lines and the clash tables. They also check conflict_parameter_rows for key order and for
 * collapsing to one row, and the mapping of reason text. expect_drawn runs a render function over
 * named cases of JSON data and compares the recorded output with the expected lines.
 */
#include "render/create_summary.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"

namespace vorn_cli::render {
namespace {

using testing::recorded;
using Lines = std::vector<std::string>;

Json J(const std::string& text) { return Json::parse(text); }

// The recorded form of a yellow warning is "line(bold yellow): " followed by the text. These
// literals must match the strings in create_summary.cc byte for byte, and each is split across
// adjacent literals only for line length.
constexpr const char* kConflictLine =
    "line(bold yellow): 存在 policy 参数冲突：已有未关闭 session 使用了不同参数。请先关闭旧 "
    "session，或改成本次需要的参数后重试。";
constexpr const char* kAdjustmentLine =
    "line(bold yellow): 发现 target 默认参数与已执行且未关闭的 policy 参数不同；将自动改用当前正在生效的参数。";
// Copies of the fixed reason texts; a change to either must be made in both files.
constexpr const char* kConflictShown = "该 policy 已被其他未关闭 session 使用，且参数不同。";
constexpr const char* kAdjustmentShown = "该 policy 已执行且未关闭，必须沿用当前参数。";

TEST(SessionCreateSummaryTest, TitlesCountsTablesAndWarnings) {
  // The reason is the one known adjustment wording, so its row shows the fixed text; port 22
  // against 2222 gives exactly one row.
  const std::string adjustment =
      R"({"policy_id": "ssh", "reason": "active open policy already uses different configured parameters",
          "requested_configured": {"port": 22}, "adjusted_configured": {"port": 2222}})";
  // Uses the second of the two known conflict wordings, so the mapping of both is exercised.
  const std::string conflict =
      R"({"policy_id": "audit", "reason": "existing open session has different configured parameters before apply",
          "existing_configured": {"level": 1}, "requested_configured": {"level": 2}})";
  // A recorded table is "table <title> [headings]" followed by each row as "  [cells]" on its own
  // line.
  const std::string adjustment_table =
      "table automatic parameter adjustments [policy | parameter | target default | used for session | reason]\n"
      "  [ssh | port | 22 | 2222 | " +
      std::string(kAdjustmentShown) + "]";
  const std::string conflict_table =
      "table policy parameter conflicts [policy | parameter | current | requested | reason]\n"
      "  [audit | level | 1 | 2 | " +
      std::string(kConflictShown) + "]";
  // Cases to trace: with no session_id and one adjustment the title is "needs confirmation" with
  // "2 policies, 1 adjusted". An empty bindings array prints "0 requested", not "-". The bindings
  // "a", {} and {"policy_id": ""} count as 3 but give the rows "-" and "" only. A non-object
  // conflict still prints the warning but no table.
  testing::expect_drawn(
      render_session_create_summary,
      {
          {"plan that needs confirmation",
           R"({"bindings": [{"policy_id": "ssh"}, {"policy_id": "audit"}], "conflicts": [], "adjustments": [)" +
               adjustment + "], \"requires_confirmation\": true}",
           {"table session create needs confirmation [session | policies]\n  [not created | 2 policies, 1 adjusted]",
            "table bound policies [policy]\n  [ssh]\n  [audit]", kAdjustmentLine, adjustment_table}},
          {"executed with adjustments",
           R"({"session_id": "s1", "bindings": [{"policy_id": "ssh"}], "conflicts": [], "adjustments": [)" +
               adjustment + "]}",
           {"table session created [session | policies]\n  [s1 | 1 policies, 1 adjusted]",
            "table bound policies [policy]\n  [ssh]", kAdjustmentLine, adjustment_table}},
          {"plain create",
           R"({"session_id": "s1", "bindings": [{"policy_id": "a"}, {"policy_id": "b"}], "conflicts": [],
          "adjustments": []})",
           {"table session created [session | policies]\n  [s1 | 2]", "table bound policies [policy]\n  [a]\n  [b]"}},
          {"blocked by a conflict, no bindings",
           R"({"conflicts": [)" + conflict + "]}",
           {"table session create blocked [session | policies]\n  [not created | - requested, 1 conflict]",
            kConflictLine, conflict_table}},
          {"conflicts and adjustments: conflict form, conflict items first",
           R"({"bindings": [], "conflicts": [)" + conflict + R"(], "adjustments": [)" + adjustment + "]}",
           {"table session create blocked [session | policies]\n  [not created | 0 requested, 1 conflict]",
            kConflictLine, conflict_table, kAdjustmentLine, adjustment_table}},
          {"bindings not an array",
           R"({"bindings": "x", "conflicts": []})",
           {"table session created [session | policies]\n  [not created | -]"}},
          {"binding elements that are no objects count but get no row",
           R"({"bindings": ["a", {}, {"policy_id": ""}],
          "conflicts": []})",
           {"table session created [session | policies]\n  [not created | 3]",
            "table bound policies [policy]\n  [-]\n  []"}},
          {"conflicts of no objects: the line, no table",
           R"({"conflicts": ["x"]})",
           {"table session create blocked [session | policies]\n  [not created | - requested, 1 conflict]",
            kConflictLine}},
      });
}

// Each row is recorded as "parameter | left | right", so order and cell text are checked together.
TEST(ConflictParameterRowsTest, DifferingKeysInByteOrder) {
  struct Case {
    const char* name;
    std::string existing;
    std::string requested;
    std::vector<std::string> rows;  // parameter | left | right
  };
  // The first case shows "b" sorted before "mode", with the absent side as null. The second shows
  // that loosely equal objects collapse to one "-" row, keeping each object's own key order. The
  // last shows a selector member left out of the values while the parameter name still gets its
  // row.
  const Case cases[] = {
      {"a key both hold and an earlier one only requested holds",
       R"({"mode": "a", "b": 1})",
       R"({"mode": "b"})",
       {"b | 1 | null", "mode | \"a\" | \"b\""}},
      {"equal by value gives one row of the whole objects",
       R"({"a": 1, "b": true})",
       R"({"b": 1, "a": 1.0})",
       {"- | {\"a\": 1,\"b\": true} | {\"b\": 1,\"a\": 1.0}"}},
      {"absent on one side and null on the other is no difference", R"({"a": null})", "{}", {"- | {\"a\": null} | {}"}},
      {"one side missing", "null", R"({"a": 1})", {"- | null | {\"a\": 1}"}},
      {"hidden names get rows, hidden members inside values are dropped",
       R"({"mode": {"selector": 1, "x": 1}})",
       R"({"mode": {"x": 2}})",
       {"mode | {\"x\": 1} | {\"x\": 2}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> rows;
    for (const ParameterRow& row : conflict_parameter_rows(J(c.existing), J(c.requested))) {
      rows.push_back(row.parameter + " | " + row.left + " | " + row.right);
    }
    EXPECT_EQ(rows, c.rows);
  }
}

TEST(ReasonTest, KnownReasonsShowTheChineseText) {
  struct Case {
    std::string (*reason)(const Json&);
    const char* item;
    const char* text;
  };
  // Empty, null and missing reasons all map to the fixed text. A conflict wording given to
  // adjustment_reason is unknown there and comes back unchanged.
  const Case cases[] = {
      {conflict_reason, R"({"reason": "existing open session uses different configured parameters"})", kConflictShown},
      {conflict_reason, R"({"reason": "existing open session has different configured parameters before apply"})",
       kConflictShown},
      {conflict_reason, R"({"reason": ""})", kConflictShown},
      {conflict_reason, R"({"reason": null})", kConflictShown},
      {conflict_reason, "{}", kConflictShown},
      {conflict_reason, R"({"reason": "something else"})", "something else"},
      {adjustment_reason, R"({"reason": "active open policy already uses different configured parameters"})",
       kAdjustmentShown},
      {adjustment_reason, "{}", kAdjustmentShown},
      {adjustment_reason, R"({"reason": "existing open session uses different configured parameters"})",
       "existing open session uses different configured parameters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    EXPECT_EQ(c.reason(J(c.item)), c.text);
  }
}

}  // namespace
}  // namespace vorn_cli::render
