/*
 * Tests RunPolicyMonitor on the ViewsFixture, whose tree replays given exit codes per script and
 * logs calls, and whose store can be read back and altered with SQL. StepPlans drives every
 * monitor start state through the plan and compares answer code, message, stored state, script
 * calls, progress records, counts and step messages. The other tests check that step events name
 * the policy as source, that a failed check leaves no call, record or event behind, and that a
 * failure partway through clears the answer while the steps already stored remain.
 */
#include "policies/policy_monitor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "views_fixture.h"

namespace vorn_policy::policies {
namespace {

using store::PolicyState;
using testing::CollectingEmitter;

class PolicyMonitorTest : public testing::ViewsFixture {
 protected:
  PolicyMonitorTest() { NewSession("qt"); }

  // The emitter is made for stage "monitor", which StepPlans expects on every record.
  PolicyMonitorResult Monitor(const std::string& id, CollectingEmitter& sink) {
    PolicyMonitorResult r;
    RunPolicyMonitor(r, tree_.root(), store_, id, sink.Make("monitor"));
    return r;
  }

  // The status of each sent record, in the order sent.
  static std::vector<std::string> Statuses(const CollectingEmitter& sink) {
    std::vector<std::string> statuses;
    for (const testing::SentRecord& record : sink.records) statuses.push_back(record.status);
    return statuses;
  }
};

// The step plan from each monitor state, with the verify and apply exit
// codes of the calls in order.
TEST_F(PolicyMonitorTest, StepPlans) {
  // verify_exits and apply_exits are used in call order; for example, {1, 0} makes the first
  // verify exit 1 and the second exit 0. `calls` is the expected list of script calls, also in
  // order.
  struct Case {
    std::string name;
    PolicyState start;
    std::vector<int> verify_exits;
    std::vector<int> apply_exits;
    std::vector<std::string> calls;
    std::vector<std::string> progress;
    std::string code;
    PolicyState end;
    std::vector<std::int64_t> counts;  // total, succeeded, failed, skipped
  };
  const std::vector<Case> cases = {
      {"verify passes", PolicyState::kMonitoredCommitted, {0}, {}, {"q1 monitor_verify"}, {"running", "ok"}, "OK",
       PolicyState::kMonitoredCommitted, {1, 1, 0, 0}},
      {"verify fails, repair works, verify passes",
       PolicyState::kMonitoredCommitted,
       {1, 0},
       {0},
       {"q1 monitor_verify", "q1 monitor_apply", "q1 monitor_verify"},
       {"running", "failed", "running", "ok", "running", "ok"},
       "OK",
       PolicyState::kMonitoredCommitted,
       {3, 2, 1, 0}},
      {"verify fails and the repair fails",
       PolicyState::kMonitoredCommitted,
       {1},
       {1},
       {"q1 monitor_verify", "q1 monitor_apply"},
       {"running", "failed", "running", "failed"},
       "MONITOR_APPLY_FAILED",
       PolicyState::kMonitorApplyFailed,
       {2, 0, 2, 0}},
      // A verify that fails after a repair is not repaired again.
      {"verify fails again after the repair",
       PolicyState::kMonitoredCommitted,
       {1, 1},
       {0},
       {"q1 monitor_verify", "q1 monitor_apply", "q1 monitor_verify"},
       {"running", "failed", "running", "ok", "running", "failed"},
       "MONITOR_VERIFY_FAILED",
       PolicyState::kMonitorVerifyFailed,
       {3, 1, 2, 0}},
      // 2 cannot decide, which the monitor treats as a failure.
      {"undecided verify is repaired",
       PolicyState::kMonitoredCommitted,
       {2, 0},
       {0},
       {"q1 monitor_verify", "q1 monitor_apply", "q1 monitor_verify"},
       {"running", "failed", "running", "ok", "running", "ok"},
       "OK",
       PolicyState::kMonitoredCommitted,
       {3, 2, 1, 0}},
      {"failed verify at the start: repair first",
       PolicyState::kMonitorVerifyFailed,
       {0},
       {0},
       {"q1 monitor_apply", "q1 monitor_verify"},
       {"running", "ok", "running", "ok"},
       "OK",
       PolicyState::kMonitoredCommitted,
       {2, 2, 0, 0}},
      {"failed repair at the start fails again",
       PolicyState::kMonitorApplyFailed,
       {},
       {1},
       {"q1 monitor_apply"},
       {"running", "failed"},
       "MONITOR_APPLY_FAILED",
       PolicyState::kMonitorApplyFailed,
       {1, 0, 1, 0}},
      {"applied by a repair: verify only", PolicyState::kMonitoredApplied, {0}, {}, {"q1 monitor_verify"},
       {"running", "ok"}, "OK", PolicyState::kMonitoredCommitted, {1, 1, 0, 0}},
  };
  // All cases share q1, so each iteration sets its state, exit sequences and call log again before
  // running.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState("q1", c.start);
    tree_.SetExitSequence("q1", "monitor_verify", c.verify_exits);
    tree_.SetExitSequence("q1", "monitor_apply", c.apply_exits);
    tree_.ClearCalls();
    CollectingEmitter sink;
    PolicyMonitorResult r = Monitor("q1", sink);

    // AnswerCode gives "OK" for a success; otherwise it is the code, such as a failed state's
    // name.
    EXPECT_EQ(base::AnswerCode(r.status), c.code);
    const std::string start = store::PolicyStateName(c.start), end = store::PolicyStateName(c.end);
    // The message names both the start and the end state, whether or not the code is OK.
    EXPECT_EQ(r.status.message(), "policy monitor: q1 " + start + " -> " + end);
    EXPECT_EQ(r.initial_state, std::optional<std::string>(start));
    EXPECT_EQ(r.final_state, std::optional<std::string>(end));
    EXPECT_EQ(State("q1"), c.end);
    EXPECT_EQ(tree_.Calls(), c.calls);
    EXPECT_EQ(Statuses(sink), c.progress);
    for (const testing::SentRecord& record : sink.records) {
      EXPECT_EQ(record.stage, "monitor");
      EXPECT_EQ(record.policy_id, "q1");
    }
    EXPECT_EQ((std::vector<std::int64_t>{r.steps_total, r.succeeded, r.failed, r.skipped}), c.counts);
    // ASSERT is used here because the loop below indexes sink.records by step count.
    ASSERT_EQ(r.steps.size(), c.calls.size());
    // Each step sends two records, so record 2i opens step i and record 2i+1 closes it; for
    // example, the third step (i = 2) owns records 4 and 5.
    for (std::size_t i = 0; i < r.steps.size(); ++i) {
      EXPECT_EQ("q1 " + r.steps[i].action, c.calls[i]);
      // Each step's closing record carries the step's own message.
      EXPECT_EQ(sink.records[2 * i].message, "monitor step running");
      EXPECT_EQ(sink.records[2 * i + 1].message, r.steps[i].message);
    }
  }
}

TEST_F(PolicyMonitorTest, StepsAreRecordedWithThePolicyAsSource) {
  SetState("q1", PolicyState::kMonitoredCommitted);
  // Exits 1 then 0 produce the three-step plan: a failing verify, the repair, and a passing
  // verify.
  tree_.SetExitSequence("q1", "monitor_verify", {1, 0});
  CollectingEmitter sink;
  PolicyMonitorResult r = Monitor("q1", sink);
  ASSERT_TRUE(r.status.ok());
  std::vector<store::EventRow> events = Events("q1");
  std::vector<std::string> kinds;
  for (const store::EventRow& event : events) {
    // rfind with position 0 only matches at the start, so this keeps only events whose kind begins
    // with "monitor.".
    if (event.kind.rfind("monitor.", 0) != 0) continue;
    kinds.push_back(event.kind);
    EXPECT_EQ(event.source_type, "policy");
    EXPECT_EQ(event.source_id, "q1");
    // An on-demand step carries no session id.
    EXPECT_EQ(event.session_id, std::nullopt);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"monitor.verify", "monitor.apply", "monitor.verify"}));
}

// Nothing runs, is sent or is written unless every check passes.
TEST_F(PolicyMonitorTest, ChecksBeforeAnything) {
  struct Case {
    std::string name;
    std::string policy_id;
    PolicyState state;
    bool broken_tree;
    std::string code;
    std::string message;
  };
  // The cases follow the order of the checks, so each one passes every earlier check and fails
  // exactly one.
  const std::vector<Case> cases = {
      {"broken tree", "q1", PolicyState::kMonitoredCommitted, true, "RESOURCE_CHECK_FAILED", ""},
      {"not in the tree", "zz", PolicyState::kMonitoredCommitted, false, "POLICY_RESOURCE_NOT_FOUND",
       "policy resource not found: zz"},
      // p3 cannot be monitored, and no session bound it: the capability
      // is looked at before the store.
      {"not monitor-capable", "p3", PolicyState::kMonitoredCommitted, false, "POLICY_MONITOR_UNSUPPORTED",
       "policy does not support monitor: p3"},
      {"no live record", "q2", PolicyState::kMonitoredCommitted, false, "POLICY_NOT_FOUND",
       "policy live record not found: q2"},
      {"committed, monitor never attached", "q1", PolicyState::kCommitted, false, "POLICY_NOT_IN_MONITOR_STATE",
       "policy is not in monitor state: COMMITTED"},
      {"verified", "q1", PolicyState::kVerified, false, "POLICY_NOT_IN_MONITOR_STATE",
       "policy is not in monitor state: VERIFIED"},
  };
  // q2 is left in the resource tree but has no stored row, so it passes the earlier checks and
  // stops at the record lookup.
  Exec("DELETE FROM policies_current WHERE policy_id = 'q2';");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetState("q1", c.state);
    // broken.toml is removed at the start of every case, and BreakTree runs only for the
    // broken-tree case.
    std::filesystem::remove(tree_.root() / "targets" / "broken.toml");
    if (c.broken_tree) BreakTree();
    tree_.ClearCalls();
    // The event count is taken before the run, so an unchanged count after it shows that nothing
    // was written.
    const std::size_t events = Events("q1").size();
    CollectingEmitter sink;
    PolicyMonitorResult r = Monitor(c.policy_id, sink);
    EXPECT_EQ(r.status.code(), c.code);
    // The broken-tree case gives no message, so only its code is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(r.status.message(), c.message);
    }
    EXPECT_EQ(r.policy_id, c.policy_id);
    EXPECT_FALSE(r.initial_state.has_value());
    EXPECT_FALSE(r.final_state.has_value());
    EXPECT_TRUE(r.steps.empty());
    EXPECT_TRUE(sink.records.empty());
    EXPECT_TRUE(tree_.Calls().empty());
    EXPECT_EQ(Events("q1").size(), events);
  }
}

// A failure in the middle drops the run from the answer; what the steps
// before it stored stays.
TEST_F(PolicyMonitorTest, FailureMidRunKeepsEarlierStepsStored) {
  struct Case {
    std::string name;
    // fail_after 0 refuses the very first "running" record. A value of 1 accepts that record and
    // refuses the verify's closing record.
    long fail_after;  // progress records accepted before sends fail; -1 never
    bool refuse_apply_event;
    std::string code;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"repair's event refused", -1, true, "SQLITE_STEP_FAILED", {"q1 monitor_verify", "q1 monitor_apply"}},
      {"first record refused", 0, false, "SEND_FAILED", {}},
      {"closing record of the verify refused", 1, false, "SEND_FAILED", {"q1 monitor_verify"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The trigger is dropped before each case, so only the case that asks for it creates it again.
    Exec("DROP TRIGGER IF EXISTS refuse_apply;");
    if (c.refuse_apply_event) {
      // The trigger aborts the insert of any monitor.apply event. The apply script has already
      // run, so the store write fails with SQLITE_STEP_FAILED after both calls.
      Exec("CREATE TRIGGER refuse_apply BEFORE INSERT ON events WHEN NEW.kind = 'monitor.apply' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }
    SetState("q1", PolicyState::kMonitoredCommitted);
    // The first verify fails, so a repair follows whenever the run gets that far.
    tree_.SetExitSequence("q1", "monitor_verify", {1, 0});
    tree_.ClearCalls();
    CollectingEmitter sink;
    sink.fail_after = c.fail_after;
    PolicyMonitorResult r = Monitor("q1", sink);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_FALSE(r.initial_state.has_value());
    EXPECT_FALSE(r.final_state.has_value());
    // Although one or two steps ran, the answer keeps no steps and, as checked below, zero counts.
    EXPECT_TRUE(r.steps.empty());
    EXPECT_EQ((std::vector<std::int64_t>{r.steps_total, r.succeeded, r.failed, r.skipped}),
              (std::vector<std::int64_t>{0, 0, 0, 0}));
    EXPECT_EQ(tree_.Calls(), c.calls);
    // Only the first case sets no send failure. In the others, no records were sent at all when
    // calls is empty.
    if (!c.calls.empty()) {
      // The failed verify was stored and recorded before the run broke off.
      EXPECT_NE(State("q1"), PolicyState::kMonitoredCommitted);
      EXPECT_FALSE(EventsOfKind("q1", "monitor.verify").empty());
    }
  }
}

}  // namespace
}  // namespace vorn_policy::policies
