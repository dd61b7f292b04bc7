/*
 * Tests RunPolicyImportParams against the fixture's resource tree and store, with a progress
 * callback that records each stage report. A test either writes an unowned record of p4 or opens
 * sessions with NewSession and DriveTo, and then imports a one-table document. It imports in plan
 * mode, in execute mode, or through Confirmed, which plans first and then executes with that
 * plan's signature. It then checks the answer's fields, the stored current row, the policy's
 * events in the order written, the tree's calls and the progress records. Together they cover the
 * replay decision, the order of the execute checks, and both ways of carrying an import out:
 * through a sole owner session or on the policy itself.
 */
#include "params/policy_params_import.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"
#include "resources/canonical_json.h"

namespace vorn_policy::params {
namespace {

using store::PolicyState;
using store::SessionStatus;
using testing::SentRecord;

// Starting parameters of every unowned record; importing Document("p4", 1) gives back this same
// JSON, so that import is the unchanged case.
constexpr const char* kStored = R"({"level":1,"mode":"strict"})";

class PolicyParamsImportTest : public testing::LifecycleFixture {
 protected:
  PolicyParamsImportTest() {
    // p4 is in the tree but in no profile: a record of it has no owner.
    tree_.AddPolicy({"p4", true});
    // Copies every stage report into records_ and always answers OK, so the callback never stops a
    // replay.
    progress_ = [this](std::string_view stage, std::string_view policy_id, std::string_view status,
                       std::string_view message) {
      records_.push_back(
          SentRecord{std::string(stage), std::string(policy_id), std::string(status), std::string(message)});
      return base::OkStatus();
    };
  }

  // A record of p4 in `state`, owned by no session.
  void Unowned(PolicyState state, bool with_backup) {
    // The stored signature is the hash of the same JSON the row holds, so the record starts out
    // consistent with its own parameters.
    store::PolicyCurrentRow row{"p4", resources::Sha256Hex(kStored), kStored, state, 1, 1};
    ASSERT_TRUE(store_.InsertPolicyCurrent(row).ok());
    // Rolling back needs a backup payload: without one the rollback fails, as
    // RollbackWithoutBackupStoresNothing shows.
    if (with_backup) {
      ASSERT_TRUE(store_.UpsertBackup("p4", R"({"policy":"p4"})", 1).ok());
    }
  }

  // A TOML document with one table named for the policy, e.g. Document("p4", 2) is "[p4]\nlevel =
  // 2\n".
  static std::string Document(const std::string& policy_id, int level) {
    return "[" + policy_id + "]\nlevel = " + std::to_string(level) + "\n";
  }

  ParamsImportResult Import(const std::string& policy_id, const std::string& text, ParamsImportMode mode,
                            bool confirmed = false, const std::string& signature = "") {
    // Every import here runs as though the monitor scheduler were running.
    PolicyImportParamsOptions options{policy_id, text, mode, confirmed, signature, /*monitor_running=*/true};
    ParamsImportResult r;
    RunPolicyImportParams(r, tree_.root(), store_, options, progress_);
    return r;
  }

  // The path CheckPolicyExecute lets through when a replay is needed: confirmed, and signed with
  // the signature of a plan of the same document.
  ParamsImportResult Confirmed(const std::string& policy_id, const std::string& text) {
    const ParamsImportResult plan = Import(policy_id, text, ParamsImportMode::kPlan);
    EXPECT_TRUE(plan.status.ok()) << plan.status.message();
    return Import(policy_id, text, ParamsImportMode::kExecute, true, plan.plan_signature);
  }

  store::PolicyCurrentRow Current(const std::string& policy_id) {
    return store_.GetPolicyCurrent(policy_id).value().value();
  }

  // Newest first.
  std::vector<store::EventRow> Events(const std::string& policy_id) {
    base::Result<std::vector<store::EventRow>> events = store_.ListPolicyEvents(policy_id, -1, std::nullopt);
    EXPECT_TRUE(events.ok());
    return events.ok() ? *events : std::vector<store::EventRow>{};
  }

  std::vector<std::string> EventKinds(const std::string& policy_id) {
    std::vector<std::string> kinds;
    // Events come newest first; inserting each at the front reverses them, so kinds read oldest
    // first, in the order they were written.
    for (const store::EventRow& e : Events(policy_id)) kinds.insert(kinds.begin(), e.kind);
    return kinds;
  }

  std::optional<store::EventRow> ImportEvent(const std::string& policy_id) {
    // The first match in the newest-first list is the latest import event.
    for (const store::EventRow& e : Events(policy_id)) {
      if (e.kind == "policies.import_params") return e;
    }
    return std::nullopt;
  }

  std::vector<SentRecord> records_;
  policy::StageProgressCallback progress_;
};

// With no owners the deepest owner stage is CREATED, so only the policy's own state shapes the
// plan; rollback_required goes with every state that replays more than one stage.
TEST_F(PolicyParamsImportTest, ReplayDecision) {
  const std::vector<std::string> five = {"pre_check", "backup", "apply", "verify", "commit"};
  struct Case {
    PolicyState state;
    bool rollback_required;
    std::vector<std::string> replay_actions;
  };
  const Case cases[] = {
      {PolicyState::kCreated, false, {}},
      {PolicyState::kPreCheckFailed, false, {"pre_check"}},
      {PolicyState::kBackupFailed, true, {"pre_check", "backup"}},
      {PolicyState::kRollbackFailed, true, {"pre_check", "backup", "apply"}},
      {PolicyState::kVerifyFailed, true, {"pre_check", "backup", "apply", "verify"}},
      {PolicyState::kMonitorVerifyFailed, true, five},
      // Without an owner session nothing would keep it under watch.
      {PolicyState::kMonitoredCommitted, true, five},
  };
  for (const Case& c : cases) {
    const std::string name = store::PolicyStateName(c.state);
    SCOPED_TRACE(name);
    // Each case starts from empty tables, so Unowned's insert of p4 cannot meet an earlier row.
    ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policies_current; DELETE FROM backups;").ok());
    Unowned(c.state, false);
    // Plan mode returns before CheckPolicyExecute, so a signature given with a plan request is
    // never compared.
    const ParamsImportResult r =
        Import("p4", Document("p4", 2), ParamsImportMode::kPlan, false, "signatures are not looked at");
    ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
    EXPECT_EQ(r.status.message(), "policy params import plan");
    EXPECT_EQ(r.policy_id, "p4");
    EXPECT_EQ(r.session_id, "");
    EXPECT_EQ(r.current_session_state, "-");
    EXPECT_EQ(r.final_session_state, "-");
    EXPECT_EQ(r.current_stage, name);
    EXPECT_EQ(r.target_stage_after_replay, name);
    EXPECT_EQ(r.rollback_required, c.rollback_required);
    EXPECT_EQ(r.replay_actions, c.replay_actions);
    EXPECT_EQ(r.replay_scope, "policy");
    EXPECT_TRUE(r.affected_sessions.empty());
    EXPECT_EQ(r.plan_signature.size(), 64u);
  }

  // One owner session: it can keep the policy under watch.
  const std::string id = NewSession("solo");
  // With one owner session, kept_under_watch holds and "monitor" is appended; ReplayScope turns
  // the single owner into "owner_session".
  SetState("p1", PolicyState::kMonitoredCommitted);
  const ParamsImportResult owned = Import("p1", Document("p1", 2), ParamsImportMode::kPlan);
  ASSERT_TRUE(owned.status.ok());
  EXPECT_EQ(owned.replay_actions.back(), "monitor");
  EXPECT_EQ(owned.replay_scope, "owner_session");
  EXPECT_EQ(owned.affected_sessions, std::vector<std::string>{id});
}

// An owner session may stand beyond the policy, which failed a stage the
// session went past: the replay goes on to that session's stage.
TEST_F(PolicyParamsImportTest, ReplayReachesTheDeepestOwnersStage) {
  // Expected action lists, shared by the cases below, ending at verify, at commit, and at commit
  // plus monitor.
  const std::vector<std::string> four = {"pre_check", "backup", "apply", "verify"};
  const std::vector<std::string> five = {"pre_check", "backup", "apply", "verify", "commit"};
  std::vector<std::string> six = five;
  six.push_back("monitor");
  struct Case {
    const char* name;
    std::string target;
    std::string policy_id;
    SessionStatus reached;
    PolicyState state;
    bool rollback_required;
    std::vector<std::string> replay_actions;
    std::string target_stage;
  };
  // Trace of the first case: the policy's pre-check failed, so its rank allows no rollback, but
  // the owner reached VERIFIED. The replay therefore runs to verify and targets VERIFIED. In the
  // third case p3 cannot be monitored, so the owner's MONITORED_COMMITTED is clamped to COMMITTED
  // and no monitor step is added.
  const Case cases[] = {
      {"failed pre-check, session verified", "pair", "p1", SessionStatus::kVerified, PolicyState::kPreCheckFailed,
       false, four, "VERIFIED"},
      {"monitor repair pending, session monitored", "pair", "p1", SessionStatus::kMonitoredCommitted,
       PolicyState::kMonitorVerifyFailed, true, six, "MONITORED_COMMITTED"},
      {"cannot be monitored, session monitored", "web", "p3", SessionStatus::kMonitoredCommitted,
       PolicyState::kCommitted, true, five, "COMMITTED"},
      {"in step with its session", "pair", "p1", SessionStatus::kApplied, PolicyState::kApplied, true,
       {"pre_check", "backup", "apply"}, "APPLIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStore();
    const std::string id = NewSession(c.target);
    DriveTo(id, c.reached);
    SetState(c.policy_id, c.state);
    const ParamsImportResult r = Import(c.policy_id, Document(c.policy_id, 2), ParamsImportMode::kPlan);
    ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
    EXPECT_EQ(r.current_stage, store::PolicyStateName(c.state));
    EXPECT_EQ(r.rollback_required, c.rollback_required);
    EXPECT_EQ(r.replay_actions, c.replay_actions);
    EXPECT_EQ(r.target_stage_after_replay, c.target_stage);
  }
}

// Each failure comes from preparation, so the answer is just what InitPolicyParamsImportResult
// builds: replay scope "policy", no sessions and no plan signature, even though p1 has an owner.
TEST_F(PolicyParamsImportTest, DocumentAndRecordChecks) {
  NewSession("solo");
  struct Case {
    const char* name;
    std::string policy_id;
    std::string text;
    std::string code;
    std::string message;
  };
  // Table count is checked before the table's name, and the policy record only after both. A
  // document that parses but breaks the schema fails with the record present.
  const Case cases[] = {
      {"two tables", "p1", "[p1]\n[p2]\n", "INVALID_PARAMS",
       "policy params TOML must contain exactly one policy table"},
      {"another policy's table", "p1", "[p2]\n", "UNKNOWN_POLICY",
       "policy params TOML table does not match policy_id: p1"},
      {"no record", "p4", "[p4]\n", "POLICY_NOT_ACTIVE", "policy live record not found: p4"},
      {"not for the schema", "p1", "[p1]\nlevel = 1.5\n", "SCHEMA_VALIDATE_FAILED", "root.level: expected integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Execute mode with a confirmation and a signature, to show that preparation errors come
    // before any of the execute checks.
    const ParamsImportResult r = Import(c.policy_id, c.text, ParamsImportMode::kExecute, true, "x");
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.message(), c.message);
    EXPECT_EQ(r.policy_id, c.policy_id);
    EXPECT_EQ(r.mode, "execute");
    EXPECT_EQ(r.replay_scope, "policy");
    EXPECT_TRUE(r.affected_sessions.empty());
    EXPECT_TRUE(r.plan_signature.empty());
  }
}

// Each case hits one check of CheckPolicyExecute: unchanged parameters first, then a confirmation
// without a signature, then a wrong signature, then a missing confirmation.
TEST_F(PolicyParamsImportTest, ExecuteChecksInOrder) {
  Unowned(PolicyState::kVerified, true);
  const std::string changed = Document("p4", 2);
  // A VERIFIED record needs a rollback and a replay, so every changed-document case below must
  // pass the confirmation checks.
  const std::string signature = Import("p4", changed, ParamsImportMode::kPlan).plan_signature;
  struct Case {
    const char* name;
    std::string text;
    bool confirmed;
    std::string signature;
    std::string code;  // "OK" for the unchanged answer
    std::string message;
  };
  // The first case answers "unchanged" despite its wrong signature, because ImportHasWork is
  // checked before anything else. A wrong signature fails before the missing confirmation, and
  // even the plan's own signature still needs confirmed set.
  const Case cases[] = {
      {"unchanged, whatever was confirmed", Document("p4", 1), false, "wrong", "OK", "policy params unchanged"},
      {"confirmed without signature", changed, true, "", "PLAN_SIGNATURE_REQUIRED",
       "confirmed policy params import requires confirmed_plan_signature"},
      {"another plan's signature", changed, false, "wrong", "PLAN_CHANGED",
       "policy params import plan changed; rerun plan and confirm again"},
      {"not confirmed", changed, false, "", "CONFIRMATION_REQUIRED",
       "policy params import requires rollback/replay confirmation"},
      {"signature, not confirmed", changed, false, signature, "CONFIRMATION_REQUIRED",
       "policy params import requires rollback/replay confirmation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamsImportResult r = Import("p4", c.text, ParamsImportMode::kExecute, c.confirmed, c.signature);
    EXPECT_EQ(base::AnswerCode(r.status), c.code);
    EXPECT_EQ(r.status.message(), c.message);
    // ApplyPlanToImportResult runs before the checks, so refused answers carry the plan too.
    EXPECT_FALSE(r.plan_signature.empty());  // the plan comes with every answer
    EXPECT_TRUE(r.executed_actions.empty());
    // Nothing is stored or run on refusal: the parameters, the state and the event log stay as
    // they were.
    EXPECT_EQ(Current("p4").desired_canonical_json, kStored);
    EXPECT_EQ(Current("p4").state, PolicyState::kVerified);
    EXPECT_FALSE(ImportEvent("p4").has_value());
  }
}

// CREATED with no owners makes DecidePolicyReplay return early, so no replay is needed and no
// confirmation is asked for. A signature that is given must still match.
TEST_F(PolicyParamsImportTest, CreatedPolicyIsStoredWithoutConfirmation) {
  Unowned(PolicyState::kCreated, false);
  ParamsImportResult r = Import("p4", Document("p4", 2), ParamsImportMode::kExecute, false, "wrong");
  EXPECT_EQ(r.status.code(), "PLAN_CHANGED");
  // Run then takes its no-replay path: it stores the parameters only, so no action runs and no
  // progress is reported.
  r = Import("p4", Document("p4", 2), ParamsImportMode::kExecute);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "policy params imported");
  EXPECT_FALSE(r.requires_confirmation);
  EXPECT_TRUE(r.executed_actions.empty());
  EXPECT_EQ(Current("p4").desired_canonical_json, R"({"level":2,"mode":"strict"})");
  const std::optional<store::EventRow> event = ImportEvent("p4");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->source_type, "policy");
  EXPECT_EQ(event->source_id, "p4");
  EXPECT_FALSE(event->session_id.has_value());
  // Keys follow the insertion order of PolicyImportEventPayload; with no owners, owner_sessions is
  // empty and the event has no session id.
  EXPECT_EQ(event->payload_json, R"({"policy_id":"p4","kind":"policies.import_params","changed_policy_count":1,)"
                                 R"("unchanged_policy_count":0,"old_signature":")" +
                                     resources::Sha256Hex(kStored) + R"(","desired_signature":")" +
                                     Current("p4").desired_signature +
                                     R"(","rollback_required":false,"target_stage_after_replay":"CREATED",)"
                                     R"("owner_sessions":[]})");
  EXPECT_TRUE(records_.empty());
}

// No owners, so OnThePolicy runs: it rolls back, stores the parameters, then replays stages up to
// VERIFIED on p4 alone.
TEST_F(PolicyParamsImportTest, OnThePolicyItself) {
  Unowned(PolicyState::kVerified, true);
  const ParamsImportResult r = Confirmed("p4", Document("p4", 3));
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "policy params imported");
  EXPECT_EQ(r.replay_scope, "policy");
  EXPECT_EQ(r.executed_actions, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply", "verify"}));
  EXPECT_EQ(r.final_session_state, "-");
  EXPECT_EQ(r.final_stage_goal, "VERIFIED");
  EXPECT_EQ(Current("p4").state, PolicyState::kVerified);
  EXPECT_EQ(Current("p4").desired_canonical_json, R"({"level":3,"mode":"strict"})");
  // The rollback event comes before the import event because StoreParams runs only after the
  // rollback succeeded.
  EXPECT_EQ(EventKinds("p4"), (std::vector<std::string>{
                                  "policies.import_params.rollback", "policies.import_params",
                                  "policies.import_params.pre_check", "policies.import_params.backup",
                                  "policies.import_params.apply", "policies.import_params.verify"}));
  EXPECT_EQ(tree_.Calls(),
            (std::vector<std::string>{"p4 rollback", "p4 pre_check", "p4 backup", "p4 apply", "p4 verify"}));
  ASSERT_FALSE(records_.empty());
  EXPECT_EQ(records_.front().stage, "rollback");
  EXPECT_EQ(records_.back().stage, "verify");
  EXPECT_EQ(records_.back().status, "ok");
}

// The failure comes after StoreParams, so the new parameters stay while the policy's state records
// the failed apply.
TEST_F(PolicyParamsImportTest, FailingReplayOnThePolicyKeepsTheNewParameters) {
  Unowned(PolicyState::kApplied, true);
  tree_.SetExit("p4", "apply", 1);
  const std::string text = Document("p4", 3);
  const ParamsImportResult r = Confirmed("p4", text);
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(),
            "failed: apply failed (exit=1 stdout_len=0 stderr_len=0 stdout_truncated=false stderr_truncated=false)");
  EXPECT_EQ(r.failed_action, "apply");
  EXPECT_EQ(r.failed_policy_id, "p4");
  EXPECT_EQ(r.executed_actions, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply"}));
  EXPECT_EQ(Current("p4").state, PolicyState::kApplyFailed);
  EXPECT_EQ(Current("p4").desired_canonical_json, R"({"level":3,"mode":"strict"})");

  // Stored before the replay, so the same document again changes nothing.
  const ParamsImportResult again = Import("p4", text, ParamsImportMode::kExecute);
  EXPECT_TRUE(again.status.ok());
  EXPECT_EQ(again.status.message(), "policy params unchanged");
}

// The rollback fails for want of a backup, so Done stops the run before StoreParams: no new
// parameters and no import event.
TEST_F(PolicyParamsImportTest, RollbackWithoutBackupStoresNothing) {
  Unowned(PolicyState::kApplied, false);
  const ParamsImportResult r = Confirmed("p4", Document("p4", 3));
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(), "failed: backup payload is missing");
  EXPECT_EQ(r.failed_action, "rollback");
  EXPECT_EQ(r.executed_actions, std::vector<std::string>{"rollback"});
  EXPECT_EQ(Current("p4").desired_canonical_json, kStored);
  EXPECT_EQ(Current("p4").state, PolicyState::kRollbackFailed);
  EXPECT_FALSE(ImportEvent("p4").has_value());
}

// Kept as specified: with two owners the policy is replayed on itself,
// without asking whether another session still needs its old parameters.
TEST_F(PolicyParamsImportTest, TwoOwnersReplayOnThePolicyWithoutTouchingEither) {
  // Two owners: ReplayScope gives "policy", the event gets no session id, and neither session row
  // is written.
  const std::string first = NewSession("solo");
  const std::string second = NewSession("solo");
  DriveTo(first, SessionStatus::kApplied);
  DriveTo(second, SessionStatus::kApplied);
  const store::SessionRow before = Session(first);
  const ParamsImportResult r = Confirmed("p1", Document("p1", 2));
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.replay_scope, "policy");
  // The affected sessions come out sorted, whichever session was opened first.
  EXPECT_EQ(r.affected_sessions, (std::vector<std::string>{std::min(first, second), std::max(first, second)}));
  EXPECT_EQ(r.executed_actions, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply"}));
  EXPECT_EQ(Current("p1").state, PolicyState::kApplied);
  EXPECT_EQ(Session(first).updated_at, before.updated_at);
  EXPECT_EQ(Session(first).stage_goal, SessionStatus::kApplied);
  const std::optional<store::EventRow> event = ImportEvent("p1");
  ASSERT_TRUE(event.has_value());
  EXPECT_FALSE(event->session_id.has_value());
}

// The owners decide whether a replay runs through one session (and rolls
// all of it back) or on the policy alone: a plan confirmed before an owner
// came or went does not stand for what would now be done.
TEST_F(PolicyParamsImportTest, OwnersChangedSincePlanRefuseTheOldSignature) {
  // The owner set is part of the plan's signed scope, so adding or removing an owner after
  // planning changes both the scope and the signature.
  struct Case {
    const char* name;
    bool second_owner_leaves;  // else a second owner joins after the plan
  };
  const Case cases[] = {{"an owner left: the sole owner session would be rolled back", true},
                        {"an owner joined: the session would no longer be replayed", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearStore();
    const std::string pair = NewSession("pair");
    DriveTo(pair, SessionStatus::kApplied);
    std::string solo;
    if (c.second_owner_leaves) {
      solo = NewSession("solo");
      DriveTo(solo, SessionStatus::kApplied);
    }
    const std::string text = Document("p1", 2);
    const ParamsImportResult plan = Import("p1", text, ParamsImportMode::kPlan);
    ASSERT_TRUE(plan.status.ok()) << plan.status.message();
    if (c.second_owner_leaves) {
      ASSERT_TRUE(store_.DeletePolicyOwner("p1", solo).ok());
    } else {
      solo = NewSession("solo");
    }
    // Cleared so that a call made by this execute would show up below.
    tree_.ClearCalls();

    const ParamsImportResult r = Import("p1", text, ParamsImportMode::kExecute, true, plan.plan_signature);
    EXPECT_EQ(r.status.code(), "PLAN_CHANGED");
    EXPECT_NE(r.replay_scope, plan.replay_scope);
    EXPECT_NE(r.plan_signature, plan.plan_signature);
    EXPECT_TRUE(r.executed_actions.empty());
    EXPECT_TRUE(tree_.Calls().empty());
    // p2, the pair session's other policy, is checked to stay APPLIED, so no session rollback ran.
    EXPECT_EQ(Current("p2").state, PolicyState::kApplied);
    EXPECT_FALSE(ImportEvent("p1").has_value());
  }
}

// A sole owner makes ThroughOwnerSession roll back and replay the whole session, then
// RefreshSoleOwner fills the final session state.
TEST_F(PolicyParamsImportTest, SoleOwnerSessionRollsBackAndReplays) {
  const std::string id = NewSession("pair");
  DriveTo(id, SessionStatus::kApplied);
  tree_.ClearCalls();
  const ParamsImportResult r = Confirmed("p1", Document("p1", 2));
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.replay_scope, "owner_session");
  EXPECT_EQ(r.affected_sessions, std::vector<std::string>{id});
  EXPECT_EQ(r.executed_actions, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply"}));
  EXPECT_EQ(r.final_session_state, "OPEN");
  EXPECT_EQ(r.final_stage_goal, "APPLIED");
  // The whole session went back and forth, p2 included.
  EXPECT_EQ(tree_.Calls().size(), 8u);
  EXPECT_EQ(Current("p2").state, PolicyState::kApplied);
  const std::optional<store::EventRow> event = ImportEvent("p1");
  ASSERT_TRUE(event.has_value());
  // StorePolicyImport records the sole owner as the event's session.
  EXPECT_EQ(event->session_id, id);
  EXPECT_NE(event->payload_json.find(R"("owner_sessions":[")" + id + R"("])"), std::string::npos);
}

TEST_F(PolicyParamsImportTest, OwnerSessionFailures) {
  struct Case {
    const char* name;
    SessionStatus reached;
    const char* failing_action;  // of p2
    std::string code;
    std::string message;
    std::string failed_action;
    std::string failed_policy_id;
    std::vector<std::string> executed;
    bool stored;
  };
  // A rollback failure comes before StoreParams, so nothing is stored. A replay failure comes
  // after it, so the new parameters stay. In both cases the failing policy is p2, reached through
  // the session.
  const Case cases[] = {
      {"rollback", SessionStatus::kApplied, "rollback", "POLICY_ACTION_FAILED",
       "policy params import replay rollback failed for policy: p2", "rollback", "p2", {"rollback"}, false},
      {"replay", SessionStatus::kApplied, "apply", "POLICY_ACTION_FAILED",
       "session params import replay apply failed for policy: p2", "apply", "p2",
       {"rollback", "pre_check", "backup", "apply"}, true},
      // Nothing is rolled back: the session starts again at CREATED and its
      // replayed pre-check runs.
      {"replayed pre-check", SessionStatus::kPreChecked, "pre_check", "POLICY_ACTION_FAILED",
       "session params import replay pre_check failed for policy: p2", "pre_check", "p2", {"pre_check"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Sessions are not deleted, but their ownerships and records are, so each case's new session
    // is p1's only owner.
    ASSERT_TRUE(
        store::ExecSql(store_, "DELETE FROM policy_owners; DELETE FROM policies_current; DELETE FROM backups;").ok());
    const std::string id = NewSession("pair");
    DriveTo(id, c.reached);
    if (c.failing_action != nullptr) tree_.SetExit("p2", c.failing_action, 1);
    const ParamsImportResult r = Confirmed("p1", Document("p1", 2));
    // The exit setting is undone before the next case drives its session through the same stages.
    if (c.failing_action != nullptr) tree_.ClearExit("p2", c.failing_action);
    EXPECT_EQ(r.status.code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.status.message(), c.message);
    }
    EXPECT_EQ(r.failed_action, c.failed_action);
    EXPECT_EQ(r.failed_policy_id, c.failed_policy_id);
    EXPECT_EQ(r.executed_actions, c.executed);
    EXPECT_EQ(Current("p1").desired_canonical_json == R"({"level":2,"mode":"strict"})", c.stored);
    // RefreshSoleOwner runs even after a failed step, so the answer's final goal always matches
    // the session row.
    EXPECT_EQ(r.final_stage_goal, store::SessionStatusName(Session(id).stage_goal));
  }
}

}  // namespace
}  // namespace vorn_policy::params
