/*
 * Pins the session summaries. is_session_closed, format_failed_policy_ids and
 * session_action_fields are called directly, and the renderers through recorded or expect_drawn,
 * which return the lines the console drew. Cases that format times set TZ to UTC so the expected
 * dates do not depend on the machine's zone. The cases cover live progress taking precedence over
 * the answer's own list, the fallback for failed policy ids, omitted columns, and lists with
 * entries that are not objects.
 */
#include "render/session_summaries.h"

#include <gtest/gtest.h>

#include "support/recording_console.h"
#include "support/scoped_env.h"

namespace vorn_cli::render {
namespace {

using testing::recorded;
using Lines = std::vector<std::string>;

Json J(const std::string& text) { return Json::parse(text); }

TEST(SessionClosedTest, ByStateInAnyCase) {
  for (const char* closed : {R"({"state": "CLOSED"})", R"({"state": "closed"})"})
    EXPECT_TRUE(is_session_closed(J(closed)));
  // An empty, null or missing state counts as open, as does any other state name.
  for (const char* open :
       {R"({"state": "OPEN"})", R"({"state": "COMMITTED"})", R"({"state": ""})", R"({"state": null})", "{}"}) {
    EXPECT_FALSE(is_session_closed(J(open)));
  }
}

TEST(SessionActionFieldsTest, FailedIdsAndFields) {
  struct Case {
    const char* value;
    const char* fallback;
    const char* text;
  };
  // Each row is value, fallback, expected text; the fourth shows that a non-array value goes to
  // the fallback, and the fifth that an empty fallback gives "-".
  const Case cases[] = {
      {R"(["p1", "", null, "p2"])", R"("p3")", "p1, p2"},
      {"[]", R"("p3")", "-"},
      {"null", R"("p3")", "p3"},
      {R"("p1")", "null", "-"},
      {"null", R"("")", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " / " + c.fallback);
    EXPECT_EQ(format_failed_policy_ids(J(c.value), J(c.fallback)), c.text);
  }
  // The dump keeps "session" before "summary", so fields keep their insertion order.
  EXPECT_EQ(session_action_fields("s1", "-", "x").dump(), R"({"session":"s1","summary":"x"})");
  // A null session stays in the fields; the table renderer drops it, as "no session id leaves its
  // column out" shows below.
  EXPECT_EQ(session_action_fields(nullptr, "p1", "x").dump(),
            R"({"session":null,"failed policies":"p1","summary":"x"})");
}

TEST(ActionSummaryTest, LiveProgressFirstTheAnswersOwnListOtherwise) {
  const Json data = J(R"({"ok": true, "session_id": "s1", "failed_policy_id": null, "failed_policy_ids": [],
      "counts": {"policies_total": 2, "succeeded": 2, "failed": 0, "noop": 0, "skipped": 0},
      "progress": [{"stage": "backup", "policy_id": "old", "status": "ok", "message": "ok: backup succeeded"}]})");
  const std::vector<ProgressEnvelope> live = {
      {"r", "pre_check", "ssh", "ok", "ok: pre_check succeeded"},
      {"r", "pre_check", "audit", "ok", "ok: pre_check succeeded"},
  };
  // With live envelopes the answer's "backup" row is ignored entirely, and the pre-check action
  // sets the summary wording.
  EXPECT_EQ(recorded([&](Console& c) { render_action_summary(data, c, live); }),
            (Lines{"table session action [session | summary]\n  [s1 | 2 个策略预检查通过]",
                   "table policy progress [action | policy | message]\n  [pre-check | ssh | pre-check completed]\n"
                   "  [pre-check | audit | pre-check completed]"}));
  // An empty live vector falls back to the answer's progress, changing both the wording and the
  // table.
  EXPECT_EQ(recorded([&](Console& c) { render_action_summary(data, c, {}); }),
            (Lines{"table session action [session | summary]\n  [s1 | 2 个策略已备份]",
                   "table policy progress [action | policy | message]\n  [backup | old | backup completed]"}));
}

TEST(ActionSummaryTest, FailedPoliciesMissingSessionAndUnusableProgress) {
  struct Case {
    const char* name;
    std::string data;
    Lines drawn;
  };
  // The cases cover the list winning over "failed_policy_id", an empty list showing no failed
  // column, empty counts giving the summary "-", a missing session dropping its column, and an
  // object or list of strings as progress giving neither rows nor an action.
  const Case cases[] = {
      {"list wins over the single id",
       R"({"session_id": "s1", "failed_policy_ids": ["a", "b"], "failed_policy_id": "c",
          "counts": {"succeeded": 0, "failed": 2}})",
       {"table session action [session | failed policies | summary]\n  [s1 | a, b | 2 个策略失败]"}},
      {"empty list shows no failed policies",
       R"({"session_id": "s1", "failed_policy_ids": [], "failed_policy_id": "c",
          "counts": {}})",
       {"table session action [session | summary]\n  [s1 | -]"}},
      {"no session id leaves its column out",
       R"({"failed_policy_id": "c", "counts": {"policies_total": 1}})",
       {"table session action [failed policies | summary]\n  [c | 1 个策略已处理]"}},
      {"progress of another type is ignored",
       R"({"session_id": "s1", "counts": {"succeeded": 1}, "progress": {"a": 1}})",
       {"table session action [session | summary]\n  [s1 | 1 个策略完成]"}},
      {"progress of strings gives no table and no action",
       R"({"session_id": "s1", "counts": {"succeeded": 1},
          "progress": ["x", 2]})",
       {"table session action [session | summary]\n  [s1 | 1 个策略完成]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(recorded([&](Console& console) { render_action_summary(J(c.data), console, {}); }), c.drawn);
  }
}

TEST(ListSummariesTest, SessionsAndEvents) {
  testing::ScopedEnv env;
  // Fixes the zone so the formatted times below match on any machine.
  env.set("TZ", "UTC");
  testing::expect_drawn(
      render_session_list_summary,
      {
          {"sessions in the daemon's order",
           R"({"sessions": [{"session_id": "s2", "state": "closed", "stage_goal": "APPLIED", "created_at": 1709280309,
           "updated_at": 1709280310000}, 7, {"state": "OPEN"}], "count": 3})",
           {"table sessions [session | is_closed | status | created | updated]\n"
            "  [s2 | true | APPLIED | 2024-03-01 08:05:09 | 2024-03-01 08:05:10]\n"
            "  [- | false | - | - | -]"}},
          {"empty session list still shows the header",
           R"({"sessions": [], "count": 0})",
           {"table sessions [session | is_closed | status | created | updated]"}},
          {"sessions not a list", R"({"sessions": {}, "count": 0})", {}},
      });
  testing::expect_drawn(
      render_events_summary,
      {
          {"events numbered in list order, skipped entries use their number",
           R"({"session_id": "s", "events": [{"created_at": 1709280309, "kind": "policy.applied"}, 3, {"created_at": null}]})",
           {"table 事件列表 [行号 | 时间 | 类型]\n  [1 | 2024-03-01 08:05:09 | policy.applied]\n  [3 | - | -]"}},
          {"no events", R"({"session_id": "s", "events": []})", {"line: 没有事件"}},
          {"events not a list", R"({"session_id": "s", "events": null})", {"line: 没有事件"}},
      });
}

TEST(StatusSummariesTest, SessionAndPolicy) {
  testing::ScopedEnv env;
  env.set("TZ", "UTC");
  // Mixed-case "Closed" reads as true, and "stage_rank" and "counts" go unread. An empty session
  // object leaves only the is_closed column, and a policy list holding only text prints a bare
  // header.
  testing::expect_drawn(
      render_session_status_summary,
      {
          {"session with its policies",
           R"({"session": {"session_id": "s1", "state": "Closed", "stage_goal": "VERIFIED", "stage_rank": 4},
           "policies": [{"policy_id": "p1", "state": "VERIFIED"}, "x", {"policy_id": "p2"}], "counts": {"lagging": 0}})",
           {"table session [session | is_closed | status]\n  [s1 | true | VERIFIED]",
            "table policies [policy | status]\n  [p1 | VERIFIED]\n  [p2 | -]"}},
          {"session without id and stage",
           R"({"session": {}, "policies": []})",
           {"table session [is_closed]\n  [false]"}},
          {"no session object, only policies",
           R"({"session": null, "policies": ["only text"]})",
           {"table policies [policy | status]"}},
      });
  // A null owner shows "-". Owners given as a list draw no linked table, and a null policy with
  // empty sessions draws nothing at all.
  testing::expect_drawn(render_policy_status_summary,
                        {
                            {"policy with owners",
                             R"({"policy": {"policy_id": "p1", "state": "APPLIED", "updated_at": 1709280309000},
           "owners": {"sessions": ["s1", null]}})",
                             {"table policy [policy | status | updated]\n  [p1 | APPLIED | 2024-03-01 08:05:09]",
                              "table linked sessions [session]\n  [s1]\n  [-]"}},
                            {"policy without time, owners not an object",
                             R"({"policy": {"policy_id": "p1"}, "owners": []})",
                             {"table policy [policy | updated]\n  [p1 | -]"}},
                            {"owners with no sessions", R"({"policy": null, "owners": {"sessions": []}})", {}},
                        });
}

}  // namespace
}  // namespace vorn_cli::render
