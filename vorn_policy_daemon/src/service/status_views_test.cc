/*
 * Pins the compact JSON text of the status, policy status, policy monitor and events page views,
 * member by member. Each test builds one filled result and one default or missing one, which fixes
 * both the populated shape and the null shape of every optional sub-record. Expected strings with
 * escaped quotes mark the places where stored JSON text is emitted as a plain string rather than
 * parsed.
 */
#include "service/status_views.h"

#include <gtest/gtest.h>

namespace vorn_policy::service {
namespace {

using base::DumpCompact;
using store::PolicyState;

TEST(StatusViews, SessionStatusWithAndWithoutSession) {
  sessions::SessionStatusResult r;
  r.status = base::OkStatus("session status: s1");
  r.session_id = "s1";
  sessions::SessionSummary summary;
  summary.session_id = "s1";
  summary.state = store::SessionState::kCommitted;
  summary.stage_goal = store::SessionStatus::kMonitoredCommitted;
  // target_id and profile_id hold JSON array text to show that they come out as escaped strings,
  // while selectors comes out as an object.
  summary.target_id = "[\"web\"]";
  summary.profile_id = "[\"main\"]";
  summary.selectors = "{\"target_ids\":[\"web\"]}";
  r.session = summary;
  // Aggregate order: policy id, state, stage rank, goal relation, degraded.
  r.policies.push_back({"p1", PolicyState::kMonitorVerifyFailed, 5, policy::GoalRelation::kAtGoal, true});
  r.policies_total = 1;
  r.at_goal = 1;
  r.degraded = 1;
  EXPECT_EQ(DumpCompact(BuildSessionStatusView(r)),
            "{\"ok\":true,\"session_id\":\"s1\",\"session\":{\"session_id\":\"s1\",\"state\":\"COMMITTED\","
            "\"stage_goal\":\"MONITORED_COMMITTED\",\"target_id\":\"[\\\"web\\\"]\",\"profile_id\":\"[\\\"main\\\"]\","
            "\"selectors\":{\"target_ids\":[\"web\"]},\"cursor_policy_id\":null},\"policies\":[{\"policy_id\":\"p1\","
            "\"state\":\"MONITOR_VERIFY_FAILED\",\"stage_rank\":5,\"relation_to_goal\":\"at_goal\",\"degraded\":true}],"
            "\"counts\":{\"policies_total\":1,\"lagging\":0,\"at_goal\":1,\"ahead\":0,\"degraded\":1}}");

  sessions::SessionStatusResult missing;
  // A not-found result with no session and no policies still has every member: session is null and
  // all counts are 0.
  missing.status = base::Status("SESSION_NOT_FOUND", "session not found: s2");
  missing.session_id = "s2";
  EXPECT_EQ(DumpCompact(BuildSessionStatusView(missing)),
            "{\"ok\":false,\"session_id\":\"s2\",\"session\":null,\"policies\":[],\"counts\":{\"policies_total\":0,"
            "\"lagging\":0,\"at_goal\":0,\"ahead\":0,\"degraded\":0}}");
}

TEST(StatusViews, SessionSummarySelectorsAreAnObjectOrEmpty) {
  // None of these stored texts is a JSON object (an array, plain text, truncated text), and each
  // falls back to {}.
  for (const char* stored : {"[1]", "not json", "", "{\"a\":"}) {
    SCOPED_TRACE(stored);
    sessions::SessionSummary summary;
    summary.selectors = stored;
    summary.cursor_policy_id = "p2";
    // The default summary names state OPEN and stage_goal CREATED, and the set cursor_policy_id
    // shows as its text.
    EXPECT_EQ(DumpCompact(BuildSessionSummaryView(summary)),
              "{\"session_id\":\"\",\"state\":\"OPEN\",\"stage_goal\":\"CREATED\",\"target_id\":\"\",\"profile_id\":"
              "\"\",\"selectors\":{},\"cursor_policy_id\":\"p2\"}");
  }
}

TEST(StatusViews, PolicyStatusWithEmptyOwnersAndWithout) {
  policies::PolicyStatusResult r;
  r.status = base::OkStatus("policy status: p1");
  r.policy_id = "p1";
  // Aggregate order: policy id, state, stage rank, degraded, desired signature, created_at,
  // updated_at.
  r.policy = policies::PolicyStatusDetails{"p1", PolicyState::kRollbackFailed, 3, true, "ab", 10, 20};
  // Owners are set but empty, so they show as an object holding [] and 0 rather than as null.
  r.owners = policies::PolicyOwnerSessions{};
  EXPECT_EQ(DumpCompact(BuildPolicyStatusView(r)),
            "{\"ok\":true,\"policy_id\":\"p1\",\"policy\":{\"policy_id\":\"p1\",\"state\":\"ROLLBACK_FAILED\","
            "\"stage_rank\":3,\"degraded\":true,\"desired_signature\":\"ab\",\"created_at\":10,\"updated_at\":20},"
            "\"owners\":{\"sessions\":[],\"count\":0}}");

  policies::PolicyStatusResult missing;
  missing.policy_id = "p9";
  // With no details and no owners both members are null, and ok is false from the default status.
  EXPECT_EQ(DumpCompact(BuildPolicyStatusView(missing)),
            "{\"ok\":false,\"policy_id\":\"p9\",\"policy\":null,\"owners\":null}");
}

TEST(StatusViews, PolicyMonitorStepsWithoutSucceededFlag) {
  policies::PolicyMonitorResult r;
  r.status = base::Status("MONITOR_APPLY_FAILED", "policy monitor: p1 MONITORED_COMMITTED -> MONITOR_APPLY_FAILED");
  r.policy_id = "p1";
  r.initial_state = "MONITORED_COMMITTED";
  r.final_state = "MONITOR_APPLY_FAILED";
  policy::MonitorActionResult verify;
  // succeeded is set true here, yet it does not appear in the step output, and counts.succeeded
  // stays 0 because the view copies r's tallies rather than counting steps.
  verify.succeeded = true;
  verify.action = "monitor_verify";
  verify.policy_id = "p1";
  verify.before_state = PolicyState::kMonitoredCommitted;
  verify.after_state = PolicyState::kMonitorVerifyFailed;
  verify.acceptance = "accepted";
  verify.outcome = "failed";
  verify.verify_result = "fail";
  verify.exit_code = 1;
  verify.message = "m";
  // apply copies verify and then drops verify_result and exit_code, so its step shows both as null
  // while every other member matches.
  policy::MonitorActionResult apply = verify;
  apply.action = "monitor_apply";
  apply.verify_result.reset();
  apply.exit_code.reset();
  r.steps = {verify, apply};
  r.steps_total = 2;
  r.failed = 2;
  EXPECT_EQ(DumpCompact(BuildPolicyMonitorView(r)),
            "{\"ok\":false,\"policy_id\":\"p1\",\"initial_state\":\"MONITORED_COMMITTED\",\"final_state\":"
            "\"MONITOR_APPLY_FAILED\",\"steps\":[{\"action\":\"monitor_verify\",\"policy_id\":\"p1\",\"before_state\":"
            "\"MONITORED_COMMITTED\",\"after_state\":\"MONITOR_VERIFY_FAILED\",\"acceptance\":\"accepted\",\"outcome\":"
            "\"failed\",\"message\":\"m\",\"verify_result\":\"fail\",\"exit_code\":1},{\"action\":\"monitor_apply\","
            "\"policy_id\":\"p1\",\"before_state\":\"MONITORED_COMMITTED\",\"after_state\":\"MONITOR_VERIFY_FAILED\","
            "\"acceptance\":\"accepted\",\"outcome\":\"failed\",\"message\":\"m\",\"verify_result\":null,\"exit_code\":"
            "null}],\"counts\":{\"steps_total\":2,\"succeeded\":0,\"failed\":2,\"skipped\":0}}");

  policies::PolicyMonitorResult refused;
  refused.policy_id = "p1";
  // A refused run has no initial or final state and no steps, so both states are null and steps is
  // [].
  EXPECT_EQ(DumpCompact(BuildPolicyMonitorView(refused)),
            "{\"ok\":false,\"policy_id\":\"p1\",\"initial_state\":null,\"final_state\":null,\"steps\":[],"
            "\"counts\":{\"steps_total\":0,\"succeeded\":0,\"failed\":0,\"skipped\":0}}");
}

TEST(StatusViews, EventsPageMemberOrderNullsAndRawPayloadLast) {
  events::EventsPage page;
  page.status = base::OkStatus("events listed: session/s1");
  page.session_id = "s1";
  // A negative page_size passes through unchanged; the view does no range checking.
  page.page_size = -1;
  events::EventsPageEntry valid;
  valid.row.event_id = 7;
  valid.row.subject_type = "policy";
  valid.row.subject_id = "p1";
  valid.row.source_type = "session";
  valid.row.source_id = "s1";
  valid.row.session_id = "s1";
  valid.row.kind = "sessions.apply";
  valid.row.created_at = 5;
  valid.payload_json_valid = true;
  // Keys given b then a come out in that order in the payload.
  valid.payload = base::Json::object({{"b", 1}, {"a", 2}});
  events::EventsPageEntry broken = valid;
  broken.row.event_id = 8;
  broken.row.policy_id = "p1";
  // The truncated JSON in payload_json is emitted, escaped, as payload_raw, the last member of
  // that entry.
  broken.row.payload_json = "{\"a\":";
  broken.payload_json_valid = false;
  broken.payload = nullptr;
  page.events = {valid, broken};
  // next_after_event_id is set directly by the test; the view does not derive it from the last
  // entry's id.
  page.next_after_event_id = 8;
  EXPECT_EQ(DumpCompact(BuildEventsPageView(page)),
            "{\"ok\":true,\"session_id\":\"s1\",\"policy_id\":null,\"page_size\":-1,\"after_event_id\":null,"
            "\"events\":[{\"event_id\":7,\"subject_type\":\"policy\",\"subject_id\":\"p1\",\"source_type\":"
            "\"session\",\"source_id\":\"s1\",\"session_id\":\"s1\",\"policy_id\":null,\"kind\":\"sessions.apply\","
            "\"created_at\":5,\"payload_json_valid\":true,\"payload\":{\"b\":1,\"a\":2}},{\"event_id\":8,"
            "\"subject_type\":\"policy\",\"subject_id\":\"p1\",\"source_type\":\"session\",\"source_id\":\"s1\","
            "\"session_id\":\"s1\",\"policy_id\":\"p1\",\"kind\":\"sessions.apply\",\"created_at\":5,"
            "\"payload_json_valid\":false,\"payload\":null,\"payload_raw\":\"{\\\"a\\\":\"}],\"count\":2,"
            "\"next_after_event_id\":8}");

  events::EventsPage empty;
  empty.policy_id = "p1";
  empty.page_size = 3;
  // An after_event_id set to 0 shows as 0, not null: only an unset optional becomes null.
  empty.after_event_id = 0;
  EXPECT_EQ(DumpCompact(BuildEventsPageView(empty)),
            "{\"ok\":false,\"session_id\":null,\"policy_id\":\"p1\",\"page_size\":3,\"after_event_id\":0,"
            "\"events\":[],\"count\":0,\"next_after_event_id\":null}");
}

}  // namespace
}  // namespace vorn_policy::service
