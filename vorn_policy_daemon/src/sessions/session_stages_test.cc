/*
 * Drives the six stage actions of the session header against the lifecycle fixture's store, script
 * tree and collecting emitter, then checks the result counters, the emitted progress records, each
 * policy's state and last event payload, and the session row. Sessions are made from named sets:
 * "solo" holds p1, "pair" holds p1 and p2, "web" holds p1 to p3, and "none" holds no policies.
 * Scripts succeed unless a test sets an exit code for one policy and action. DriveTo and SetState
 * move a session or a policy forward without the action under test, so each test starts from the
 * status it needs.
 */
#include "sessions/session_stages.h"

#include <gtest/gtest.h>

#include "lifecycle_fixture.h"

namespace vorn_policy::sessions {
namespace {

using store::PolicyState;
using testing::CollectingEmitter;
using store::SessionStatus;

// All shared state (tree_, store_, dir_) and helpers such as NewSession, DriveTo, State and
// LastEvent come from LifecycleFixture.
class SessionStagesTest : public testing::LifecycleFixture {};

// Every policy gets exactly "running" and then its outcome, in order.
void ExpectTwoRecordsPerPolicy(const std::vector<testing::SentRecord>& records, const std::vector<std::string>& policies,
                               const std::vector<std::string>& outcomes, const std::string& stage) {
  // ASSERT, not EXPECT, because the loop below indexes records by 2*i+1 and would read past the
  // end if the count were short.
  ASSERT_EQ(records.size(), policies.size() * 2);
  for (std::size_t i = 0; i < policies.size(); ++i) {
    // Only the "running" record's stage is checked; the outcome record's stage is not looked at.
    EXPECT_EQ(records[2 * i].stage, stage);
    EXPECT_EQ(records[2 * i].policy_id, policies[i]);
    EXPECT_EQ(records[2 * i].status, "running");
    EXPECT_EQ(records[2 * i + 1].policy_id, policies[i]);
    EXPECT_EQ(records[2 * i + 1].status, outcomes[i]);
  }
}

// Each block runs one stage with a fresh sink, so record indexes restart at 0 and the "pair" order
// p1 then p2 holds in every block.
TEST_F(SessionStagesTest, HappyPathThroughAllSixStages) {
  const std::string id = NewSession("pair");
  const std::vector<std::string> order = {"p1", "p2"};
  {
    CollectingEmitter sink;
    SessionStageResult r;
    RunSessionPreCheck(r, tree_.root(), store_, id, sink.Make("pre_check"));
    EXPECT_TRUE(r.status.ok());
    EXPECT_EQ(r.status.message(), "pre_check finished");
    EXPECT_EQ(r.policies_total, 2);
    EXPECT_EQ(r.succeeded, 2);
    ExpectTwoRecordsPerPolicy(sink.records, order, {"ok", "ok"}, "pre_check");
    EXPECT_EQ(sink.records[0].message, "pre_check running");
    EXPECT_EQ(sink.records[1].message, "ok: pre_check succeeded");
    EXPECT_EQ(State("p1"), PolicyState::kPreChecked);
    // The payload is matched whole; the lengths are 0 because the default scripts print nothing.
    EXPECT_EQ(LastEvent("p1").payload_json,
              "{\"action\":\"pre_check\",\"before_state\":\"CREATED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
              "\"message\":\"ok: pre_check succeeded\",\"next_state_on_success\":\"PRE_CHECKED\","
              "\"next_state_on_failure\":\"PRE_CHECK_FAILED\",\"exit_code\":0,\"stdout_len\":0,\"stderr_len\":0,"
              "\"stdout_truncated\":false,\"stderr_truncated\":false}");
    store::SessionRow row = Session(id);
    EXPECT_EQ(row.stage_goal, SessionStatus::kPreChecked);
    // A completed walk leaves no cursor behind, unlike the failed walks further down, which leave
    // it on the policy where they stopped.
    EXPECT_FALSE(row.cursor_policy_id.has_value());
  }
  {
    CollectingEmitter sink;
    SessionStageResult r;
    RunSessionBackup(r, tree_.root(), store_, id, sink.Make("backup"));
    EXPECT_EQ(r.status.message(), "backup finished");
    EXPECT_EQ(r.succeeded, 2);
    ExpectTwoRecordsPerPolicy(sink.records, order, {"ok", "ok"}, "backup");
    EXPECT_EQ(sink.records[1].message, "ok: backup succeeded");
    EXPECT_EQ(State("p2"), PolicyState::kBackedUp);
    EXPECT_EQ(store_.GetBackupJson("p2").value(), std::optional<std::string>("{\"policy\":\"p2\"}"));
    // backup_bytes is the length of the stored JSON: {"policy":"p2"} is 1+8+1+4+1 = 15 characters.
    EXPECT_NE(LastEvent("p2").payload_json.find(",\"backup_bytes\":15}"), std::string::npos);
  }
  {
    CollectingEmitter sink;
    SessionStageResult r;
    RunSessionApply(r, tree_.root(), store_, id, sink.Make("apply"));
    EXPECT_EQ(r.status.message(), "apply finished");
    EXPECT_EQ(r.succeeded, 2);
    EXPECT_EQ(sink.records[1].message, "ok: apply succeeded");
    EXPECT_EQ(State("p1"), PolicyState::kApplied);
  }
  {
    CollectingEmitter sink;
    SessionVerifyResult r;
    RunSessionVerify(r, tree_.root(), store_, id, sink.Make("verify"));
    EXPECT_EQ(r.status.message(), "verify finished");
    EXPECT_EQ(r.succeeded, 2);
    // verify_result stays empty when every policy passes; the mixed case below fills it in.
    EXPECT_FALSE(r.verify_result.has_value());
    EXPECT_EQ(sink.records[1].message, "ok: verify passed");
    EXPECT_EQ(State("p1"), PolicyState::kVerified);
    const std::string payload = LastEvent("p1").payload_json;
    // rfind(prefix, 0) == 0 is a starts-with test, so only the head of the verify payload is
    // pinned.
    EXPECT_EQ(payload.rfind("{\"action\":\"verify\",\"before_state\":\"APPLIED\",\"acceptance\":\"accepted\","
                            "\"peek_only\":false,\"verify_result\":\"pass\",\"outcome\":\"ok\"",
                            0),
              0u)
        << payload;
  }
  {
    CollectingEmitter sink;
    SessionCommitResult r;
    RunSessionCommit(r, tree_.root(), store_, id, sink.Make("commit"));
    EXPECT_EQ(r.status.message(), "commit finished");
    EXPECT_EQ(r.succeeded, 2);
    ExpectTwoRecordsPerPolicy(sink.records, order, {"ok", "ok"}, "commit");
    EXPECT_EQ(State("p2"), PolicyState::kCommitted);
    // Commit's payload carries no exit code, stream lengths or failure state, which fits the
    // script call list below, where commit never appears.
    EXPECT_EQ(LastEvent("p1").payload_json,
              "{\"action\":\"commit\",\"before_state\":\"VERIFIED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
              "\"message\":\"ok: commit succeeded\",\"next_state_on_success\":\"COMMITTED\"}");
    store::SessionRow row = Session(id);
    // Commit moves the session's own state to COMMITTED; monitor below keeps that state and only
    // advances stage_goal.
    EXPECT_EQ(row.state, store::SessionState::kCommitted);
    EXPECT_EQ(row.stage_goal, SessionStatus::kCommitted);
  }
  {
    CollectingEmitter sink;
    SessionMonitorResult r;
    RunSessionMonitor(r, tree_.root(), store_, id, true, sink.Make("monitor"));
    EXPECT_EQ(r.status.message(), "monitor attach finished");
    EXPECT_EQ(r.attached, 2);
    ExpectTwoRecordsPerPolicy(sink.records, order, {"ok", "ok"}, "monitor");
    EXPECT_EQ(sink.records[0].message, "monitor attach running");
    EXPECT_EQ(sink.records[1].message, "ok: monitor attached");
    EXPECT_EQ(State("p1"), PolicyState::kMonitoredCommitted);
    EXPECT_EQ(LastEvent("p1").payload_json,
              "{\"action\":\"monitor\",\"before_state\":\"COMMITTED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
              "\"message\":\"ok: monitor attached\",\"next_state_on_success\":\"MONITORED_COMMITTED\","
              "\"next_state_on_failure\":\"COMMITTED\"}");
    store::SessionRow row = Session(id);
    EXPECT_EQ(row.state, store::SessionState::kCommitted);
    EXPECT_EQ(row.stage_goal, SessionStatus::kMonitoredCommitted);
  }
  // Scripts ran only for the first four stages, each in policy order; commit and monitor left no
  // call.
  EXPECT_EQ(tree_.Calls(), (std::vector<std::string>{"p1 pre_check", "p2 pre_check", "p1 backup", "p2 backup",
                                                     "p1 apply", "p2 apply", "p1 verify", "p2 verify"}));
}

// Running backup on a CREATED session must fail at the gate without touching the session
// (updated_at unchanged) or sending any record.
TEST_F(SessionStagesTest, SessionChecksComeBeforeTheGateAndTheGateBeforeAnyWrite) {
  const std::string id = NewSession("pair");
  const std::int64_t updated = Session(id).updated_at;
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionBackup(r, tree_.root(), store_, id, sink.Make("backup"));
  EXPECT_EQ(r.status.code(), "SESSION_STAGE_REJECTED");
  EXPECT_EQ(r.status.message(),
            "cannot run backup when session status is CREATED; expected status is PRE_CHECKED; next action is "
            "pre-check");
  EXPECT_EQ(r.session_id, id);
  EXPECT_EQ(Session(id).updated_at, updated);
  EXPECT_TRUE(sink.records.empty());

  // r is reused, so its status is simply overwritten; the blank id is echoed verbatim, which gives
  // the double space in the message.
  RunSessionPreCheck(r, tree_.root(), store_, " ", sink.Make("pre_check"));
  EXPECT_EQ(r.status.code(), "SESSION_NOT_FOUND");
  EXPECT_EQ(r.status.message(), "session not found:  ");

  // Verify would also fail the gate on a CREATED session, so getting SESSION_CLOSED shows the
  // closed check runs before the gate.
  store::SessionRow row = Session(id);
  row.state = store::SessionState::kClosed;
  ASSERT_TRUE(store_.UpdateSession(row).ok());
  SessionVerifyResult v;
  RunSessionVerify(v, tree_.root(), store_, id, sink.Make("verify"));
  EXPECT_EQ(v.status.code(), "SESSION_CLOSED");
  EXPECT_EQ(v.status.message(), "session is closed: " + id);
}

TEST_F(SessionStagesTest, FailedScriptsAreCountedAndStatusStillAdvances) {
  const std::string id = NewSession("web");
  // Any non-zero pre-check exit counts as a failure; here p1 fails with 2, p3 with 1, and p2
  // succeeds.
  tree_.SetExit("p1", "pre_check", 2);
  tree_.SetExit("p3", "pre_check", 1);
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionPreCheck(r, tree_.root(), store_, id, sink.Make("pre_check"));
  EXPECT_TRUE(r.status.ok());
  // Policy failures leave the stage itself OK: the call's answer code stays "OK".
  EXPECT_EQ(base::AnswerCode(r.status), "OK");
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.failed, 2);
  // failed_policy_id holds the first failure in order, and failed_policy_ids holds all of them.
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("p1"));
  EXPECT_EQ(r.failed_policy_ids, (std::vector<std::string>{"p1", "p3"}));
  EXPECT_EQ(sink.records[1].message,
            "failed: pre_check failed (exit=2 stdout_len=0 stderr_len=0 stdout_truncated=false "
            "stderr_truncated=false)");
  EXPECT_EQ(State("p1"), PolicyState::kPreCheckFailed);
  // stage_goal advances to PRE_CHECKED even though two of three policies failed.
  EXPECT_EQ(Session(id).stage_goal, SessionStatus::kPreChecked);

  // Backup rejects a failed pre-check: skipped, not listed as failed.
  CollectingEmitter backup_sink;
  // The earlier failed_policy_ids {"p1","p3"} are gone afterwards, so the list is rebuilt per
  // call; the two PRE_CHECK_FAILED policies count as skipped, not failed.
  RunSessionBackup(r, tree_.root(), store_, id, backup_sink.Make("backup"));
  EXPECT_EQ(r.skipped, 2);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_TRUE(r.failed_policy_ids.empty());
  EXPECT_EQ(backup_sink.records[1].message, "skipped: rejected by state machine (state=PRE_CHECK_FAILED)");
  // A rejected step records no next-state fields and no script output fields, since no script ran.
  EXPECT_EQ(LastEvent("p1").payload_json,
            "{\"action\":\"backup\",\"before_state\":\"PRE_CHECK_FAILED\",\"acceptance\":\"rejected\","
            "\"outcome\":\"skipped\",\"message\":\"skipped: rejected by state machine (state=PRE_CHECK_FAILED)\"}");
}

TEST_F(SessionStagesTest, RepeatedFailureWritesNoStateButStillReports) {
  const std::string id = NewSession("solo");
  // p1 starts already PRE_CHECK_FAILED, so failing again targets the state it is already in.
  SetState("p1", PolicyState::kPreCheckFailed);
  const std::int64_t updated = store_.GetPolicyCurrent("p1")->value().updated_at;
  tree_.SetExit("p1", "pre_check", 1);
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionPreCheck(r, tree_.root(), store_, id, sink.Make("pre_check"));
  EXPECT_EQ(r.failed, 1);
  // updated_at is unchanged: a failure into the current state does not rewrite the policy row, yet
  // the event and both records still go out.
  EXPECT_EQ(store_.GetPolicyCurrent("p1")->value().updated_at, updated);
  const std::string payload = LastEvent("p1").payload_json;
  EXPECT_NE(payload.find("\"outcome\":\"failed\""), std::string::npos);
  EXPECT_NE(payload.find("\"next_state_on_failure\":\"PRE_CHECK_FAILED\""), std::string::npos);
  EXPECT_EQ(sink.records.size(), 2u);
}

TEST_F(SessionStagesTest, StoreFailureMidWalkKeepsEarlierWorkAndTheCursor) {
  const std::string id = NewSession("web");
  // The temporary trigger aborts any update of p3's row, so the walk ends hard on p3 after p1 and
  // p2 are written.
  ASSERT_TRUE(store::ExecSql(store_, "CREATE TEMP TRIGGER refuse_p3 BEFORE UPDATE ON policies_current "
                                     "WHEN OLD.policy_id = 'p3' BEGIN SELECT RAISE(ABORT, 'write refused'); END;")
                  .ok());
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionPreCheck(r, tree_.root(), store_, id, sink.Make("pre_check"));
  EXPECT_FALSE(r.status.ok());
  EXPECT_NE(r.status.message().find("write refused"), std::string::npos) << r.status.message();
  // The fresh failed result carries none of the counts from p1 and p2, although their states were
  // kept.
  EXPECT_EQ(r.succeeded, 0);
  EXPECT_FALSE(r.failed_policy_id.has_value());
  EXPECT_EQ(State("p1"), PolicyState::kPreChecked);
  EXPECT_EQ(State("p2"), PolicyState::kPreChecked);
  EXPECT_EQ(State("p3"), PolicyState::kCreated);
  // Five records: two each for p1 and p2, plus p3's "running".
  ASSERT_EQ(sink.records.size(), 5u);  // p3 has only its "running" record
  store::SessionRow row = Session(id);
  // stage_goal stays at CREATED and the cursor stays on p3, so the same stage passes the gate
  // again.
  EXPECT_EQ(row.stage_goal, SessionStatus::kCreated);
  EXPECT_EQ(row.cursor_policy_id, std::optional<std::string>("p3"));

  // The same stage can be requested again; the done policies are pre-checked again.
  ASSERT_TRUE(store::ExecSql(store_, "DROP TRIGGER refuse_p3;").ok());
  CollectingEmitter again;
  RunSessionPreCheck(r, tree_.root(), store_, id, again.Make("pre_check"));
  EXPECT_TRUE(r.status.ok());
  // succeeded is 3, so p1 and p2 count again alongside p3.
  EXPECT_EQ(r.succeeded, 3);
}

TEST_F(SessionStagesTest, BackupJudgesTheOutputFile) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kPreChecked);
  // p1 writes no output file, p2 writes an array with spaces, and p3 writes a number that
  // canonical-json rejects as INVALID_NUMBER.
  tree_.SkipBackupOutput("p1");
  tree_.SetBackupOutput("p2", "[ 1, 2 ]");
  tree_.SetBackupOutput("p3", "18446744073709551615");
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionBackup(r, tree_.root(), store_, id, sink.Make("backup"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(r.failed_policy_ids, (std::vector<std::string>{"p1", "p3"}));

  EXPECT_EQ(State("p1"), PolicyState::kBackupFailed);
  // A missing output file fails the step even with exit 0; the message looks like a script
  // failure, and the reason only shows as output_json_error in the payload.
  EXPECT_EQ(sink.records[1].message,
            "failed: backup failed (exit=0 stdout_len=0 stderr_len=0 stdout_truncated=false "
            "stderr_truncated=false)");
  EXPECT_NE(LastEvent("p1").payload_json.find("\"output_json_error\":"), std::string::npos);
  EXPECT_FALSE(store_.GetBackupJson("p1")->has_value());

  // The array is stored in canonical form "[1,2]", which is 5 bytes, not the 8 bytes written.
  EXPECT_EQ(store_.GetBackupJson("p2").value(), std::optional<std::string>("[1,2]"));
  EXPECT_NE(LastEvent("p2").payload_json.find("\"backup_bytes\":5}"), std::string::npos);

  EXPECT_EQ(State("p3"), PolicyState::kBackupFailed);
  // Index 5 is p3's outcome record (2*2+1).
  EXPECT_EQ(sink.records[5].message.rfind("failed: backup output is not canonical-json compatible (INVALID_NUMBER: ", 0),
            0u)
      << sink.records[5].message;
  EXPECT_FALSE(store_.GetBackupJson("p3")->has_value());
  EXPECT_EQ(Session(id).stage_goal, SessionStatus::kBackedUp);
}

TEST_F(SessionStagesTest, BackupNoopNeedsAStoredBackup) {
  // The first session backs p1 and p2 up, so in the second session both are already BACKED_UP and
  // take the accepted_noop path.
  const std::string first = NewSession("pair");
  DriveTo(first, SessionStatus::kBackedUp);
  const std::string second = NewSession("pair");
  DriveTo(second, SessionStatus::kPreChecked);  // both policies are skipped: already BACKED_UP
  // Deleting p2's stored backup makes its noop an internal error that ends the walk.
  ASSERT_TRUE(store_.DeleteBackup("p2").ok());
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionBackup(r, tree_.root(), store_, second, sink.Make("backup"));
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "INTERNAL_ERROR");
  EXPECT_EQ(r.status.message(), "accepted_noop but backup payload is missing: p2");
  // noop is 0 though p1's noop went out: the result is the fresh failed one.
  EXPECT_EQ(r.noop, 0);
  // Three records: p1's "running" and noop, then p2's "running" before the missing payload is
  // found.
  ASSERT_EQ(sink.records.size(), 3u);
  EXPECT_EQ(sink.records[1].message, "noop: accepted_noop (state=BACKED_UP)");
  EXPECT_EQ(sink.records[2].status, "running");
  store::SessionRow row = Session(second);
  EXPECT_EQ(row.stage_goal, SessionStatus::kPreChecked);
  EXPECT_EQ(row.cursor_policy_id, std::optional<std::string>("p2"));
}

TEST_F(SessionStagesTest, VerifyPassUnknownFailAndPeekOnly) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  // Exit 2 makes verify undecided ("unknown") and exit 3 makes it fail; p3 exits 0 and passes.
  tree_.SetExit("p1", "verify", 2);
  tree_.SetExit("p2", "verify", 3);
  CollectingEmitter sink;
  SessionVerifyResult r;
  RunSessionVerify(r, tree_.root(), store_, id, sink.Make("verify"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.unknown, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.succeeded, 1);
  EXPECT_EQ(r.verify_result, std::optional<std::string>("unknown"));
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("p1"));
  EXPECT_EQ(r.failed_policy_ids, (std::vector<std::string>{"p1", "p2"}));
  // The unknown outcome is sent with record status "failed", and both p1 and p2 land in
  // VERIFY_FAILED and in failed_policy_ids.
  EXPECT_EQ(sink.records[1].status, "failed");
  EXPECT_EQ(sink.records[1].message.rfind("unknown: verify could not decide (exit=2 ", 0), 0u);
  EXPECT_EQ(sink.records[3].message.rfind("failed: verify failed (exit=3 ", 0), 0u);
  EXPECT_EQ(State("p1"), PolicyState::kVerifyFailed);
  EXPECT_EQ(State("p2"), PolicyState::kVerifyFailed);
  EXPECT_EQ(Session(id).stage_goal, SessionStatus::kVerified);

  // A policy committed by another session is verified peek-only.
  SetState("p3", PolicyState::kCommitted);
  SetState("p1", PolicyState::kVerified);
  const std::string other = NewSession("web");
  store::SessionRow row = Session(other);
  // The second session's stage_goal is set to APPLIED directly so it passes verify's gate without
  // running earlier stages.
  row.stage_goal = SessionStatus::kApplied;
  ASSERT_TRUE(store_.UpdateSession(row).ok());
  tree_.SetExit("p3", "verify", 1);
  CollectingEmitter peek_sink;
  RunSessionVerify(r, tree_.root(), store_, other, peek_sink.Make("verify"));
  EXPECT_EQ(r.noop, 1);  // p1 VERIFIED
  EXPECT_EQ(r.failed, 2);  // p2 again, p3 peek
  EXPECT_EQ(r.peek, 1);
  // The peek-only verify ran p3's script and failed, but p3 keeps COMMITTED.
  EXPECT_EQ(State("p3"), PolicyState::kCommitted);
  EXPECT_EQ(LastEvent("p1").payload_json,
            "{\"action\":\"verify\",\"before_state\":\"VERIFIED\",\"acceptance\":\"accepted_noop\","
            "\"peek_only\":false,\"verify_result\":\"not_run\",\"outcome\":\"noop\","
            "\"message\":\"noop: accepted_noop (state=VERIFIED)\"}");
  const std::string peek = LastEvent("p3").payload_json;
  EXPECT_NE(peek.find("\"peek_only\":true,\"verify_result\":\"fail\",\"outcome\":\"failed\""), std::string::npos);
  // The peek payload carries no next-state field at all.
  EXPECT_EQ(peek.find("next_state"), std::string::npos);
  tree_.ClearExit("p3", "verify");
}

TEST_F(SessionStagesTest, CommitListsRejectedPoliciesAndCommitsTheSessionAnyway) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  // p2 fails verify on the way to VERIFIED, so commit finds it VERIFY_FAILED.
  tree_.SetExit("p2", "verify", 1);
  DriveTo(id, SessionStatus::kVerified);
  CollectingEmitter sink;
  SessionCommitResult r;
  RunSessionCommit(r, tree_.root(), store_, id, sink.Make("commit"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(base::AnswerCode(r.status), "OK");
  EXPECT_EQ(r.succeeded, 2);
  // Unlike backup's rejections, commit lists the skipped p2 in failed_policy_id(s) while the
  // session still becomes COMMITTED.
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("p2"));
  EXPECT_EQ(r.failed_policy_ids, (std::vector<std::string>{"p2"}));
  EXPECT_EQ(State("p2"), PolicyState::kVerifyFailed);
  EXPECT_EQ(Session(id).state, store::SessionState::kCommitted);
  // 12 calls are 3 policies times the 4 scripted stages; commit adds none.
  EXPECT_EQ(tree_.Calls().size(), 12u);  // no script ran for commit

  RunSessionCommit(r, tree_.root(), store_, id, sink.Make("commit"));
  // The session is now COMMITTED, so a second commit fails at the gate.
  EXPECT_EQ(r.status.code(), "SESSION_STAGE_REJECTED");
}

TEST_F(SessionStagesTest, MonitorAttachChecksTheSchedulerFirstAndTheCapability) {
  CollectingEmitter sink;
  SessionMonitorResult r;
  // The session id does not exist, yet the scheduler check answers first.
  RunSessionMonitor(r, tree_.root(), store_, "no-such-session", false, sink.Make("monitor"));
  EXPECT_EQ(r.status.code(), "MONITOR_SCHEDULER_UNAVAILABLE");
  EXPECT_EQ(r.status.message(), "monitor scheduler is not running");

  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kCommitted);
  // p2 in MONITOR_VERIFY_FAILED is skipped but listed, and p3 is accepted but fails for lacking
  // monitor support, leaving only p1 attached.
  SetState("p2", PolicyState::kMonitorVerifyFailed);
  RunSessionMonitor(r, tree_.root(), store_, id, true, sink.Make("monitor"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.attached, 1);
  EXPECT_EQ(r.skipped, 1);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.failed_policy_id, std::optional<std::string>("p2"));
  EXPECT_EQ(r.failed_policy_ids, (std::vector<std::string>{"p2", "p3"}));
  // Index 5 is p3's outcome record; its state stays COMMITTED, the payload's failure state.
  EXPECT_EQ(sink.records[5].message, "failed: policy does not support monitor");
  EXPECT_EQ(State("p3"), PolicyState::kCommitted);
  EXPECT_EQ(LastEvent("p3").payload_json,
            "{\"action\":\"monitor\",\"before_state\":\"COMMITTED\",\"acceptance\":\"accepted\",\"outcome\":\"failed\","
            "\"message\":\"failed: policy does not support monitor\",\"next_state_on_success\":\"MONITORED_COMMITTED\","
            "\"next_state_on_failure\":\"COMMITTED\"}");
  EXPECT_EQ(Session(id).stage_goal, SessionStatus::kMonitoredCommitted);
}

// While p2's apply script runs, another connection sees what every step
// before it did, p2 itself recorded as possibly changed, and can take the
// write lock at once: nothing is held open across a script.
TEST_F(SessionStagesTest, EachStepIsCommittedBeforeTheNextScriptAndNoneIsOpenDuringIt) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kBackedUp);
  const std::filesystem::path seen = tree_.control() / "seen";
  const std::filesystem::path script = tree_.root() / "policies" / "p2" / "act.sh";
  std::string body = testing::ReadFile(script);
  // Drops the script's first line and places the apply-only probe in front of the rest.
  body.erase(0, body.find('\n') + 1);
  // BEGIN IMMEDIATE needs the write lock, and 2>&1 sends any lock error into the seen file, so a
  // held transaction would break the equality below.
  testing::WriteScript(script, "if [ \"$VORN_ACTION\" = apply ]; then\n"
                               "  sqlite3 -batch '" + (dir_ / "db.sqlite").string() + "' \"BEGIN IMMEDIATE; COMMIT; "
                               "SELECT group_concat(policy_id || ':' || state, ' ') FROM "
                               "(SELECT * FROM policies_current ORDER BY policy_id);\" > '" + seen.string() + "' 2>&1\n"
                               "fi\n" + body);
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionApply(r, tree_.root(), store_, id, sink.Make("apply"));
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  // p3 is still BACKED_UP, and p2 is already recorded as APPLY_FAILED before its script finishes.
  EXPECT_EQ(testing::ReadFile(seen), "p1:APPLIED p2:APPLY_FAILED p3:BACKED_UP\n");
  // Once p2's script succeeds, its provisional APPLY_FAILED is replaced by APPLIED.
  EXPECT_EQ(State("p2"), PolicyState::kApplied);
}

TEST_F(SessionStagesTest, EmptySessionAndRefusedProgress) {
  const std::string empty = NewSession("none");
  CollectingEmitter sink;
  SessionStageResult r;
  RunSessionPreCheck(r, tree_.root(), store_, empty, sink.Make("pre_check"));
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.policies_total, 0);
  EXPECT_TRUE(sink.records.empty());
  // With no policies there are no records, yet the stage still advances.
  EXPECT_EQ(Session(empty).stage_goal, SessionStatus::kPreChecked);

  const std::string id = NewSession("web");
  CollectingEmitter refusing;
  refusing.fail_after = 3;  // p1's two records and p2's "running" go out; p2's outcome is refused
  RunSessionPreCheck(r, tree_.root(), store_, id, refusing.Make("pre_check"));
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "SEND_FAILED");
  EXPECT_EQ(r.succeeded, 0);
  // policies_total is 0 too, as the send failure leaves a fresh failed result.
  EXPECT_EQ(r.policies_total, 0);
  EXPECT_EQ(State("p1"), PolicyState::kPreChecked);  // what was done stays
  EXPECT_EQ(State("p2"), PolicyState::kPreChecked);  // its script ran before the outcome record was refused
  // p2's outcome goes out once it is committed, together with p3's cursor,
  // right before p3's script would start: the refusal ends p3's turn, whose
  // script never ran.
  EXPECT_EQ(State("p3"), PolicyState::kCreated);
  store::SessionRow row = Session(id);
  EXPECT_EQ(row.stage_goal, SessionStatus::kCreated);
  EXPECT_EQ(row.cursor_policy_id, std::optional<std::string>("p3"));
}

}  // namespace
}  // namespace vorn_policy::sessions
