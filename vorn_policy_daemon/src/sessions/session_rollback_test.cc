/*
 * Tests RunSessionRollback on the lifecycle fixture. The cases cover a sole owner rolled back in
 * reverse order and a rollback from any status. They also cover a policy kept for another owner, a
 * reconcile down to another owner's goal with a failing script, a refused progress record that
 * stops the walk part-way, and unknown or closed sessions. Each test drives sessions through the
 * fixture, then checks the collected progress records, the recorded script calls, the policy
 * states, the last event and the session row.
 */
#include "sessions/session_rollback.h"

#include <gtest/gtest.h>

#include "lifecycle_fixture.h"

namespace vorn_policy::sessions {
namespace {

using store::PolicyState;
using testing::CollectingEmitter;
using store::SessionStatus;

class SessionRollbackTest : public testing::LifecycleFixture {
 protected:
  // Runs with monitor_running false and a fresh record; every progress record lands in `sink`.
  SessionStageResult Rollback(const std::string& id, CollectingEmitter& sink) {
    SessionStageResult r;
    RunSessionRollback(r, tree_.root(), store_, SessionRollbackOptions{id}, false, sink.Make("rollback"));
    return r;
  }
};

TEST_F(SessionRollbackTest, SoleOwnerIsReconciledToCreatedInReverseOrder) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  tree_.ClearCalls();
  CollectingEmitter sink;
  SessionStageResult r = Rollback(id, sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "rollback finished");
  EXPECT_EQ(r.policies_total, 3);
  EXPECT_EQ(r.succeeded, 3);
  // Each of the three turns emits two records: "rollback running" from BeginPolicyTurn and one
  // outcome record from ReconcileForOthers. That gives six records in total.
  ASSERT_EQ(sink.records.size(), 6u);
  // The rollback walks the execution order backwards, so this order implies the profile runs p1,
  // p2, p3.
  const std::vector<std::string> walk = {"p3", "p2", "p1"};
  for (std::size_t i = 0; i < walk.size(); ++i) {
    EXPECT_EQ(sink.records[2 * i].policy_id, walk[i]);
    EXPECT_EQ(sink.records[2 * i].message, "rollback running");
    EXPECT_EQ(sink.records[2 * i + 1].status, "ok");
    EXPECT_EQ(sink.records[2 * i + 1].message, "ok: policy reconciled to CREATED");
  }
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"p3 rollback", "p2 rollback", "p1 rollback"}));
  EXPECT_EQ(State("p1"), PolicyState::kCreated);
  // owner_count is 1 because this session alone owns p1. The key order follows the EventPayload
  // calls in ReconcileForOthers.
  EXPECT_EQ(LastEvent("p1").payload_json,
            "{\"action\":\"reconcile\",\"before_state\":\"APPLIED\",\"target_stage\":\"CREATED\",\"outcome\":\"ok\","
            "\"message\":\"ok: policy reconciled to CREATED\",\"owner_count\":1}");
  store::SessionRow row = Session(id);
  EXPECT_EQ(row.state, store::SessionState::kOpen);
  EXPECT_EQ(row.stage_goal, SessionStatus::kCreated);
  // The final TouchSession clears the cursor that p1's BeginPolicyTurn left behind.
  EXPECT_FALSE(row.cursor_policy_id.has_value());
}

// Unlike the stages, a rollback has no gate: a session at any status, with
// a policy in any state, can be taken back.
TEST_F(SessionRollbackTest, AllowedFromEveryStatus) {
  const std::string id = NewSession("solo");
  // Each pass sets another stage goal and puts p1 in ROLLBACK_FAILED with a stored backup. It then
  // expects one success and a goal of CREATED, whatever the starting goal was.
  for (int status = 0; status < store::kSessionStatusCount; ++status) {
    SCOPED_TRACE(status);
    store::SessionRow row = Session(id);
    row.stage_goal = static_cast<SessionStatus>(status);
    ASSERT_TRUE(store_.UpdateSession(row).ok());
    SetState("p1", PolicyState::kRollbackFailed);
    ASSERT_TRUE(store_.UpsertBackup("p1", "{}", 1).ok());
    CollectingEmitter sink;
    SessionStageResult r = Rollback(id, sink);
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_EQ(r.succeeded, 1);
    EXPECT_EQ(Session(id).stage_goal, SessionStatus::kCreated);
  }
}

TEST_F(SessionRollbackTest, PolicyKeptForADeeperOrEqualOwner) {
  const std::string mine = NewSession("solo");
  const std::string other = NewSession("solo");
  DriveTo(mine, SessionStatus::kApplied);
  // Both sessions own p1 at APPLIED, so the owner count in the message and the event is 2.
  DriveTo(other, SessionStatus::kApplied);  // p1 is shared at the same stage
  CollectingEmitter sink;
  SessionStageResult r = Rollback(mine, sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.noop, 1);
  EXPECT_EQ(sink.records[1].message,
            "noop: policy kept by another session at the same or deeper stage (owner_count=2)");
  EXPECT_EQ(LastEvent("p1").payload_json,
            "{\"action\":\"owner_keep\",\"before_state\":\"APPLIED\",\"outcome\":\"noop\",\"message\":\"noop: "
            "policy kept by another session at the same or deeper stage (owner_count=2)\",\"owner_count\":2}");
  EXPECT_EQ(State("p1"), PolicyState::kApplied);
  // A kept policy does not stop the session reset: its goal drops to CREATED while p1 stays
  // APPLIED.
  EXPECT_EQ(Session(mine).stage_goal, SessionStatus::kCreated);

  // The other session is now the sole deepest owner; `mine` at CREATED
  // still holds the policy, so it goes back to CREATED.
  CollectingEmitter other_sink;
  r = Rollback(other, other_sink);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(State("p1"), PolicyState::kCreated);
}

TEST_F(SessionRollbackTest, ReconcilesDownToTheOtherOwnersGoalAndCountsFailures) {
  const std::string mine = AppliedPairSharingWithPreCheckedSolo();
  // The fixture sets p2's rollback script to exit with code 4, so its reconcile fails. The failure
  // is booked in the record, not returned, so the walk goes on to p1.
  tree_.SetExit("p2", "rollback", 4);
  CollectingEmitter sink;
  SessionStageResult r = Rollback(mine, sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("p2"));
  EXPECT_EQ(sink.records[1].status, "failed");
  // rfind with position 0 checks for a prefix, because the parenthesised part carries the
  // reconcile's own status message.
  EXPECT_EQ(sink.records[1].message.rfind("failed: policy reconcile failed at rollback (", 0), 0u)
      << sink.records[1].message;
  EXPECT_EQ(sink.records[3].message, "ok: policy reconciled to PRE_CHECKED");
  EXPECT_NE(LastEvent("p1").payload_json.find("\"target_stage\":\"PRE_CHECKED\""), std::string::npos);
  // The session resets to CREATED even though one policy failed.
  EXPECT_EQ(Session(mine).stage_goal, SessionStatus::kCreated);
}

// Records are held until what they report is committed, so a record the
// client refuses may come back while the next policy's reconcile sends it.
// That stops the walk as any refused record does: it is not that policy's
// failure, and the session is not reset as if the walk had ended.
TEST_F(SessionRollbackTest, ARecordRefusedDuringTheNextReconcileStopsTheWalk) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  tree_.ClearCalls();
  CollectingEmitter sink;
  sink.fail_after = 1;  // "p3 running" reaches the client, nothing after it
  SessionStageResult r = Rollback(id, sink);
  // SEND_FAILED reaches RunSessionRollback, which keeps only the failure fields, so no count
  // survives.
  EXPECT_EQ(r.status.code(), "SEND_FAILED");
  // p3's outcome record is refused before p2's script could run, so p3's rollback is the only
  // call.
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"p3 rollback"}));
  EXPECT_EQ(State("p3"), PolicyState::kCreated);
  EXPECT_EQ(State("p2"), PolicyState::kApplied);
  EXPECT_EQ(State("p1"), PolicyState::kApplied);
  EXPECT_NE(LastEvent("p2").kind, "sessions.rollback") << LastEvent("p2").payload_json;
  EXPECT_NE(LastEvent("p1").kind, "sessions.rollback") << LastEvent("p1").payload_json;
  const store::SessionRow row = Session(id);
  // The final TouchSession never ran, so the goal stays APPLIED. The cursor still names p2 from
  // its BeginPolicyTurn.
  EXPECT_EQ(row.stage_goal, SessionStatus::kApplied);
  EXPECT_EQ(row.cursor_policy_id, std::optional<std::string>("p2"));
}

TEST_F(SessionRollbackTest, ClosedAndUnknownSessions) {
  CollectingEmitter sink;
  // An unknown id fails inside ReadSessionRow.
  EXPECT_EQ(Rollback("missing", sink).status.code(), "SESSION_NOT_FOUND");
  const std::string id = NewSession("none");
  store::SessionRow row = Session(id);
  row.state = store::SessionState::kClosed;
  ASSERT_TRUE(store_.UpdateSession(row).ok());
  SessionStageResult r = Rollback(id, sink);
  EXPECT_EQ(r.status.code(), "SESSION_CLOSED");
  EXPECT_EQ(r.status.message(), "session is closed: " + id);
  // An unchanged updated_at shows that the closed session was refused before TouchSession wrote
  // anything.
  EXPECT_EQ(Session(id).updated_at, row.updated_at);
}

}  // namespace
}  // namespace vorn_policy::sessions
