/*
 * Runs RunSessionClose over the lifecycle fixture: sessions are created from named resource sets
 * and driven to a stage, and closes are run with a CollectingEmitter. The checks then read the
 * result counts, the script calls the tree recorded, store rows and the JSON of the close events.
 * In every test that indexes the records, each policy sends a running record followed by its
 * outcome, so index 1 is the first walked policy's outcome and index 3 the second's. The cases
 * cover reverse-order rollback, a blocked close and its resumption, discard, shared owners, a send
 * refused before a reconcile, and an archive that fails halfway.
 */
#include "sessions/session_close.h"

#include <gtest/gtest.h>

#include "lifecycle_fixture.h"

namespace vorn_policy::sessions {
namespace {

using store::PolicyState;
using testing::CollectingEmitter;
using store::SessionStatus;

// Close always passes monitor_running as false and an emitter made from the sink under "close";
// no_rollback selects the discard path.
class SessionCloseTest : public testing::LifecycleFixture {
 protected:
  SessionCloseResult Close(const std::string& id, CollectingEmitter& sink, bool no_rollback = false) {
    SessionCloseResult r;
    RunSessionClose(r, tree_.root(), store_, SessionCloseOptions{id, no_rollback}, false, sink.Make("close"));
    return r;
  }
};

// The "pair" session owns p1 and p2; the walk is the reverse of plan order, so p2's rollback
// script runs before p1's.
TEST_F(SessionCloseTest, SoleOwnedPoliciesAreRolledBackAndArchivedInReverseOrder) {
  const std::string id = NewSession("pair");
  DriveTo(id, SessionStatus::kApplied);
  tree_.ClearCalls();
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "close finished");
  EXPECT_EQ(r.closed, 2);
  EXPECT_EQ(r.rollback_succeeded, 2);
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"p2 rollback", "p1 rollback"}));
  EXPECT_EQ(vorn_policy::testing::ReadFile(tree_.control() / "p1" / "rollback.in"), "{\"policy\":\"p1\"}");
  EXPECT_EQ(sink.records[1].message, "ok: rolled back and closed");
  EXPECT_FALSE(State("p1").has_value());
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policies_archive WHERE end_reason='rollback_succeeded' AND "
                  "related_session_ids='[\"" + id + "\"]'"),
            2);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policy_owners"), 0);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM backups"), 0);
  const std::string payload = LastEvent("p1").payload_json;
  // rfind with position 0 is a prefix test: the payload must start with these fields in this
  // order, and the script run's other fields follow rollback_exit_code.
  EXPECT_EQ(payload.rfind("{\"action\":\"close\",\"before_state\":\"APPLIED\",\"owner_count\":1,\"no_rollback\":false,"
                          "\"outcome\":\"closed\",\"message\":\"ok: rolled back and closed\","
                          "\"end_reason\":\"rollback_succeeded\",\"rollback_exit_code\":0,",
                          0),
            0u)
      << payload;
  store::SessionRow row = Session(id);
  EXPECT_EQ(row.state, store::SessionState::kClosed);
  // Closing changes the state only; the stage goal the session reached is left as it was.
  EXPECT_EQ(row.stage_goal, SessionStatus::kApplied);

  // A second close is refused with the text ReadOpenSession was given, and it touches no policy.
  SessionCloseResult again = Close(id, sink);
  EXPECT_EQ(again.status.code(), "SESSION_CLOSED");
  EXPECT_EQ(again.status.message(), "session is already closed: " + id);
}

// The "web" session owns p1 to p3, walked p3, p2, p1. p3 closes, p2's missing backup fails its
// rollback and blocks, and p1 is never reached, so it stays APPLIED. The session stays open with
// its cursor on p2.
TEST_F(SessionCloseTest, MissingBackupBlocksAndALaterCloseResumes) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  ASSERT_TRUE(store_.DeleteBackup("p2").ok());
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(), "close blocked by policy: p2");
  EXPECT_EQ(r.policies_total, 3);
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.rollback_succeeded, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("p2"));
  EXPECT_EQ(sink.records[3].message, "failed: backup payload is missing");
  EXPECT_EQ(State("p2"), PolicyState::kRollbackFailed);
  EXPECT_EQ(State("p1"), PolicyState::kApplied);
  store::SessionRow row = Session(id);
  EXPECT_EQ(row.state, store::SessionState::kOpen);
  EXPECT_EQ(row.cursor_policy_id, std::optional<std::string>("p2"));

  // With its backup back the blocking policy comes first again and closes.
  ASSERT_TRUE(store_.UpsertBackup("p2", "{\"restored\":true}", 1).ok());
  CollectingEmitter resume;
  r = Close(id, resume);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // p3 was archived by the first close, so the session now owns two policies and the walk starts
  // at p2.
  EXPECT_EQ(r.policies_total, 2);
  EXPECT_EQ(r.closed, 2);
  EXPECT_EQ(resume.records[0].policy_id, "p2");
  // The rollback script reads the restored backup payload as its input.
  EXPECT_EQ(vorn_policy::testing::ReadFile(tree_.control() / "p2" / "rollback.in"), "{\"restored\":true}");
  EXPECT_EQ(Session(id).state, store::SessionState::kClosed);
}

TEST_F(SessionCloseTest, FailedRollbackScriptBlocksWithItsFigures) {
  const std::string id = NewSession("solo");
  DriveTo(id, SessionStatus::kApplied);
  // A rollback exit code of 3 gives verdict kFailed. The event then carries the exit code but no
  // end_reason, because the failure path writes the event with none.
  tree_.SetExit("p1", "rollback", 3);
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink);
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(sink.records[1].message,
            "failed: rollback failed (exit=3 stdout_len=0 stderr_len=0 stdout_truncated=false "
            "stderr_truncated=false)");
  const std::string payload = LastEvent("p1").payload_json;
  EXPECT_NE(payload.find("\"outcome\":\"failed\""), std::string::npos);
  EXPECT_NE(payload.find("\"rollback_exit_code\":3"), std::string::npos);
  EXPECT_EQ(payload.find("end_reason"), std::string::npos);
  EXPECT_EQ(State("p1"), PolicyState::kRollbackFailed);
}

// Only p3 runs a script. p1, still CREATED, takes the not-needed path. p2, in BACKED_UP, is
// counted and archived as rollback_succeeded without a script call.
TEST_F(SessionCloseTest, SoleOwnerCasesWithoutScripts) {
  // p1 still CREATED, p2 BACKED_UP (reset without its script), p3 APPLIED.
  const std::string id = NewSession("web");
  SetState("p2", PolicyState::kBackedUp);
  SetState("p3", PolicyState::kApplied);
  ASSERT_TRUE(store_.UpsertBackup("p3", "{}", 1).ok());
  tree_.ClearCalls();
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.closed, 3);
  EXPECT_EQ(r.rollback_succeeded, 2);
  EXPECT_EQ(r.rollback_not_needed, 1);
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"p3 rollback"}));
  // Index 5 is the third walked policy's outcome, which is p1's.
  EXPECT_EQ(sink.records[5].message, "ok: closed; rollback not needed");
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policies_archive WHERE policy_id='p1' AND end_reason='close_not_needed'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policies_archive WHERE policy_id='p2' AND end_reason='rollback_succeeded'"),
            1);
}

// With no_rollback no step or script runs. The payload has no rollback_exit_code because no run is
// passed, and end_reason is close_no_rollback.
TEST_F(SessionCloseTest, DiscardArchivesWithoutRollback) {
  const std::string id = NewSession("solo");
  DriveTo(id, SessionStatus::kApplied);
  tree_.ClearCalls();
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink, /*no_rollback=*/true);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.closed, 1);
  EXPECT_EQ(r.no_rollback, 1);
  EXPECT_TRUE(tree_.Calls().empty());
  EXPECT_EQ(sink.records[1].message, "ok: closed without rollback");
  base::Result<std::vector<store::EventRow>> events = store_.ListSessionEvents(id, 1, std::nullopt);
  const store::EventRow& event = (*events)[0];
  EXPECT_EQ(event.kind, "sessions.close");
  EXPECT_EQ(event.payload_json,
            "{\"action\":\"close\",\"before_state\":\"APPLIED\",\"owner_count\":1,\"no_rollback\":true,"
            "\"outcome\":\"closed\",\"message\":\"ok: closed without rollback\",\"end_reason\":\"close_no_rollback\"}");
}

// Two sessions own p1, so owner_count is 2 and the closing session releases it. As the only owner
// at APPLIED, the deepest stage, it has the policy reconciled down to the other's BACKED_UP goal,
// which starts with a rollback.
TEST_F(SessionCloseTest, SharedPoliciesAreReleasedOrReconciledToTheOthersGoal) {
  const std::string mine = NewSession("solo");
  const std::string other = NewSession("solo");
  DriveTo(mine, SessionStatus::kApplied);
  DriveTo(other, SessionStatus::kBackedUp);
  tree_.ClearCalls();
  CollectingEmitter sink;
  SessionCloseResult r = Close(mine, sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.released, 1);
  EXPECT_EQ(r.closed, 0);
  EXPECT_EQ(sink.records[1].message, "ok: owner released; policy reconciled to BACKED_UP");
  EXPECT_EQ(State("p1"), PolicyState::kBackedUp);
  ASSERT_FALSE(tree_.Calls().empty());
  EXPECT_EQ(tree_.Calls().front(), "p1 rollback");  // the reconcile's own plan follows
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policy_owners WHERE policy_id='p1'"), 1);
  EXPECT_NE(LastEvent("p1").payload_json.find("\"owner_count\":2,\"no_rollback\":false,\"outcome\":\"released\""),
            std::string::npos);

  // A third session deeper than the second: closing the second only lets go.
  const std::string third = NewSession("solo");
  store::SessionRow third_row = Session(third);
  third_row.stage_goal = SessionStatus::kVerified;
  ASSERT_TRUE(store_.UpdateSession(third_row).ok());
  tree_.ClearCalls();
  CollectingEmitter second_sink;
  r = Close(other, second_sink);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(second_sink.records[1].message, "ok: owner released");
  EXPECT_TRUE(tree_.Calls().empty());
  EXPECT_EQ(State("p1"), PolicyState::kBackedUp);
}

// Records are held until what they report is committed; the record of the
// policy closed before must not first go out from the shared policy's
// reconcile, where a refusal would pass for a failed reconcile and the close
// would go on. It stops the close before this session lets go of the policy.
TEST_F(SessionCloseTest, ARecordRefusedBeforeASharedReconcileStopsTheClose) {
  // p2, owned only by this session, closes first: its rollback runs and its archive commits. The
  // journal flush before releasing the shared p1 then meets the refused send. The close stops
  // before the owner row is deleted, leaving two owners, no close event for p1 and the cursor on
  // p1.
  const std::string mine = AppliedPairSharingWithPreCheckedSolo();
  tree_.ClearCalls();
  CollectingEmitter sink;
  // The sink accepts one record and refuses every later one.
  sink.fail_after = 1;  // "p2 running" reaches the client, nothing after it
  SessionCloseResult r = Close(mine, sink);
  EXPECT_EQ(r.status.code(), "SEND_FAILED");
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"p2 rollback"}));
  EXPECT_FALSE(State("p2").has_value());
  EXPECT_EQ(State("p1"), PolicyState::kApplied);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policy_owners WHERE policy_id='p1'"), 2);
  EXPECT_NE(LastEvent("p1").kind, "sessions.close") << LastEvent("p1").payload_json;
  const store::SessionRow row = Session(mine);
  EXPECT_EQ(row.state, store::SessionState::kOpen);
  EXPECT_EQ(row.cursor_policy_id, std::optional<std::string>("p1"));
}

TEST_F(SessionCloseTest, ArchivingIsAllOrNothing) {
  const std::string id = NewSession("solo");
  // The temporary trigger makes the policies_current delete fail inside WriteArchive, the fourth
  // of its five writes, after the archive row was inserted and the owner and backup rows deleted.
  ASSERT_TRUE(store::ExecSql(store_, "CREATE TEMP TRIGGER keep_current BEFORE DELETE ON policies_current "
                                     "BEGIN SELECT RAISE(ABORT, 'delete refused'); END;")
                  .ok());
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink);
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("delete refused"), std::string::npos) << r.status.message();
  // The archive insert and both deletes done before the refused delete were rolled back with the
  // transaction, so no trace of them is left.
  EXPECT_EQ(r.closed, 0);
  // Nothing of the archive step remains: the policy is fully live.
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policies_archive"), 0);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM policy_owners"), 1);
  EXPECT_EQ(Count("SELECT COUNT(1) FROM events WHERE kind='sessions.close'"), 0);
  EXPECT_EQ(State("p1"), PolicyState::kCreated);
  EXPECT_EQ(Session(id).state, store::SessionState::kOpen);
}

// A session owning no policies closes at once with a total of 0 and sends no records. An unknown
// id is refused as not found. ReverseSessionOwners returns the list in reverse order.
TEST_F(SessionCloseTest, EmptySessionAndReaderlessFailures) {
  const std::string id = NewSession("none");
  CollectingEmitter sink;
  SessionCloseResult r = Close(id, sink);
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.policies_total, 0);
  EXPECT_TRUE(sink.records.empty());
  EXPECT_EQ(Session(id).state, store::SessionState::kClosed);
  EXPECT_EQ(Close("nope", sink).status.code(), "SESSION_NOT_FOUND");
  EXPECT_EQ(ReverseSessionOwners({"a", "b", "c"}),
            (std::vector<std::string>{"c", "b", "a"}));
}

}  // namespace
}  // namespace vorn_policy::sessions
