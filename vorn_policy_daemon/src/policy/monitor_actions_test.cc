/*
 * Drives RunMonitorVerify and RunMonitorApply against a fixture-built policy and store. Each test
 * checks the returned result, the stored state, the script log and the recorded events. Each table
 * case inserts a current record for p1 in a chosen state and calls the action through a
 * MonitorActionFn pointer. It then deletes the record so the next case can insert it again. The
 * cases cover state-machine rejections, each script verdict, a record changed by another writer,
 * and scripts refused before they run.
 */
#include "policy/monitor_actions.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "monitor_fixture.h"

namespace vorn_policy::policy {
namespace {

using store::PolicyState;
using testing::MonitorFixture;
namespace fs = std::filesystem;

// SetUp writes policy p1 and loads the resource tree before each test; every test reuses policy_
// but inserts its own current record.
class MonitorActionsTest : public MonitorFixture {
 protected:
  void SetUp() override {
    WritePolicy({"p1", true, std::nullopt});
    auto loaded = resources::LoadResources(root());
    ASSERT_TRUE(loaded.catalog.has_value()) << resources::FormatIssues(loaded);
    // at() throws when the catalog has no p1; the assertion above already ends SetUp when loading
    // produced no catalog.
    policy_ = loaded.catalog->policies.at("p1");
  }

  resources::Policy policy_;
};

TEST_F(MonitorActionsTest, RejectedActionsRecordAnEventAndRunNothing) {
  struct Case {
    PolicyState state;
    MonitorActionFn fn;
    std::string payload;
  };
  // Each payload is the exact stored event text for a monitor rejection: after_state equals
  // before_state. Only monitor_verify adds verify_result not_run, which the declined path sets for
  // verify actions.
  const std::vector<Case> cases = {
      {PolicyState::kMonitorApplyFailed, &RunMonitorVerify,
       "{\"action\":\"monitor_verify\",\"before_state\":\"MONITOR_APPLY_FAILED\",\"after_state\":"
       "\"MONITOR_APPLY_FAILED\",\"acceptance\":\"rejected\",\"outcome\":\"skipped\",\"message\":\"skipped: "
       "rejected by state machine\",\"verify_result\":\"not_run\"}"},
      {PolicyState::kMonitoredCommitted, &RunMonitorApply,
       "{\"action\":\"monitor_apply\",\"before_state\":\"MONITORED_COMMITTED\",\"after_state\":"
       "\"MONITORED_COMMITTED\",\"acceptance\":\"rejected\",\"outcome\":\"skipped\",\"message\":\"skipped: "
       "rejected by state machine\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    InsertPolicy("p1", c.state);
    // Events from earlier iterations stay in the store, so the check is that the count grows by
    // exactly one.
    const std::size_t events_before = Events("p1").size();
    auto r = c.fn(*store_, Current("p1"), policy_, "policy", "p1");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_FALSE(r->succeeded);
    EXPECT_EQ(r->outcome, "skipped");
    EXPECT_EQ(r->acceptance, "rejected");
    // A rejected action never reaches its script, so there is no exit code and the script log
    // stays empty.
    EXPECT_FALSE(r->exit_code.has_value());
    EXPECT_EQ(r->after_state, c.state);
    // The stored record is checked as well as the reported after_state, so a stray write would
    // show here.
    EXPECT_EQ(Current("p1").state, c.state);
    EXPECT_TRUE(LogLines("p1").empty());
    auto events = Events("p1");
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back().payload_json, c.payload);
    EXPECT_EQ(events.back().source_type, "policy");
    EXPECT_EQ(events.back().source_id, "p1");
    // Deleting the record lets the next case insert p1 afresh in its own state.
    ASSERT_TRUE(store_->DeletePolicyCurrent("p1").ok());
  }
}

TEST_F(MonitorActionsTest, VerdictsStoreTheNextStateAndDescribeTheRun) {
  struct Case {
    std::string name;
    PolicyState state;
    MonitorActionFn fn;
    int exit_code;
    PolicyState after;
    bool succeeded;
    std::string outcome;
    std::optional<std::string> verify_result;
    std::string message;
  };
  // Summary of a run with no output. A failed message ends with it after the exit code: exit 2 on
  // verify gives "failed: monitor_verify unknown (exit=2" followed by this tail.
  const std::string summary_tail = " stdout_len=0 stderr_len=0 stdout_truncated=false stderr_truncated=false)";
  // Verify maps exit 0 to pass, 2 to unknown and any other code to fail, and only pass stores the
  // success state. So exit 2 from MONITORED_COMMITTED stores MONITOR_VERIFY_FAILED. Apply succeeds
  // only on exit 0.
  const std::vector<Case> cases = {
      {"verify pass from MONITORED_APPLIED", PolicyState::kMonitoredApplied, &RunMonitorVerify, 0,
       PolicyState::kMonitoredCommitted, true, "ok", "pass", "ok: monitor_verify passed"},
      {"verify pass from MONITORED_COMMITTED", PolicyState::kMonitoredCommitted, &RunMonitorVerify, 0,
       PolicyState::kMonitoredCommitted, true, "ok", "pass", "ok: monitor_verify passed"},
      {"verify unknown", PolicyState::kMonitoredCommitted, &RunMonitorVerify, 2, PolicyState::kMonitorVerifyFailed,
       false, "failed", "unknown", "failed: monitor_verify unknown (exit=2" + summary_tail},
      {"verify fail", PolicyState::kMonitoredApplied, &RunMonitorVerify, 1, PolicyState::kMonitorVerifyFailed,
       false, "failed", "fail", "failed: monitor_verify fail (exit=1" + summary_tail},
      {"apply ok", PolicyState::kMonitorVerifyFailed, &RunMonitorApply, 0, PolicyState::kMonitoredApplied, true,
       "ok", std::nullopt, "ok: monitor_apply succeeded"},
      {"apply fails", PolicyState::kMonitorVerifyFailed, &RunMonitorApply, 3, PolicyState::kMonitorApplyFailed,
       false, "failed", std::nullopt, "failed: monitor_apply failed (exit=3" + summary_tail},
      {"apply retried from MONITOR_APPLY_FAILED", PolicyState::kMonitorApplyFailed, &RunMonitorApply, 0,
       PolicyState::kMonitoredApplied, true, "ok", std::nullopt, "ok: monitor_apply succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool verify = c.fn == &RunMonitorVerify;
    // Which script gets the exit code is chosen by comparing the case's function pointer with
    // RunMonitorVerify.
    SetExitCode("p1", verify ? "verify" : "apply", c.exit_code);
    std::error_code ec;
    // Removing the log first leaves only this case's invocation in LogLines. The error_code
    // overload keeps a missing file from throwing.
    fs::remove(log_path("p1"), ec);
    InsertPolicy("p1", c.state);
    const std::size_t events_before = Events("p1").size();
    auto r = c.fn(*store_, Current("p1"), policy_, "monitor", "monitor");
    ASSERT_TRUE(r.ok()) << r.status().message();
    const MonitorActionResult& res = *r;
    EXPECT_EQ(res.succeeded, c.succeeded);
    EXPECT_EQ(res.action, verify ? "monitor_verify" : "monitor_apply");
    EXPECT_EQ(res.before_state, c.state);
    EXPECT_EQ(res.after_state, c.after);
    EXPECT_EQ(res.acceptance, "accepted");
    EXPECT_EQ(res.outcome, c.outcome);
    EXPECT_EQ(res.verify_result, c.verify_result);
    // Every case here is accepted and runs its script, so exit_code is present and equals the
    // configured code.
    EXPECT_EQ(res.exit_code, std::optional<std::int32_t>(c.exit_code));
    EXPECT_EQ(res.message, c.message);
    EXPECT_EQ(Current("p1").state, c.after);
    // The script got the action's name and the record's desired JSON.
    EXPECT_EQ(LogLines("p1"), std::vector<std::string>{std::string(verify ? "verify" : "apply") + " " + res.action +
                                                        " {\"k\":\"p1\"}"});
    auto events = Events("p1");
    ASSERT_EQ(events.size(), events_before + 1);
    const store::EventRow& e = events.back();
    EXPECT_EQ(e.kind, verify ? "monitor.verify" : "monitor.apply");
    EXPECT_EQ(e.subject_type, "policy");
    EXPECT_EQ(e.subject_id, "p1");
    EXPECT_EQ(e.source_type, "monitor");
    EXPECT_EQ(e.source_id, "monitor");
    // Monitor events belong to no session, so session_id stays empty even though a source is
    // given.
    EXPECT_FALSE(e.session_id.has_value());
    EXPECT_EQ(e.policy_id, std::optional<std::string>("p1"));
    // The expected payload takes its next-state members from DecideTransition itself rather than
    // from the table. The dereferences below rely on an accepted decision naming both next states.
    auto decision = DecideTransition(c.state, verify ? PolicyAction::kMonitorVerify
                                                              : PolicyAction::kMonitorApply);
    // The comparison is on exact text, so member order matters. verify_result follows message only
    // for verify, and the script figures come last.
    std::string expected = "{\"action\":\"" + res.action + "\",\"before_state\":\"" +
                           store::PolicyStateName(c.state) + "\",\"after_state\":\"" +
                           store::PolicyStateName(c.after) + "\",\"acceptance\":\"accepted\",\"outcome\":\"" +
                           c.outcome + "\",\"message\":\"" + c.message + "\"" +
                           (c.verify_result ? ",\"verify_result\":\"" + *c.verify_result + "\"" : "") +
                           ",\"next_state_on_success\":\"" + store::PolicyStateName(*decision.next_state_on_success) +
                           "\",\"next_state_on_failure\":\"" +
                           store::PolicyStateName(*decision.next_state_on_failure) + "\",\"exit_code\":" +
                           std::to_string(c.exit_code) +
                           ",\"stdout_len\":0,\"stderr_len\":0,\"stdout_truncated\":false,\"stderr_truncated\":false}";
    EXPECT_EQ(e.payload_json, expected);
    ASSERT_TRUE(store_->DeletePolicyCurrent("p1").ok());
  }
}

// The record changed (another writer) between the read and the store: the
// compare-and-set leaves it alone and no event is written.
TEST_F(MonitorActionsTest, ChangedRecordIsNotOverwritten) {
  // The stored record has signature sig-new while the caller hands in a copy claiming sig-old, so
  // the step's compare-and-set sees a different record.
  InsertPolicy("p1", PolicyState::kMonitoredCommitted, "sig-new");
  store::PolicyCurrentRow stale = Current("p1");
  stale.desired_signature = "sig-old";
  // monitor_verify records no possible change before its script, so the script still runs, logging
  // one line with exit 1 and verdict fail. Only the final compare-and-set is refused.
  SetExitCode("p1", "verify", 1);
  auto r = RunMonitorVerify(*store_, stale, policy_, "session", "sess_x");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_FALSE(r->succeeded);
  EXPECT_EQ(r->outcome, "skipped");
  EXPECT_EQ(r->message, "skipped: policy state changed while monitor action was running");
  EXPECT_EQ(r->exit_code, std::optional<std::int32_t>(1));
  EXPECT_EQ(r->verify_result, std::optional<std::string>("fail"));
  EXPECT_EQ(r->after_state, PolicyState::kMonitoredCommitted);
  EXPECT_EQ(Current("p1").state, PolicyState::kMonitoredCommitted);
  // The pre-empted path returns without recording anything, so no event exists for p1.
  EXPECT_TRUE(Events("p1").empty());
  EXPECT_EQ(LogLines("p1").size(), 1u);
}

// A script that may not run as root fails the action with its reason before
// anything is stored: no state, no possible-change record, no event.
TEST_F(MonitorActionsTest, RefusedScriptFailsTheActionWithoutStateOrEvent) {
  ::chmod((policy_dir("p1") / "verify.sh").c_str(), 0644);
  ::chmod((policy_dir("p1") / "apply.sh").c_str(), 0644);
  // Each state is one the state machine accepts for that action, so the failure comes from the
  // script check rather than a rejection.
  const std::pair<MonitorActionFn, PolicyState> cases[] = {{&RunMonitorVerify, PolicyState::kMonitoredCommitted},
                                                          {&RunMonitorApply, PolicyState::kMonitorVerifyFailed}};
  for (const auto& [fn, state] : cases) {
    InsertPolicy("p1", state);
    auto r = fn(*store_, Current("p1"), policy_, "monitor", "monitor");
    // A refused script ends the step with an error status, not a skipped or failed result.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), codes::kScriptRefused);
    EXPECT_EQ(r.status().message().rfind("script refused: not executable: ", 0), 0u) << r.status().message();
    // The script check comes before the possible-change record, so even apply leaves the inserted
    // state untouched.
    EXPECT_EQ(Current("p1").state, state);
    EXPECT_TRUE(Events("p1").empty());
    EXPECT_TRUE(LogLines("p1").empty());
    ASSERT_TRUE(store_->DeletePolicyCurrent("p1").ok());
  }
}

}  // namespace
}  // namespace vorn_policy::policy
