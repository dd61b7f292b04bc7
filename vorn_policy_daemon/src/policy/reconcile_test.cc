/*
 * Runs reconciles, single steps and parameter-import replays against a real store in a per-test
 * directory, with small shell scripts that log each run. The fixture inserts the policy record at
 * a chosen state and runs the code. It then reads back the stored state, backup, events, progress
 * records and script log. Reconciles act in the name of session "sess_1". ImportReplayTest reuses
 * the fixture but builds requests in the policy's own name. TMPDIR is pointed into the test
 * directory in SetUp and restored in TearDown, which also checks that no run directory is left
 * behind.
 */
#include "policy/reconcile.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "test_support.h"

namespace vorn_policy::policy {
namespace {

using store::SessionStatus;

// One progress callback record without its policy id, which the fixture's callback checks
// separately; the defaulted == lets whole sequences be compared.
struct Progress {
  std::string stage;
  std::string status;
  std::string message;
  bool operator==(const Progress&) const = default;
};

// Lets gtest print records when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Progress& p) {
  return os << "{" << p.stage << ", " << p.status << ", " << p.message << "}";
}

class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Run directories go to a private temporary directory of this test.
    const char* old = std::getenv("TMPDIR");
    // Kept so TearDown can restore the variable, or unset it when it was not set before.
    if (old != nullptr) old_tmpdir_ = old;
    std::filesystem::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);

    // A fresh database file per test; a failing ASSERT here only leaves SetUp, and gtest then does
    // not run the test body.
    auto opened = store::Store::Open((dir_ / "state.db").string());
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(*opened);
    // Durability is not under test; skipping the syncs keeps the cases quick.
    ASSERT_TRUE(store::ExecSql(store_, "PRAGMA synchronous=OFF;").ok());
    ASSERT_TRUE(store_.InitSchema().ok());

    policy_.policy_id = "p1";
    policy_.policy_dir = dir_ / "res" / "policies" / "p1";
    policy_.resources_root = dir_ / "res";
    // Enabled so the monitor actions are allowed; the capability tests turn it off.
    policy_.capability_monitor = true;
    // Relative script names, resolved under policy_dir by ScriptPathFor, as ScriptPaths checks.
    policy_.scripts.pre_check = "pre_check.sh";
    policy_.scripts.backup = "backup.sh";
    policy_.scripts.apply = "apply.sh";
    policy_.scripts.verify = "verify.sh";
    policy_.scripts.rollback = "rollback.sh";
    for (const char* name : {"pre_check", "apply", "verify", "rollback"}) SetScript(name, "exit 0\n");
    // Writes JSON with spaces and keys out of order to the path the runner gives. The stored
    // backup must come out as {"a":"x","b":[1,2]}, which is 19 bytes and is the backup_bytes the
    // events report.
    SetScript("backup", "printf '{\"b\":[1, 2],\"a\":\"x\"}' > \"$VORN_BACKUP_OUT_PATH\"\n");

    // Records every callback in order and accepts it; tests that need a refusal or a side effect
    // pass their own callback instead.
    progress_cb_ = [this](std::string_view stage, std::string_view policy_id, std::string_view status,
                          std::string_view message) {
      EXPECT_EQ(policy_id, "p1");
      progress_.push_back({std::string(stage), std::string(status), std::string(message)});
      return base::OkStatus();
    };
  }

  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // Nothing of any run may be left behind.
    const auto runs = dir_ / "tmp" / "vorn_policy_daemon-runs";
    // The runs directory exists only once a script has run, so it may be absent; if present, every
    // run must have removed its own files.
    if (std::filesystem::exists(runs)) {
      EXPECT_TRUE(std::filesystem::is_empty(runs));
    }
  }

  // Every script first logs its action and the desired JSON it was given.
  void SetScript(const std::string& action, const std::string& body) {
    // The log line holds VORN_ACTION and the desired JSON file's content, so a line like pre_check
    // {"k":1} shows both which action ran and that the stored desired JSON was passed. For monitor
    // actions it is the monitor action's name, even though the lifecycle script runs.
    testing::WriteScript(policy_.policy_dir / (action + ".sh"),
                         "echo \"$VORN_ACTION $(cat \"$VORN_DESIRED_JSON_PATH\")\" >> '" + (dir_ / "log").string() +
                             "'\n" + body);
  }

  // Every line comes from echo and ends in a newline, so each becomes one entry; no log file means
  // no script ran.
  std::vector<std::string> ScriptLog() {
    std::vector<std::string> lines;
    const std::string text = std::filesystem::exists(dir_ / "log") ? testing::ReadFile(dir_ / "log") : "";
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The record every test starts from: desired JSON {"k":1}, which the scripts log, and the state
  // under test.
  void Insert(store::PolicyState state) {
    store::PolicyCurrentRow row;
    row.policy_id = "p1";
    row.desired_signature = std::string(64, 'a');
    row.desired_canonical_json = "{\"k\":1}";
    row.state = state;
    row.created_at = 1;
    row.updated_at = 1;
    ASSERT_TRUE(store_.InsertPolicyCurrent(row).ok());
  }

  store::PolicyState State() {
    auto row = store_.GetPolicyCurrent("p1");
    EXPECT_TRUE(row.ok() && row->has_value());
    return (*row)->state;
  }

  // nullopt when no backup is stored; tests use it to see whether a rollback deleted or kept the
  // backup.
  std::optional<std::string> Backup() { return store_.GetBackupJson("p1").value(); }

  // Events oldest first.
  std::vector<store::EventRow> Events() {
    auto events = store_.ListPolicyEvents("p1", -1, std::nullopt);
    EXPECT_TRUE(events.ok()) << events.status().message();
    return std::vector<store::EventRow>(events->rbegin(), events->rend());
  }

  std::vector<std::string> EventKinds() {
    std::vector<std::string> kinds;
    for (const auto& e : Events()) kinds.push_back(e.kind);
    return kinds;
  }

  ReconcileStepResult Reconcile(SessionStatus goal, bool monitor_running = true) {
    // Every fixture reconcile acts for session sess_1 under the label sessions.rollback, with the
    // default kReconcile caller.
    return ReconcilePolicy({policy_, store_, goal, monitor_running, progress_cb_, "sess_1", "sessions.rollback"});
  }

  testing::TempDir dir_;
  std::optional<std::string> old_tmpdir_;
  store::Store store_;
  resources::Policy policy_;
  std::vector<Progress> progress_;
  StageProgressCallback progress_cb_;
};

// APPLIED ranks 3 and goal APPLIED is 3, so the plan is empty. The success message names the goal,
// but actions, action and policy_id stay empty and nothing is run, sent or recorded.
TEST_F(ReconcileTest, AlreadyAtGoalDoesNothing) {
  Insert(store::PolicyState::kApplied);
  const ReconcileStepResult r = Reconcile(SessionStatus::kApplied);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(base::AnswerCode(r.status), "OK");
  EXPECT_EQ(r.status.message(), "policy reconciled to APPLIED");
  EXPECT_TRUE(r.actions.empty());
  EXPECT_TRUE(r.action.empty());
  EXPECT_TRUE(r.policy_id.empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(ScriptLog().empty());
}

TEST_F(ReconcileTest, ForwardFromCreatedRunsEveryStage) {
  Insert(store::PolicyState::kCreated);
  const ReconcileStepResult r = Reconcile(SessionStatus::kCommitted);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "policy reconciled to COMMITTED");
  EXPECT_EQ(r.actions, (std::vector<std::string>{"pre_check", "backup", "apply", "verify", "commit"}));
  EXPECT_EQ(State(), store::PolicyState::kCommitted);
  EXPECT_EQ(Backup(), "{\"a\":\"x\",\"b\":[1,2]}");
  EXPECT_EQ(ScriptLog(), (std::vector<std::string>{"pre_check {\"k\":1}", "backup {\"k\":1}", "apply {\"k\":1}",
                                                   "verify {\"k\":1}"}));
  // commit has no script, so it gets only the closing record and no running record; each scripted
  // stage gets running, then ok.
  const std::vector<Progress> expected = {
      {"pre_check", "running", "pre_check running"}, {"pre_check", "ok", "ok: pre_check succeeded"},
      {"backup", "running", "backup running"},       {"backup", "ok", "ok: backup succeeded"},
      {"apply", "running", "apply running"},         {"apply", "ok", "ok: apply succeeded"},
      {"verify", "running", "verify running"},       {"verify", "ok", "ok: verify succeeded"},
      {"commit", "ok", "ok: commit succeeded"},
  };
  EXPECT_EQ(progress_, expected);

  const auto events = Events();
  ASSERT_EQ(events.size(), 5u);
  // Reconcile events are named policies.reconcile.<action>, one per step.
  EXPECT_EQ(EventKinds(), (std::vector<std::string>{"policies.reconcile.pre_check", "policies.reconcile.backup",
                                                    "policies.reconcile.apply", "policies.reconcile.verify",
                                                    "policies.reconcile.commit"}));
  const store::EventRow& backup = events[1];
  EXPECT_EQ(backup.subject_type, "policy");
  EXPECT_EQ(backup.subject_id, "p1");
  EXPECT_EQ(backup.source_type, "session");
  EXPECT_EQ(backup.source_id, "sess_1");
  EXPECT_EQ(backup.session_id, "sess_1");
  EXPECT_EQ(backup.policy_id, "p1");
  // before_state is the state when the step began, target_stage is the reconcile goal and
  // source_action is the request's label. The script keys follow the state keys, and backup_bytes
  // is the 19-byte canonical backup.
  EXPECT_EQ(backup.payload_json,
            "{\"source_action\":\"sessions.rollback\",\"action\":\"backup\",\"target_stage\":\"COMMITTED\","
            "\"before_state\":\"PRE_CHECKED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
            "\"message\":\"ok: backup succeeded\",\"next_state_on_success\":\"BACKED_UP\","
            "\"next_state_on_failure\":\"BACKUP_FAILED\",\"exit_code\":0,\"stdout_len\":0,\"stderr_len\":0,"
            "\"stdout_truncated\":false,\"stderr_truncated\":false,\"backup_bytes\":19}");
  // A state-only step records no script keys.
  EXPECT_EQ(events[4].payload_json,
            "{\"source_action\":\"sessions.rollback\",\"action\":\"commit\",\"target_stage\":\"COMMITTED\","
            "\"before_state\":\"VERIFIED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
            "\"message\":\"ok: commit succeeded\",\"next_state_on_success\":\"COMMITTED\","
            "\"next_state_on_failure\":\"COMMITTED\"}");
}

// BACKED_UP (rank 2) beyond goal PRE_CHECKED (1) plans rollback, pre_check. Before apply, rollback
// runs no script: it resets to CREATED and drops the stored backup, so only pre_check's script
// runs.
TEST_F(ReconcileTest, BeyondGoalRollsBackWithoutScriptBeforeApply) {
  Insert(store::PolicyState::kBackedUp);
  ASSERT_TRUE(store_.UpsertBackup("p1", "{\"old\":true}", 5).ok());
  const ReconcileStepResult r = Reconcile(SessionStatus::kPreChecked);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.actions, (std::vector<std::string>{"rollback", "pre_check"}));
  EXPECT_EQ(State(), store::PolicyState::kPreChecked);
  EXPECT_FALSE(Backup().has_value());
  EXPECT_EQ(ScriptLog(), (std::vector<std::string>{"pre_check {\"k\":1}"}));
  ASSERT_GE(progress_.size(), 1u);
  // A rollback without script sends only its closing record.
  EXPECT_EQ(progress_[0], (Progress{"rollback", "ok", "ok: rollback reset to CREATED"}));
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload_json,
            "{\"source_action\":\"sessions.rollback\",\"action\":\"rollback\",\"target_stage\":\"PRE_CHECKED\","
            "\"before_state\":\"BACKED_UP\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
            "\"message\":\"ok: rollback reset to CREATED\",\"next_state_on_success\":\"CREATED\","
            "\"next_state_on_failure\":\"ROLLBACK_FAILED\"}");
}

TEST_F(ReconcileTest, RollbackScriptGetsTheStoredBackup) {
  // Copies the file the runner hands over as VORN_BACKUP_JSON_PATH, to show it holds the stored
  // backup.
  SetScript("rollback", "cp \"$VORN_BACKUP_JSON_PATH\" '" + (dir_ / "restored").string() + "'\n");
  Insert(store::PolicyState::kVerified);
  ASSERT_TRUE(store_.UpsertBackup("p1", "{\"old\":true}", 5).ok());
  // VERIFIED beyond goal CREATED: the plan is a lone rollback, and this time the script runs.
  const ReconcileStepResult r = Reconcile(SessionStatus::kCreated);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.actions, std::vector<std::string>{"rollback"});
  EXPECT_EQ(State(), store::PolicyState::kCreated);
  // A successful rollback deletes the backup.
  EXPECT_FALSE(Backup().has_value());
  EXPECT_EQ(testing::ReadFile(dir_ / "restored"), "{\"old\":true}");
  EXPECT_EQ(progress_, (std::vector<Progress>{{"rollback", "running", "rollback running"},
                                              {"rollback", "ok", "ok: rollback succeeded"}}));
  EXPECT_EQ(EventKinds(), std::vector<std::string>{"policies.reconcile.rollback"});
}

// COMMITTED beyond goal APPLIED plans rollback, pre_check, backup, apply. The failing rollback
// ends the reconcile, so actions lists only the started rollback. stderr "oops\n" is 5 bytes,
// hence stderr_len=5.
TEST_F(ReconcileTest, FailedRollbackKeepsTheBackup) {
  SetScript("rollback", "echo oops >&2\nexit 4\n");
  Insert(store::PolicyState::kCommitted);
  ASSERT_TRUE(store_.UpsertBackup("p1", "{\"old\":true}", 5).ok());
  const ReconcileStepResult r = Reconcile(SessionStatus::kApplied);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(),
            "failed: rollback failed (exit=4 stdout_len=0 stderr_len=5 stdout_truncated=false "
            "stderr_truncated=false)");
  EXPECT_EQ(r.action, "rollback");
  EXPECT_EQ(r.policy_id, "p1");
  EXPECT_EQ(r.actions, std::vector<std::string>{"rollback"});
  EXPECT_EQ(State(), store::PolicyState::kRollbackFailed);
  // A failed rollback leaves the backup in place.
  EXPECT_EQ(Backup(), "{\"old\":true}");
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[1], (Progress{"rollback", "failed", r.status.message()}));
}

// APPLIED beyond goal BACKED_UP needs a rollback, but no backup was stored. The step fails before
// any script and moves to ROLLBACK_FAILED with an event, yet sends no progress record at all,
// neither running nor closing.
TEST_F(ReconcileTest, RollbackAfterApplyWithoutBackupFails) {
  Insert(store::PolicyState::kApplied);
  const ReconcileStepResult r = Reconcile(SessionStatus::kBackedUp);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(), "failed: backup payload is missing");
  EXPECT_EQ(r.action, "rollback");
  EXPECT_EQ(State(), store::PolicyState::kRollbackFailed);
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(ScriptLog().empty());
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload_json,
            "{\"source_action\":\"sessions.rollback\",\"action\":\"rollback\",\"target_stage\":\"BACKED_UP\","
            "\"before_state\":\"APPLIED\",\"acceptance\":\"accepted\",\"outcome\":\"failed\","
            "\"message\":\"failed: backup payload is missing\",\"next_state_on_success\":\"CREATED\","
            "\"next_state_on_failure\":\"ROLLBACK_FAILED\"}");
}

// Exit 0 is not enough: without the output file the backup step fails and stores nothing, and its
// event carries output_json_error instead of backup_bytes.
TEST_F(ReconcileTest, BackupWithoutOutputFileFails) {
  SetScript("backup", "exit 0\n");
  Insert(store::PolicyState::kPreChecked);
  const ReconcileStepResult r = Reconcile(SessionStatus::kApplied);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(),
            "failed: backup failed (exit=0 stdout_len=0 stderr_len=0 stdout_truncated=false "
            "stderr_truncated=false)");
  EXPECT_EQ(r.action, "backup");
  EXPECT_EQ(r.actions, std::vector<std::string>{"backup"});
  EXPECT_EQ(State(), store::PolicyState::kBackupFailed);
  EXPECT_FALSE(Backup().has_value());
  EXPECT_EQ(progress_, (std::vector<Progress>{{"backup", "running", "backup running"},
                                              {"backup", "failed", r.status.message()}}));
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  auto payload = base::ParseJsonStrict(events[0].payload_json);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ((*payload)["output_json_error"], "missing output json file");
  EXPECT_EQ((*payload)["outcome"], "failed");
  EXPECT_FALSE(payload->contains("backup_bytes"));
}

TEST_F(ReconcileTest, BackupThatCannotBeCanonicalFails) {
  // 18446744073709551615 is the largest uint64 and lies beyond int64, which the canonical form
  // refuses even though the script exited 0.
  SetScript("backup", "printf '{\"n\":18446744073709551615}' > \"$VORN_BACKUP_OUT_PATH\"\n");
  Insert(store::PolicyState::kPreChecked);
  const ReconcileStepResult r = Reconcile(SessionStatus::kBackedUp);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(),
            "failed: backup output is not canonical-json compatible (INVALID_NUMBER: uint64 out of int64 range)");
  EXPECT_EQ(State(), store::PolicyState::kBackupFailed);
  EXPECT_FALSE(Backup().has_value());
  // Only the "running" record: the failure is reported by the result.
  EXPECT_EQ(progress_, (std::vector<Progress>{{"backup", "running", "backup running"}}));
  // The event still records the script run, with exit_code 0, though the step failed.
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  auto payload = base::ParseJsonStrict(events[0].payload_json);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ((*payload)["outcome"], "failed");
  EXPECT_EQ((*payload)["exit_code"], 0);
  EXPECT_FALSE(payload->contains("backup_bytes"));
}

TEST_F(ReconcileTest, FailedScriptStopsTheReconcile) {
  // stdout "partial\n" is 8 bytes, hence stdout_len=8. The failure stops the plan apply..commit
  // after apply, so verify's script never runs and the log has one line.
  SetScript("apply", "echo partial\nexit 3\n");
  Insert(store::PolicyState::kBackedUp);
  const ReconcileStepResult r = Reconcile(SessionStatus::kCommitted);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(),
            "failed: apply failed (exit=3 stdout_len=8 stderr_len=0 stdout_truncated=false stderr_truncated=false)");
  EXPECT_EQ(r.actions, std::vector<std::string>{"apply"});
  EXPECT_EQ(State(), store::PolicyState::kApplyFailed);
  EXPECT_EQ(ScriptLog().size(), 1u);
}

TEST_F(ReconcileTest, MonitorNeedsTheScheduler) {
  Insert(store::PolicyState::kVerified);
  // VERIFIED to goal MONITORED_COMMITTED plans commit, monitor. With the scheduler down, commit is
  // stored and recorded, but monitor fails with its own code and writes no event.
  const ReconcileStepResult r = Reconcile(SessionStatus::kMonitoredCommitted, /*monitor_running=*/false);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "MONITOR_SCHEDULER_UNAVAILABLE");
  EXPECT_EQ(r.status.message(), "monitor scheduler is not running");
  EXPECT_EQ(r.action, "monitor");
  EXPECT_EQ(r.actions, (std::vector<std::string>{"commit", "monitor"}));
  EXPECT_EQ(State(), store::PolicyState::kCommitted);
  EXPECT_EQ(EventKinds(), std::vector<std::string>{"policies.reconcile.commit"});
}

TEST_F(ReconcileTest, MonitorNeedsTheCapability) {
  // Without the capability, monitor is refused before any state change or event.
  policy_.capability_monitor = false;
  Insert(store::PolicyState::kCommitted);
  const ReconcileStepResult r = Reconcile(SessionStatus::kMonitoredCommitted);
  EXPECT_EQ(r.status.code(), "POLICY_MONITOR_UNSUPPORTED");
  EXPECT_EQ(r.status.message(), "policy does not support monitor: p1");
  EXPECT_EQ(State(), store::PolicyState::kCommitted);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ReconcileTest, MonitorAttachIsStateOnly) {
  // monitor from COMMITTED runs no script: there is only a closing record and the state change.
  Insert(store::PolicyState::kCommitted);
  const ReconcileStepResult r = Reconcile(SessionStatus::kMonitoredCommitted);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(State(), store::PolicyState::kMonitoredCommitted);
  EXPECT_EQ(progress_, (std::vector<Progress>{{"monitor", "ok", "ok: monitor succeeded"}}));
  EXPECT_TRUE(ScriptLog().empty());
}

TEST_F(ReconcileTest, MonitorRepairGoesThroughTheMonitorActions) {
  // MONITOR_VERIFY_FAILED is repaired with monitor_apply, then monitor_verify. These run apply.sh
  // and verify.sh but log their own action names. Their events are monitor.apply and
  // monitor.verify rather than policies.reconcile.*, and monitor_verify closes with "passed".
  Insert(store::PolicyState::kMonitorVerifyFailed);
  const ReconcileStepResult r = Reconcile(SessionStatus::kMonitoredCommitted);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.actions, (std::vector<std::string>{"monitor_apply", "monitor_verify"}));
  EXPECT_EQ(State(), store::PolicyState::kMonitoredCommitted);
  EXPECT_EQ(ScriptLog(), (std::vector<std::string>{"monitor_apply {\"k\":1}", "monitor_verify {\"k\":1}"}));
  EXPECT_EQ(progress_, (std::vector<Progress>{{"monitor_apply", "running", "monitor_apply running"},
                                              {"monitor_apply", "ok", "ok: monitor_apply succeeded"},
                                              {"monitor_verify", "running", "monitor_verify running"},
                                              {"monitor_verify", "ok", "ok: monitor_verify passed"}}));
  // Only the monitor actions' own events, in the session's name.
  const auto events = Events();
  EXPECT_EQ(EventKinds(), (std::vector<std::string>{"monitor.apply", "monitor.verify"}));
  for (const auto& e : events) {
    EXPECT_EQ(e.source_type, "session");
    EXPECT_EQ(e.source_id, "sess_1");
  }
}

TEST_F(ReconcileTest, FailedMonitorVerifyStopsTheReconcile) {
  // verify.sh serves monitor_verify too; exit 2 gives a message reading "monitor_verify unknown"
  // under the failed outcome.
  SetScript("verify", "exit 2\n");
  Insert(store::PolicyState::kMonitoredApplied);
  const ReconcileStepResult r = Reconcile(SessionStatus::kMonitoredCommitted);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.action, "monitor_verify");
  // rfind at position 0 checks only that the message starts with this text.
  EXPECT_EQ(r.status.message().rfind("failed: monitor_verify unknown (exit=2 ", 0), 0u) << r.status.message();
  EXPECT_EQ(State(), store::PolicyState::kMonitorVerifyFailed);
  ASSERT_EQ(progress_.size(), 2u);
  EXPECT_EQ(progress_[1], (Progress{"monitor_verify", "failed", r.status.message()}));

  // Reconciling again from MONITOR_VERIFY_FAILED plans monitor_apply first, so with the capability
  // off the refusal names monitor_apply.
  policy_.capability_monitor = false;
  const ReconcileStepResult unsupported = Reconcile(SessionStatus::kMonitoredCommitted);
  EXPECT_EQ(unsupported.status.code(), "POLICY_MONITOR_UNSUPPORTED");
  EXPECT_EQ(unsupported.action, "monitor_apply");
}

TEST_F(ReconcileTest, MissingRecord) {
  // No record was inserted: the reconcile fails before planning, so action is "reconcile" and
  // actions is empty.
  const ReconcileStepResult r = Reconcile(SessionStatus::kApplied);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_NOT_ACTIVE");
  EXPECT_EQ(r.status.message(), "policy live record not found: p1");
  EXPECT_EQ(r.action, "reconcile");
  EXPECT_EQ(r.policy_id, "p1");
  EXPECT_TRUE(r.actions.empty());
}

TEST_F(ReconcileTest, RefusedRunningRecordStopsBeforeTheScript) {
  Insert(store::PolicyState::kCreated);
  // A non-OK status from the running record is returned as the result unchanged, before the script
  // and before any state change or event.
  const StageProgressCallback refuse = [](std::string_view, std::string_view, std::string_view, std::string_view) {
    return base::Status("SEND_FAILED", "peer gone");
  };
  const ReconcileStepResult r =
      ReconcilePolicy({policy_, store_, SessionStatus::kPreChecked, true, refuse, "sess_1", "sessions.close"});
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "SEND_FAILED");
  EXPECT_EQ(r.status.message(), "peer gone");
  EXPECT_EQ(r.action, "pre_check");
  EXPECT_EQ(State(), store::PolicyState::kCreated);
  EXPECT_TRUE(ScriptLog().empty());
  EXPECT_TRUE(Events().empty());
}

TEST_F(ReconcileTest, EmptyCallbackAcceptsEverything) {
  Insert(store::PolicyState::kCreated);
  // A default-constructed callback is accepted, and the reconcile runs through as usual.
  const StageProgressCallback none;
  const ReconcileStepResult r =
      ReconcilePolicy({policy_, store_, SessionStatus::kPreChecked, true, none, "sess_1", "sessions.discard"});
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(State(), store::PolicyState::kPreChecked);
}

TEST_F(ReconcileTest, EventInsertFailureAfterTheScriptRan) {
  Insert(store::PolicyState::kCreated);
  int calls = 0;
  // The events table disappears while the step runs, so its event cannot be
  // written once the script is done.
  const StageProgressCallback sabotage = [&](std::string_view, std::string_view, std::string_view status,
                                             std::string_view) {
    ++calls;
    if (status == "running") {
      EXPECT_TRUE(store::ExecSql(store_, "DROP TABLE events;").ok());
    }
    return base::OkStatus();
  };
  const ReconcileStepResult r =
      ReconcilePolicy({policy_, store_, SessionStatus::kPreChecked, true, sabotage, "sess_1", "sessions.close"});
  // The exact code comes from the store's error, so only its being non-OK is checked.
  EXPECT_FALSE(r.status.ok());
  EXPECT_FALSE(r.status.code().empty());
  EXPECT_NE(base::AnswerCode(r.status), "OK");
  EXPECT_EQ(r.action, "pre_check");
  EXPECT_EQ(State(), store::PolicyState::kPreChecked);  // written before the event
  EXPECT_EQ(calls, 1);                           // no closing record
}

TEST_F(ReconcileTest, SingleStepsRejectAndNoop) {
  Insert(store::PolicyState::kCreated);
  auto step = [this](PolicyAction action, SessionStatus goal) {
    return RunReconcileStep({policy_, store_, goal, true, progress_cb_, "sess_1", "sessions.close"}, action);
  };
  // apply from CREATED is rejected: there is no progress record, but there is an event with
  // acceptance rejected and no next-state keys.
  ReconcileStepResult r = step(PolicyAction::kApply, SessionStatus::kApplied);
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_REJECTED");
  EXPECT_EQ(r.status.message(), "reconcile apply rejected by state machine: CREATED");
  EXPECT_TRUE(progress_.empty());

  // rollback from CREATED has nothing to undo: accepted_noop, reported as success with a noop
  // progress record.
  r = step(PolicyAction::kRollback, SessionStatus::kCreated);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(r.status.message(), "noop: rollback accepted_noop");

  // Moved straight to BACKED_UP in the store, so that backup becomes a no-op.
  ASSERT_TRUE(store_.UpdatePolicyState("p1", store::PolicyState::kBackedUp, 2).ok());
  r = step(PolicyAction::kBackup, SessionStatus::kBackedUp);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(base::AnswerCode(r.status), "OK");
  // This noop message carries no action name, unlike the rollback one.
  EXPECT_EQ(r.status.message(), "noop: accepted_noop");
  EXPECT_TRUE(ScriptLog().empty());
  EXPECT_EQ(progress_, (std::vector<Progress>{{"rollback", "noop", "noop: rollback accepted_noop"},
                                              {"backup", "noop", "noop: accepted_noop"}}));

  const auto events = Events();
  // Rejections and no-ops each write an event, so three steps give three events; target_stage is
  // each call's goal.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload_json,
            "{\"source_action\":\"sessions.close\",\"action\":\"apply\",\"target_stage\":\"APPLIED\","
            "\"before_state\":\"CREATED\",\"acceptance\":\"rejected\",\"outcome\":\"failed\","
            "\"message\":\"reconcile apply rejected by state machine: CREATED\"}");
  EXPECT_EQ(events[2].payload_json,
            "{\"source_action\":\"sessions.close\",\"action\":\"backup\",\"target_stage\":\"BACKED_UP\","
            "\"before_state\":\"BACKED_UP\",\"acceptance\":\"accepted_noop\",\"outcome\":\"noop\","
            "\"message\":\"noop: accepted_noop\"}");
}

// A parameter import replays a policy that no single session owns in the
// policy's own name.
class ImportReplayTest : public ReconcileTest {
 protected:
  // goal, session_id and source_action are left at CREATED or empty, since kParamsImport does not
  // use them; the designated initializers follow the field order of ReconcileRequest.
  ReconcileRequest Request(bool monitor_running = true) {
    return ReconcileRequest{.policy = policy_,
                            .store = store_,
                            .goal = SessionStatus::kCreated,
                            .monitor_running = monitor_running,
                            .progress = progress_cb_,
                            .session_id = {},
                            .source_action = {},
                            .caller = StepCaller::kParamsImport};
  }
  ReconcileStepResult Replay(const std::vector<std::string>& actions, bool monitor_running = true) {
    return ReplayPolicyActions(Request(monitor_running), actions);
  }
};

// One replay runs from CREATED to MONITORED_COMMITTED. Its events are named
// policies.import_params.<action> and carry the policy as source, with no session.
TEST_F(ImportReplayTest, StagesRunOnThePolicyItself) {
  Insert(store::PolicyState::kCreated);
  const std::vector<std::string> actions = {"pre_check", "backup", "apply", "verify", "commit", "monitor"};
  const ReconcileStepResult r = Replay(actions);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "policy replay completed");
  EXPECT_EQ(r.actions, actions);
  EXPECT_EQ(State(), store::PolicyState::kMonitoredCommitted);
  EXPECT_EQ(progress_[0], (Progress{"pre_check", "running", "pre_check running"}));
  EXPECT_EQ(progress_.back(), (Progress{"monitor", "ok", "ok: monitor succeeded"}));
  EXPECT_EQ(EventKinds(), (std::vector<std::string>{
                              "policies.import_params.pre_check", "policies.import_params.backup",
                              "policies.import_params.apply", "policies.import_params.verify",
                              "policies.import_params.commit", "policies.import_params.monitor"}));
  const auto events = Events();
  for (const auto& e : events) {
    EXPECT_EQ(e.source_type, "policy");
    EXPECT_EQ(e.source_id, "p1");
    EXPECT_FALSE(e.session_id.has_value());
    EXPECT_EQ(e.policy_id, "p1");
  }
  // Compared with reconcile events, the payload has no source_action and no target_stage.
  EXPECT_EQ(events[1].payload_json,
            "{\"action\":\"backup\",\"before_state\":\"PRE_CHECKED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
            "\"message\":\"ok: backup succeeded\",\"next_state_on_success\":\"BACKED_UP\","
            "\"next_state_on_failure\":\"BACKUP_FAILED\",\"exit_code\":0,\"stdout_len\":0,\"stderr_len\":0,"
            "\"stdout_truncated\":false,\"stderr_truncated\":false,\"backup_bytes\":19}");
  EXPECT_EQ(events[4].payload_json,
            "{\"action\":\"commit\",\"before_state\":\"VERIFIED\",\"acceptance\":\"accepted\",\"outcome\":\"ok\","
            "\"message\":\"ok: commit succeeded\",\"next_state_on_success\":\"COMMITTED\","
            "\"next_state_on_failure\":\"COMMITTED\"}");
}

// Each case starts from cleared tables and a rewritten verify.sh. started is what actions should
// hold, with the failing action last, so action equals its last entry. The unknown name fails
// after earlier steps stored their state: pre_check leaves PRE_CHECKED and its event.
TEST_F(ImportReplayTest, FailuresStopTheReplay) {
  struct Case {
    const char* name;
    store::PolicyState state;
    const char* verify_script;
    std::vector<std::string> actions;
    bool monitor_running;
    const char* code;
    const char* message;
    std::vector<std::string> started;
    store::PolicyState after;
    std::size_t events;
  };
  const Case cases[] = {
      {"rejected", store::PolicyState::kCreated, "exit 0\n", {"apply"}, true, "POLICY_ACTION_REJECTED",
       "policy params import replay apply rejected by state machine: CREATED", {"apply"},
       store::PolicyState::kCreated, 1},
      {"verify that cannot decide", store::PolicyState::kApplied, "exit 2\n", {"verify", "commit"}, true,
       "POLICY_ACTION_FAILED",
       "failed: verify failed (exit=2 stdout_len=0 stderr_len=0 stdout_truncated=false stderr_truncated=false)",
       {"verify"}, store::PolicyState::kVerifyFailed, 1},
      {"no scheduler", store::PolicyState::kCommitted, "exit 0\n", {"monitor"}, false,
       "MONITOR_SCHEDULER_UNAVAILABLE", "monitor scheduler is not running", {"monitor"},
       store::PolicyState::kCommitted, 0},
      {"unknown action", store::PolicyState::kCreated, "exit 0\n", {"pre_check", "query"}, true, "INTERNAL_ERROR",
       "unknown replay action: query", {"pre_check", "query"}, store::PolicyState::kPreChecked, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policies_current; DELETE FROM events;").ok());
    Insert(c.state);
    SetScript("verify", c.verify_script);
    const ReconcileStepResult r = Replay(c.actions, c.monitor_running);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.message(), c.message);
    EXPECT_EQ(r.action, c.started.back());
    EXPECT_EQ(r.policy_id, "p1");
    EXPECT_EQ(r.actions, c.started);
    EXPECT_EQ(State(), c.after);
    EXPECT_EQ(Events().size(), c.events);
  }
}

// Rollback in the policy's own name. With nothing to undo it is a no-op. Before apply it is a
// reset without a script that drops the backup. After apply without a backup it fails to
// ROLLBACK_FAILED. After verify it runs the script. Each case writes exactly one event, even the
// no-op.
TEST_F(ImportReplayTest, RollbackOfThePolicyItself) {
  struct Case {
    const char* name;
    store::PolicyState state;
    bool backup;
    const char* code;  // empty: success
    const char* message;
    store::PolicyState after;
    bool backup_after;
    std::vector<Progress> progress;
  };
  const Case cases[] = {
      {"nothing to undo", store::PolicyState::kCreated, false, "", "noop: rollback accepted_noop",
       store::PolicyState::kCreated, false, {{"rollback", "noop", "noop: rollback accepted_noop"}}},
      {"before apply", store::PolicyState::kBackupFailed, true, "", "ok: rollback reset to CREATED",
       store::PolicyState::kCreated, false, {{"rollback", "ok", "ok: rollback reset to CREATED"}}},
      {"applied without backup", store::PolicyState::kApplied, false, "POLICY_ACTION_FAILED",
       "failed: backup payload is missing", store::PolicyState::kRollbackFailed, false, {}},
      {"script", store::PolicyState::kVerified, true, "", "ok: rollback succeeded", store::PolicyState::kCreated,
       false, {{"rollback", "running", "rollback running"}, {"rollback", "ok", "ok: rollback succeeded"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policies_current; DELETE FROM events; DELETE FROM backups;").ok());
    // progress_ accumulates across cases, so it is cleared along with the tables.
    progress_.clear();
    Insert(c.state);
    if (c.backup) {
      ASSERT_TRUE(store_.UpsertBackup("p1", "{\"old\":true}", 5).ok());
    }
    const ReconcileStepResult r = RunReconcileStep(Request(), PolicyAction::kRollback);
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.message(), c.message);
    EXPECT_EQ(State(), c.after);
    EXPECT_EQ(Backup().has_value(), c.backup_after);
    EXPECT_EQ(progress_, c.progress);
    EXPECT_EQ(EventKinds(), std::vector<std::string>{"policies.import_params.rollback"});
  }
}

// Relative names join policy_dir, commit and query have no script, the monitor actions borrow
// verify and apply, and an absolute path is returned as set.
TEST_F(ReconcileTest, ScriptPaths) {
  EXPECT_EQ(ScriptPathFor(policy_, PolicyAction::kVerify), policy_.policy_dir / "verify.sh");
  EXPECT_EQ(ScriptPathFor(policy_, PolicyAction::kRollback), policy_.policy_dir / "rollback.sh");
  EXPECT_FALSE(ScriptPathFor(policy_, PolicyAction::kCommit).has_value());
  EXPECT_FALSE(ScriptPathFor(policy_, PolicyAction::kQuery).has_value());
  // The monitor actions run the lifecycle's verify and apply scripts.
  EXPECT_EQ(ScriptPathFor(policy_, PolicyAction::kMonitorVerify), policy_.policy_dir / "verify.sh");
  policy_.scripts.apply = "/opt/elsewhere/apply";
  EXPECT_EQ(ScriptPathFor(policy_, PolicyAction::kApply), std::filesystem::path("/opt/elsewhere/apply"));
  EXPECT_EQ(ScriptPathFor(policy_, PolicyAction::kMonitorApply), std::filesystem::path("/opt/elsewhere/apply"));
}

}  // namespace
}  // namespace vorn_policy::policy
