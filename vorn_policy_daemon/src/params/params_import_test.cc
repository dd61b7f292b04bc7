/*
 * Tests the session parameters import from start to end against the fixture's store and policy
 * tree. Most tests export a session's params document, edit its text, and run
 * RunSessionImportParams in plan or execute mode. They then check the answer's fields, the stored
 * policy rows, the count of import events and the stage records gathered by the progress callback.
 * A confirmed execute first plans the same text and passes that plan's signature back, so execute
 * sees an identical plan. gtest builds a new fixture for each test, so records_ starts empty in
 * every test.
 */
#include "params/params_import.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle_fixture.h"
#include "resources/canonical_json.h"
#include "params/params_export.h"

namespace vorn_policy::params {
namespace {

using store::PolicyState;
using store::SessionStatus;
using testing::SentRecord;

// Replaces the first `from` in `text`; the test fails when there is none.
std::string Edit(std::string text, const std::string& from, const std::string& to) {
  // Only the first match is replaced: Edit("a=1 a=1", "a=1", "a=2") gives "a=2 a=1". A missing
  // pattern records a failure but returns the text unchanged, so the expectations after it still
  // run and show what went wrong.
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Merges runs of records with the same stage, so a stage that reports several policies appears
// once. Records staged rollback, rollback, pre_check, rollback give [rollback, pre_check,
// rollback]: a stage that comes back later is listed again.
std::vector<std::string> Stages(const std::vector<SentRecord>& records) {
  std::vector<std::string> stages;
  for (const SentRecord& r : records) {
    if (stages.empty() || stages.back() != r.stage) stages.push_back(r.stage);
  }
  return stages;
}

// Adds p1's schema and a recording progress callback to the lifecycle fixture, plus helpers that
// wrap export, plan and execute.
class ParamsImportTest : public testing::LifecycleFixture {
 protected:
  ParamsImportTest() {
    // p1's level defaults to 1 and mode to "strict", which is why p1's stored JSON reads
    // {"level":1,"mode":"strict"} until a test edits it. The description "How strict" shows up as
    // a "# How strict" line in the export and as the description of a level change in the plan.
    testing::WriteFile(tree_.root() / "policies" / "p1" / "params.schema.toml",
                       "type = \"object\"\nadditionalProperties = false\n"
                       "[properties.level]\ntype = \"integer\"\ndefault = 1\ndescription = \"How strict\"\n"
                       "[properties.mode]\ntype = \"string\"\ndefault = \"strict\"\n");
    // Keeps every report in order and returns OkStatus, so no report ever stops a stage. The
    // Stages checks and records_.back() read this list.
    progress_ = [this](std::string_view stage, std::string_view policy_id, std::string_view status,
                       std::string_view message) {
      records_.push_back(
          SentRecord{std::string(stage), std::string(policy_id), std::string(status), std::string(message)});
      return base::OkStatus();
    };
  }

  // Tests edit this exported text instead of writing documents by hand. The exact layout of the
  // export, such as "[p2]\nlevel = 2", is therefore what the Edit patterns must match.
  std::string Export(const std::string& id) {
    ParamsExportResult r;
    RunSessionExportParams(r, tree_.root(), store_, ParamsExportOptions{id, std::nullopt});
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    return r.toml_text;
  }

  // By default the call is not confirmed, carries an empty signature and reports the monitor as
  // running. The answer is returned whatever its status, so callers check failures themselves.
  ParamsImportResult Import(const std::string& id, const std::string& text, ParamsImportMode mode,
                            bool confirmed = false, const std::string& signature = "", bool monitor_running = true) {
    SessionImportParamsOptions options{id, text, mode, confirmed, signature, monitor_running};
    ParamsImportResult r;
    RunSessionImportParams(r, tree_.root(), store_, options, progress_);
    return r;
  }

  // For a plan a failure is never expected, so the status is asserted here once.
  ParamsImportResult Plan(const std::string& id, const std::string& text) {
    ParamsImportResult r = Import(id, text, ParamsImportMode::kPlan);
    EXPECT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
    return r;
  }

  // Plans, then executes with the plan's signature, confirmed.
  ParamsImportResult Confirmed(const std::string& id, const std::string& text, bool monitor_running = true) {
    // The signature stays valid only while nothing the plan is built from changes between these
    // two calls. A plan over different data signs differently, which gives PLAN_CHANGED.
    const std::string signature = Plan(id, text).plan_signature;
    return Import(id, text, ParamsImportMode::kExecute, true, signature, monitor_running);
  }

  store::PolicyCurrentRow Current(const std::string& policy_id) {
    // Assumes both the read and the row succeed; the policy must exist in policies_current.
    return store_.GetPolicyCurrent(policy_id).value().value();
  }

  // Import events are written in the same transaction as the new parameters, one per changed
  // policy. A count of 0 shows that nothing was stored.
  std::int64_t ImportEvents() { return Count("SELECT COUNT(*) FROM events WHERE kind = 'sessions.import_params'"); }

  // A document that raises p2's level from 2 to 3.
  std::string RaiseP2(const std::string& id) { return Edit(Export(id), "[p2]\nlevel = 2", "[p2]\nlevel = 3"); }

  // Filled by progress_ in call order, and shared by every import that a test runs.
  std::vector<SentRecord> records_;
  policy::StageProgressCallback progress_;
};

// Each case drives a fresh session to a stage, changes some states, then plans p2's level raise.
// Created needs neither step. Pre-checked replays only pre_check. Verified rolls back and replays
// four stages. A committed state forces a rollback even at a pre-checked stage. An applied policy
// in a created session needs a rollback but no replay.
TEST_F(ParamsImportTest, ReplayDecision) {
  struct Case {
    const char* name;
    SessionStatus reached;
    std::function<void(const std::string&)> arrange;
    bool rollback_required;
    std::vector<std::string> replay_actions;
  };
  // The stages up to VERIFIED: ReplayStageActions(4).
  const std::vector<std::string> four = {"pre_check", "backup", "apply", "verify"};
  const std::vector<Case> cases = {
      {"every policy still created", SessionStatus::kCreated, [](const std::string&) {}, false, {}},
      {"pre-checked", SessionStatus::kPreChecked, [](const std::string&) {}, false, {"pre_check"}},
      {"every policy back at CREATED, session pre-checked", SessionStatus::kPreChecked,
       [&](const std::string&) {
         // Putting every policy back at CREATED still replays pre_check, because the replay
         // follows the session's stage.
         for (const char* p : {"p1", "p2", "p3"}) SetState(p, PolicyState::kCreated);
       },
       false, {"pre_check"}},
      {"verified", SessionStatus::kVerified, [](const std::string&) {}, true, four},
      {"committed session before backup", SessionStatus::kPreChecked,
       [&](const std::string& id) {
         // Only the state changes; stage_goal stays PRE_CHECKED, which is why the replay is still
         // just pre_check.
         store::SessionRow row = Session(id);
         row.state = store::SessionState::kCommitted;
         ASSERT_TRUE(store_.UpdateSession(row).ok());
       },
       true, {"pre_check"}},
      {"created session holding an applied policy", SessionStatus::kCreated,
       [&](const std::string&) { SetState("p3", PolicyState::kApplied); }, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the policy rows earlier cases left, so each case starts from the states it sets up
    // itself.
    ASSERT_TRUE(store::ExecSql(store_, "DELETE FROM policy_owners; DELETE FROM policies_current;").ok());
    const std::string id = NewSession("web");
    DriveTo(id, c.reached);
    c.arrange(id);
    // Taken before planning, to show below that a plan stores nothing.
    const std::string before = Current("p2").desired_signature;
    const ParamsImportResult r = Plan(id, RaiseP2(id));
    EXPECT_EQ(r.status.message(), "session params import plan: " + id);
    EXPECT_EQ(r.mode, "plan");
    EXPECT_EQ(r.rollback_required, c.rollback_required);
    EXPECT_EQ(r.replay_actions, c.replay_actions);
    EXPECT_EQ(r.requires_confirmation, c.rollback_required || !c.replay_actions.empty());
    // The replay aims back at the stage reached, and a plan runs nothing, so the final goal still
    // equals the current stage.
    EXPECT_EQ(r.target_stage_after_replay, store::SessionStatusName(c.reached));
    EXPECT_EQ(r.final_stage_goal, r.current_stage);
    // A plan writes nothing.
    EXPECT_EQ(Current("p2").desired_signature, before);
    EXPECT_EQ(ImportEvents(), 0);
  }
}

TEST_F(ParamsImportTest, PlanListsChangesAndSignsThem) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  // This pattern also drops p1's "# How strict" comment line; comments do not affect the parsed
  // parameters.
  std::string text = Edit(Export(id), "[p1]\n# How strict\nlevel = 1", "[p1]\nlevel = 3");
  text = Edit(text, "[p2]\nlevel = 2\nmode = \"strict\"", "[p2]\nlevel = 2\nmode = \"lax\"");
  const ParamsImportResult r = Plan(id, text);
  EXPECT_EQ(r.current_session_state, "OPEN");
  EXPECT_EQ(r.current_stage, "APPLIED");
  EXPECT_EQ(r.changed_count, 2u);
  EXPECT_EQ(r.unchanged_count, 1u);
  ASSERT_EQ(r.changed.size(), 2u);
  const resources::ChangedPolicy& p1 = r.changed[0];
  EXPECT_EQ(p1.policy_id, "p1");
  EXPECT_EQ(p1.old_signature, Current("p1").desired_signature);
  // The signature hashes the canonical JSON, with keys in sorted order and defaults filled in:
  // mode keeps "strict".
  EXPECT_EQ(p1.desired_signature, resources::Sha256Hex(R"({"level":3,"mode":"strict"})"));
  ASSERT_EQ(p1.parameter_changes.size(), 1u);
  EXPECT_EQ(p1.parameter_changes[0].path, "level");
  EXPECT_EQ(p1.parameter_changes[0].description, "How strict");
  EXPECT_EQ(base::DumpCompact(p1.parameter_changes[0].old_value), "1");
  EXPECT_EQ(base::DumpCompact(p1.parameter_changes[0].new_value), "3");
  // changed is in policy-id order, so changed[1] is p2, and its only change is mode.
  EXPECT_EQ(r.changed[1].parameter_changes[0].path, "mode");

  // Rebuilds the signed text by hand to pin its exact layout. At APPLIED a rollback is needed, and
  // three actions are replayed: ReplayStageActions(3).
  const std::string plan_text =
      R"({"plan_type":"session_params_import_v1","current_session_state":"OPEN","current_stage":"APPLIED",)"
      R"("target_stage_after_replay":"APPLIED","rollback_required":true,)"
      R"("replay_actions":["pre_check","backup","apply"],"changed":[)"
      R"({"policy_id":"p1","old_signature":")" + p1.old_signature + R"(","desired_signature":")" +
      p1.desired_signature + R"("},{"policy_id":"p2","old_signature":")" + r.changed[1].old_signature +
      R"(","desired_signature":")" + r.changed[1].desired_signature + R"("}],"unchanged_count":1})";
  EXPECT_EQ(r.plan_signature, resources::Sha256Hex(plan_text));

  // Tables in another order sign the same plan; a policy without a table
  // takes no part at all.
  const std::string p2_only = "[p2]\nlevel = 2\nmode = \"lax\"\n";
  // An empty [p3] table resolves to p3's stored parameters and counts as unchanged, just like p3
  // in the first document. So the same plan text, and thus the same signature, results whatever
  // order the tables come in.
  const ParamsImportResult reordered = Plan(id, p2_only + "\n[p1]\nlevel = 3\n[p3]\n");
  EXPECT_EQ(reordered.plan_signature, r.plan_signature);
  // With only p2's table, p1 and p3 appear in neither count.
  const ParamsImportResult one = Plan(id, p2_only);
  EXPECT_EQ(one.changed_count, 1u);
  EXPECT_EQ(one.unchanged_count, 0u);
}

// The wrong signature is not refused here: a document with no change answers "unchanged" before
// any signature check. Nothing is then stored, touched or replayed.
TEST_F(ParamsImportTest, UneditedExportIsUnchanged) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kVerified);
  const std::string text = Export(id);
  const std::int64_t updated_at = Session(id).updated_at;
  const ParamsImportResult r = Import(id, text, ParamsImportMode::kExecute, false, "not the signature");
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "session params unchanged: " + id);
  EXPECT_EQ(r.changed_count, 0u);
  EXPECT_EQ(r.unchanged_count, 3u);
  EXPECT_FALSE(r.requires_confirmation);
  EXPECT_TRUE(r.executed_actions.empty());
  EXPECT_EQ(ImportEvents(), 0);
  EXPECT_EQ(Session(id).updated_at, updated_at);
  EXPECT_TRUE(records_.empty());
}

// The order of checks: confirmation first, then whether a signature is present, then whether it
// matches. The last case shows that the right signature without confirmation is still refused.
TEST_F(ParamsImportTest, ConfirmationLadder) {
  const std::string verified = NewSession("web");
  DriveTo(verified, SessionStatus::kVerified);
  const std::string text = RaiseP2(verified);
  const std::string signature = Plan(verified, text).plan_signature;
  struct Case {
    const char* name;
    bool confirmed;
    std::string signature;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"not confirmed", false, "", "CONFIRMATION_REQUIRED",
       "session params import requires rollback/replay confirmation"},
      {"confirmed without signature", true, "", "PLAN_SIGNATURE_REQUIRED",
       "confirmed session params import requires confirmed_plan_signature"},
      {"signature of another plan", true, std::string(64, 'f'), "PLAN_CHANGED",
       "session params import plan changed; rerun plan and confirm again"},
      {"signature but not confirmed", false, signature, "CONFIRMATION_REQUIRED",
       "session params import requires rollback/replay confirmation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamsImportResult r = Import(verified, text, ParamsImportMode::kExecute, c.confirmed, c.signature);
    EXPECT_FALSE(r.status.ok());
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(r.status.message(), c.message);
    // A refusal carries the whole plan for the operator to confirm.
    EXPECT_TRUE(r.requires_confirmation);
    EXPECT_EQ(r.plan_signature, signature);
    EXPECT_EQ(r.final_stage_goal, "VERIFIED");
    EXPECT_TRUE(r.executed_actions.empty());
    EXPECT_EQ(ImportEvents(), 0);
    EXPECT_EQ(Current("p2").state, PolicyState::kVerified);
  }
}

// Nothing to replay: no confirmation asked, but a wrong signature is still
// refused.
TEST_F(ParamsImportTest, NothingToReplayNeedsNoConfirmation) {
  // A fresh session has no stage to replay, so no confirmation is asked for. A signature that is
  // given must still match the plan, while an empty one is accepted.
  const std::string fresh = NewSession("solo");
  const std::string doc = Edit(Export(fresh), "level = 1", "level = 2");
  ParamsImportResult r = Import(fresh, doc, ParamsImportMode::kExecute, false, std::string(64, 'f'));
  EXPECT_EQ(r.status.code(), "PLAN_CHANGED");
  r = Import(fresh, doc, ParamsImportMode::kExecute);
  ASSERT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.status.message(), "session params imported: " + fresh);
  EXPECT_FALSE(r.requires_confirmation);
  EXPECT_TRUE(r.executed_actions.empty());
  EXPECT_EQ(Current("p1").desired_canonical_json, R"({"level":2,"mode":"strict"})");
}

// At VERIFIED the rollback is followed by four stages. The one event carries the plan's counts,
// the old and new signatures, and the replay target.
TEST_F(ParamsImportTest, ConfirmedImportRollsBackStoresAndReplays) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kVerified);
  const std::string text = RaiseP2(id);
  const std::string old_signature = Current("p2").desired_signature;
  const ParamsImportResult r = Confirmed(id, text);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "session params imported: " + id);
  EXPECT_EQ(r.executed_actions, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply", "verify"}));
  EXPECT_EQ(r.final_session_state, "OPEN");
  EXPECT_EQ(r.final_stage_goal, "VERIFIED");
  EXPECT_TRUE(r.failed_action.empty());

  const store::PolicyCurrentRow p2 = Current("p2");
  EXPECT_EQ(p2.desired_canonical_json, R"({"level":3,"mode":"strict"})");
  EXPECT_EQ(p2.state, PolicyState::kVerified);
  EXPECT_EQ(Session(id).stage_goal, SessionStatus::kVerified);
  EXPECT_EQ(Stages(records_), (std::vector<std::string>{"rollback", "pre_check", "backup", "apply", "verify"}));

  ASSERT_EQ(ImportEvents(), 1);
  base::Result<store::Statement> event = store_.Prepare(
      "SELECT source_type, source_id, session_id, payload_json FROM events WHERE kind = 'sessions.import_params'");
  ASSERT_TRUE(event.ok());
  ASSERT_TRUE(event->Step().value());
  EXPECT_EQ(event->ColumnText(0), "session");
  EXPECT_EQ(event->ColumnText(1), id);
  EXPECT_EQ(event->ColumnText(2), id);
  EXPECT_EQ(event->ColumnText(3), R"({"session_id":")" + id + R"(","policy_id":"p2","changed_policy_count":1,)"
                                      R"("unchanged_policy_count":2,"old_signature":")" + old_signature +
                                      R"(","desired_signature":")" + p2.desired_signature +
                                      R"(","rollback_required":true,"target_stage_after_replay":"VERIFIED"})");

  // The same document again finds nothing to change.
  const ParamsImportResult again = Import(id, text, ParamsImportMode::kExecute);
  EXPECT_TRUE(again.status.ok());
  EXPECT_EQ(again.status.message(), "session params unchanged: " + id);
}

// The fixture makes p2's apply fail. The new parameters and their event were committed before the
// replay started, so they stay, and p2 is left at APPLY_FAILED.
TEST_F(ParamsImportTest, FailingReplayKeepsTheNewParameters) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  tree_.SetExit("p2", "apply", 1);
  const ParamsImportResult r = Confirmed(id, RaiseP2(id));
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(), "session params import replay apply failed for policy: p2");
  EXPECT_EQ(r.failed_action, "apply");
  EXPECT_EQ(r.failed_policy_id, "p2");
  EXPECT_EQ(r.executed_actions, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply"}));
  EXPECT_EQ(r.final_stage_goal, "APPLIED");  // the stage ran to its end
  EXPECT_FALSE(r.plan_signature.empty());
  EXPECT_EQ(Current("p2").desired_canonical_json, R"({"level":3,"mode":"strict"})");
  EXPECT_EQ(Current("p2").state, PolicyState::kApplyFailed);
  ASSERT_FALSE(records_.empty());
  EXPECT_EQ(records_.back().stage, "apply");
  EXPECT_EQ(ImportEvents(), 1);
}

// The rollback runs before the store. When p3's rollback fails, the import stops with no new
// parameters and no event, and only rollback reports appear.
TEST_F(ParamsImportTest, FailingRollbackStoresNothing) {
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kApplied);
  tree_.SetExit("p3", "rollback", 1);
  const std::string before = Current("p2").desired_signature;
  const ParamsImportResult r = Confirmed(id, RaiseP2(id));
  EXPECT_EQ(r.status.code(), "POLICY_ACTION_FAILED");
  EXPECT_EQ(r.status.message(), "session params import replay rollback failed for policy: p3");
  EXPECT_EQ(r.failed_action, "rollback");
  EXPECT_EQ(r.failed_policy_id, "p3");
  EXPECT_EQ(r.executed_actions, std::vector<std::string>{"rollback"});
  EXPECT_EQ(Current("p2").desired_signature, before);
  EXPECT_EQ(ImportEvents(), 0);
  EXPECT_EQ(Stages(records_), std::vector<std::string>{"rollback"});
}

// The trigger refuses only p3's event. p2's parameters, its event and the session touch are in the
// same transaction, so all of them are undone. changed_count is still 2 because the plan was built
// before the store failed.
TEST_F(ParamsImportTest, StoreIsAllOrNothing) {
  const std::string id = NewSession("web");
  const std::int64_t updated_at = Session(id).updated_at;
  ASSERT_TRUE(store::ExecSql(store_,
                             "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.policy_id = 'p3' "
                             "BEGIN SELECT RAISE(ABORT, 'refused'); END;")
                  .ok());
  std::string text = RaiseP2(id);
  text = Edit(text, "[p3]\nlevel = 1", "[p3]\nlevel = 5");
  const ParamsImportResult r = Import(id, text, ParamsImportMode::kExecute);
  EXPECT_EQ(r.status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(r.changed_count, 2u);
  EXPECT_EQ(Current("p2").desired_canonical_json, R"({"level":2,"mode":"strict"})");
  EXPECT_EQ(ImportEvents(), 0);
  EXPECT_EQ(Session(id).updated_at, updated_at);
}

// Both sessions own p1 at APPLIED, so changing p1 would change the other session too. The import
// is refused before the rollback runs.
TEST_F(ParamsImportTest, SharedPolicyKeptByAnotherSession) {
  const std::string mine = NewSession("solo");
  const std::string other = NewSession("solo");
  DriveTo(mine, SessionStatus::kApplied);
  DriveTo(other, SessionStatus::kApplied);
  const ParamsImportResult r = Confirmed(mine, Edit(Export(mine), "level = 1", "level = 2"));
  EXPECT_EQ(r.status.code(), "SHARED_POLICY_OWNER_CONFLICT");
  EXPECT_EQ(r.status.message(),
            "policy is kept by another session at the same or deeper stage; cannot import session params without "
            "changing that session: p1");
  EXPECT_TRUE(r.executed_actions.empty());
  EXPECT_EQ(Current("p1").state, PolicyState::kApplied);
  EXPECT_EQ(ImportEvents(), 0);
}

// Nothing is rolled back before this replay, yet its pre-check runs: the
// store puts the session back to CREATED with the new parameters, and the
// replay takes it to where it stood.
TEST_F(ParamsImportTest, ReplayWithoutRollbackStartsTheSessionAgain) {
  // The store resets the session to CREATED along with the new parameters, so that the stage gate
  // allows pre_check again. The replay then brings both the policy and the session back to
  // PRE_CHECKED.
  const std::string id = NewSession("solo");
  DriveTo(id, SessionStatus::kPreChecked);
  const ParamsImportResult r = Confirmed(id, Edit(Export(id), "level = 1", "level = 2"));
  EXPECT_FALSE(r.rollback_required);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.executed_actions, std::vector<std::string>{"pre_check"});
  EXPECT_EQ(r.final_stage_goal, "PRE_CHECKED");
  EXPECT_EQ(Current("p1").desired_canonical_json, R"({"level":2,"mode":"strict"})");
  EXPECT_EQ(Current("p1").state, PolicyState::kPreChecked);
  EXPECT_EQ(Session(id).stage_goal, SessionStatus::kPreChecked);
}

// A policy left at CREATED behind its pre-checked session, as a replay the
// stage gate refused used to leave it: its parameters are stored, yet the
// same document replays it.
TEST_F(ParamsImportTest, LaggingPolicyIsReplayedThoughUnchanged) {
  // p2 is unchanged, yet the plan asks for confirmation to replay it. The execute stores nothing
  // new, so no event is written.
  const std::string id = NewSession("web");
  DriveTo(id, SessionStatus::kPreChecked);
  SetState("p2", PolicyState::kCreated);
  const std::string text = Export(id);
  const ParamsImportResult plan = Plan(id, text);
  EXPECT_EQ(plan.changed_count, 0u);
  EXPECT_TRUE(plan.requires_confirmation);
  EXPECT_FALSE(plan.rollback_required);
  EXPECT_EQ(plan.replay_actions, std::vector<std::string>{"pre_check"});
  const ParamsImportResult r = Import(id, text, ParamsImportMode::kExecute, true, plan.plan_signature);
  ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
  EXPECT_EQ(r.status.message(), "session params imported: " + id);
  EXPECT_EQ(Current("p2").state, PolicyState::kPreChecked);
  EXPECT_EQ(ImportEvents(), 0);  // nothing new was stored
  // A table that does not name the lagging policy leaves it be.
  SetState("p2", PolicyState::kCreated);
  // With no [p2] table, p2's lag is not considered, and the import answers "unchanged".
  EXPECT_EQ(Import(id, "[p1]\n", ParamsImportMode::kExecute).status.message(), "session params unchanged: " + id);
}

// A shared policy is not left behind an owner that stands further on than
// the importing session: that import is refused before anything is stored.
TEST_F(ParamsImportTest, SharedPolicyIsNotLeftBehindADeeperSession) {
  // Cases: the other owner pre-checked while this session has nothing to replay; the other
  // verified while p1 failed its pre-check; both owners pre-checked, which is allowed. The first
  // two must leave p1's state, its parameters and the events as they were.
  struct Case {
    const char* name;
    SessionStatus mine;
    SessionStatus other;
    std::optional<PolicyState> state;  // p1's, set after the other session's stages
    std::string code;                  // empty: imported
  };
  const Case cases[] = {
      {"nothing to replay here, pre-checked there", SessionStatus::kCreated, SessionStatus::kPreChecked,
       std::nullopt, "SHARED_POLICY_OWNER_CONFLICT"},
      {"verified there past a failed pre-check", SessionStatus::kPreChecked, SessionStatus::kVerified,
       PolicyState::kPreCheckFailed, "SHARED_POLICY_OWNER_CONFLICT"},
      {"pre-checked in both", SessionStatus::kPreChecked, SessionStatus::kPreChecked, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // p1 is shared by every "solo" session, so earlier cases would leave its rows behind.
    ClearStore();
    const std::string mine = NewSession("solo");
    const std::string other = NewSession("solo");
    DriveTo(other, c.other);
    if (c.state.has_value()) SetState("p1", *c.state);
    store::SessionRow row = Session(mine);
    // Sets this session's stage directly instead of running its stages, so only the other session
    // has acted on p1.
    row.stage_goal = c.mine;
    ASSERT_TRUE(store_.UpdateSession(row).ok());
    const store::PolicyState before = Current("p1").state;
    const ParamsImportResult r = Confirmed(mine, Edit(Export(mine), "level = 1", "level = 2"));
    EXPECT_FALSE(r.rollback_required);
    if (c.code.empty()) {
      ASSERT_TRUE(r.status.ok()) << r.status.code() << " " << r.status.message();
      EXPECT_EQ(Current("p1").state, PolicyState::kPreChecked);
      continue;
    }
    EXPECT_EQ(r.status.code(), c.code);
    EXPECT_EQ(Current("p1").state, before);
    EXPECT_EQ(Current("p1").desired_canonical_json, R"({"level":1,"mode":"strict"})");
    EXPECT_EQ(ImportEvents(), 0);
  }
}

// The replay runs every stage up to monitor, which fails because no scheduler runs. By then the
// new parameters are stored and p1 has reached COMMITTED.
TEST_F(ParamsImportTest, MonitorReplayNeedsTheScheduler) {
  const std::string id = NewSession("solo");
  DriveTo(id, SessionStatus::kMonitoredCommitted);
  const ParamsImportResult r =
      Confirmed(id, Edit(Export(id), "level = 1", "level = 2"), /*monitor_running=*/false);
  EXPECT_EQ(r.status.code(), "MONITOR_SCHEDULER_UNAVAILABLE");
  EXPECT_EQ(r.failed_action, "monitor");
  EXPECT_EQ(r.executed_actions,
            (std::vector<std::string>{"rollback", "pre_check", "backup", "apply", "verify", "commit", "monitor"}));
  EXPECT_EQ(Current("p1").desired_canonical_json, R"({"level":2,"mode":"strict"})");
  EXPECT_EQ(Current("p1").state, PolicyState::kCommitted);
}

// Each document fails before a plan exists. The answer then carries only the ids, the mode and the
// status, with no signature and no current stage.
TEST_F(ParamsImportTest, FailuresBeforeThePlan) {
  const std::string id = NewSession("web");
  struct Case {
    const char* name;
    std::string session_id;
    std::string text;
    std::string code;
    std::string message;  // a prefix
  };
  const Case cases[] = {
      {"foreign table", id, "[p1]\n[p9]\nlevel = 1\n", "UNKNOWN_POLICY", "policy table does not belong to session: p9"},
      {"syntax", id, "[p1\n", "INVALID_TOML", "session params import: "},
      {"no table", id, "# nothing\n", "INVALID_PARAMS", "params TOML must contain at least one policy table"},
      {"not for the schema", id, "[p1]\nlevel = \"high\"\n", "SCHEMA_VALIDATE_FAILED", "root.level: expected integer"},
      {"unknown session", "nope", "[p1]\n", "SESSION_NOT_FOUND", "session not found: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParamsImportResult r = Import(c.session_id, c.text, ParamsImportMode::kExecute, true, "x");
    EXPECT_EQ(r.status.code(), c.code);
    // rfind(prefix, 0) == 0 checks that the message starts with the expected text.
    EXPECT_EQ(r.status.message().rfind(c.message, 0), 0u) << r.status.message();
    EXPECT_EQ(r.session_id, c.session_id);
    EXPECT_EQ(r.mode, "execute");
    EXPECT_TRUE(r.plan_signature.empty());
    EXPECT_TRUE(r.current_stage.empty());
  }
}

}  // namespace
}  // namespace vorn_policy::params
