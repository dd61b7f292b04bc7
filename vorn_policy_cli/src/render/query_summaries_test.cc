/*
 * Tests the query and monitor summaries by the lines each one draws. It covers the value helpers
 * for configured parameters and the current-value label, the policy table with its note and JSON
 * blocks, the session, profile, policy and target summaries, the choice made for failed answers,
 * and the monitor steps table. The expected lines also show that a null or missing value leaves
 * its column out of a summary table.
 */
#include "render/query_summaries.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"
#include "support/scoped_env.h"

namespace vorn_cli::render {
namespace {

using testing::recorded;
using Lines = std::vector<std::string>;

Json J(const std::string& text) { return Json::parse(text); }

// The dim note expected after every policy table that is followed by at least one JSON block.
constexpr const char* kNote =
    "line(dim): configured parameters 是本工具期望写入的参数；system value 是 query 脚本从系统读取的实际状态。";
// A counts object of one known policy, spliced into several answers below.
constexpr const char* kCounts = R"({"policies_total": 1, "known": 1, "unknown": 0, "error": 0, "unsupported": 0})";

// desired_with_verify overwrites an existing verify member in place and wraps a non-object, and
// current_label is checked over each kind of current value.
TEST(QueryValuesTest, DesiredWithVerifyAndCurrentLabel) {
  EXPECT_EQ(desired_with_verify(J(R"({"a": 1})"), "pass").dump(), R"({"a":1,"verify":"pass"})");
  EXPECT_EQ(desired_with_verify(J(R"({"verify": 0, "b": 2})"), "fail").dump(), R"({"verify":"fail","b":2})");
  EXPECT_EQ(desired_with_verify(5, "pass").dump(), R"({"value":5,"verify":"pass"})");

  // TZ is fixed so that the known-at time has one expected text.
  testing::ScopedEnv env;
  env.set("TZ", "UTC");
  struct Case {
    bool supported;
    const char* current;
    const char* label;
  };
  // The cases show that an unsupported query wins over any current value and that non-objects read
  // as unknown. They also show that an empty object and an unrecognised or wrongly cased kind read
  // as not run, and that an empty error message gives a bare error.
  const Case cases[] = {
      {false, R"({"kind": "known", "value": 1})", "not provided by this policy"},
      {true, "null", "unknown"},
      {true, "[]", "unknown"},
      {true, "{}", "not run"},
      {true, R"({"kind": "known", "queried_at": null})", "known"},
      {true, R"({"kind": "known", "queried_at": 1709280309})", "known at 2024-03-01 08:05:09"},
      {true, R"({"kind": "error", "message": ""})", "error"},
      {true, R"({"kind": "error", "message": "exit 3"})", "error: exit 3"},
      {true, R"({"kind": "Known"})", "not run"},
      {true, R"({"kind": "unknown", "message": "query did not run"})", "not run"},
      {true, R"({"kind": "skipped", "message": "no script"})", "not run: no script"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(current_label(c.supported, J(c.current)), c.label);
  }
}

// Of the five elements the string is skipped, and the second policy has no id, so it shows "-".
// audit has a null desired and so no configured block, but its null system value still gets a
// block. log's kind is unknown, so its value 3 is not shown.
TEST(QueryItemsTest, TableThenNoteThenBlocks) {
  const Json policies = J(R"([
      {"policy_id": "ssh", "state": "APPLIED", "verify_status": "pass", "query_supported": true,
       "desired": {"port": 22}, "current": {"kind": "known", "value": {"port": 22}, "queried_at": null}},
      {"state": "CREATED", "query_supported": false, "desired": 5, "current": {"kind": "known", "value": 1}},
      {"policy_id": "audit", "query_supported": true, "desired": null, "current": {"kind": "error", "value": null}},
      {"policy_id": "log", "query_supported": true, "current": {"kind": "unknown", "value": 3}},
      "skipped"])");
  EXPECT_EQ(recorded([&](Console& c) { render_policy_query_items("policy query", policies, c); }),
            (Lines{"table policy query [policy | status | verify | query | system value]\n"
                   "  [ssh | APPLIED | pass | available | known]\n"
                   "  [- | CREATED | - | not available | not provided by this policy]\n"
                   "  [audit | - | - | available | error]\n"
                   "  [log | - | - | available | not run]",
                   kNote, "panel ssh configured parameters\n{\n  \"port\": 22,\n  \"verify\": \"pass\"\n}",
                   "panel ssh system value\n{\n  \"port\": 22\n}",
                   "panel - configured parameters\n{\n  \"value\": 5,\n  \"verify\": null\n}",
                   "panel audit system value\nnull"}));
  // Without any configured or system value block, the note is not printed either.
  EXPECT_EQ(recorded([](Console& c) {
              render_policy_query_items("t", J(R"([{"policy_id": "p", "query_supported": true, "current": {}}])"), c);
            }),
            Lines{"table t [policy | status | verify | query | system value]\n  [p | - | - | available | not run]"});
  // An empty array, null or an object draw nothing.
  for (const char* nothing : {"[]", "null", "{}"}) {
    EXPECT_TRUE(recorded([&](Console& c) { render_policy_query_items("t", J(nothing), c); }).empty());
  }
}

// One policy and its table row are reused by every summary below.
TEST(QuerySummaryTest, SessionProfilePolicyTargetAndErrors) {
  const std::string policy =
      R"({"policy_id": "p1", "state": "APPLIED", "verify_status": "pass", "query_supported": false,
      "desired": null, "current": {"kind": "unknown"}})";
  const std::string row =
      "table policy query [policy | status | verify | query | system value]\n"
      "  [p1 | APPLIED | pass | not available | not provided by this policy]";
  const std::string counts =
      "table query summary [policies | known | unknown | error | unsupported]\n  [1 | 1 | 0 | 0 | 0]";
  // The session row takes s1 from the answer, not other from the session object, and leaves out
  // the null failed policy. Without a session object the session table is skipped, but the counts
  // and policies still print.
  testing::expect_drawn(
      render_session_query_summary,
      {
          {"session query",
           R"({"ok": true, "session_id": "s1", "failed_policy_id": null, "session": {"session_id": "other", "state": "closed",
           "stage_goal": "APPLIED"}, "policies": [)" +
               policy + R"(], "counts": )" + kCounts + "}",
           {"table session query [session | is_closed | status]\n  [s1 | true | APPLIED]", counts, row}},
          {"session query without its session",
           R"({"session_id": "s1", "session": null, "policies": [)" + policy + R"(], "counts": )" + kCounts + "}",
           {counts, row}},
      });
  // A counts object with only known gives a one-column summary.
  testing::expect_drawn(
      render_profile_query_summary,
      {
          {"profile query",
           R"({"profile_id": "base", "failed_policy_id": "p1", "policies": [)" + policy +
               R"(], "counts": {"known": 2}})",
           {"table profile query [profile | failed policy]\n  [base | p1]", "table query summary [known]\n  [2]", row}},
      });
  testing::expect_drawn(render_policy_query_summary, {
                                                         {"policy query", policy, {row}},
                                                     });
  // The number 3 among base's policies is skipped in both the tree and the table, a profile
  // without an id shows as None with no policies, and the number 4 is skipped. The profile whose
  // policies is not an array adds no table. An empty profiles array still draws the tree title,
  // and a null one draws no tree.
  testing::expect_drawn(render_target_query_summary,
                        {
                            {"target query: tree, then one table per profile",
                             R"({"target_id": "web", "failed_profile_id": null, "failed_policy_id": null, "counts": )" +
                                 std::string(kCounts) + R"(, "profiles": [{"profile_id": "base", "policies": [)" +
                                 policy + R"(, 3]}, {"policies": "x"}, 4]})",
                             {"table target query [target]\n  [web]", counts,
                              "tree profiles\n  profile base\n    policy p1\n  profile None",
                              "table policy query: base [policy | status | verify | query | system value]\n"
                              "  [p1 | APPLIED | pass | not available | not provided by this policy]"}},
                            {"target query with no profiles",
                             R"({"target_id": "web", "counts": null, "profiles": []})",
                             {"table target query [target]\n  [web]", "tree profiles"}},
                            {"target query with profiles of another type",
                             R"({"target_id": "web", "profiles": null})",
                             {"table target query [target]\n  [web]"}},
                        });
  // A target key pair wins even though policies is present, and a session answer matches none of
  // the pairs and shows only its counts. An answer with policy_id but no current, and with counts
  // that is not an object, draws nothing.
  testing::expect_drawn(
      render_query_error_summary,
      {
          {"failed answer with target and profiles is a target query",
           R"({"target_id": "t", "profiles": [], "policies": [], "counts": {}})",
           {"table target query [target]\n  [t]", "tree profiles"}},
          {"failed session query shows its counts",
           R"({"session_id": "s", "session": null, "policies": [], "counts": )" + std::string(kCounts) + "}",
           {counts}},
          {"failed answer with policy but no current and no counts", R"({"policy_id": "p", "counts": []})", {}},
      });
}

TEST(MonitorSummaryTest, StatesThenSteps) {
  // The steps show the script-dump text for monitor_verify, apply for a message that only repeats
  // the monitor action, and an empty message cell for a step with no outcome and an empty message.
  // With every state value null the monitor table is not drawn, an array of only non-objects still
  // draws the steps header, and a steps value that is not an array draws only the state table.
  testing::expect_drawn(
      render_policy_monitor_summary,
      {
          {"steps with prefixes removed and messages cleaned",
           R"({"ok": true, "policy_id": "ssh", "initial_state": "MONITORED_COMMITTED", "final_state": "MONITORED_APPLIED",
           "steps": [{"action": "monitor_verify", "outcome": "failed", "message": "exit=1 stdout_len=4"},
                     {"action": "monitor_apply", "outcome": "ok", "message": "ok: monitor_apply succeeded"},
                     {"action": "monitor_monitor_x", "message": ""}, "x"],
           "counts": {}, "progress": []})",
           {"table policy monitor [policy | initial | final]\n  [ssh | MONITORED_COMMITTED | MONITORED_APPLIED]",
            "table monitor steps [action | result | message]\n"
            "  [verify | failed | system value differs from configured parameters]\n"
            "  [apply | ok | apply]\n"
            "  [monitor_x | - | ]"}},
          {"null initial state leaves its column out",
           R"({"policy_id": "p", "initial_state": null, "final_state": "A",
          "steps": []})",
           {"table policy monitor [policy | final]\n  [p | A]"}},
          {"no states, steps of no objects",
           R"({"initial_state": null, "final_state": null, "steps": [1]})",
           {"table monitor steps [action | result | message]"}},
          {"steps not a list",
           R"({"policy_id": "p", "initial_state": "A", "final_state": "A", "steps": null})",
           {"table policy monitor [policy | initial | final]\n  [p | A | A]"}},
      });
}

}  // namespace
}  // namespace vorn_cli::render
