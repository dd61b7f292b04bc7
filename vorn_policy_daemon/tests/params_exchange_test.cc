// Parameter export and import through the real socket of an in-process
// daemon: the documents and answers as a client sees them, progress packets
// named by the stage each step belongs to, and the dispatcher's knowledge of
// the monitor scheduler reaching the replay.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "daemon_harness.h"
#include "session_tree_fixture.h"

namespace vorn_policy::testing {
namespace {

using base::DumpCompact;
using base::Json;

using Answer = DaemonAnswer;

// The six stage actions in order, and the status each one leaves a session
// at (the policies that pass it reach the state of the same name).
const std::vector<std::string> kStageActions = {"pre_check", "backup", "apply", "verify", "commit", "monitor"};
// Index i is the status a web session holds after the first i entries of kStageActions have run,
// so this list has one entry more than the actions and starts at CREATED; e.g. Drive(id, 3) runs
// pre_check, backup and apply and leaves APPLIED, which is kStatuses[3].
const std::vector<std::string> kStatuses = {"CREATED",  "PRE_CHECKED", "BACKED_UP",          "APPLIED",
                                            "VERIFIED", "COMMITTED",   "MONITORED_COMMITTED"};

// Fixture shared by every test here: a fresh temporary tree holding policies p1, p2 and odd,
// profiles main, side and odd, and targets web, side and odd, with a daemon started on that tree
// once it is complete.
class ParamsExchangeTest : public ::testing::Test {
 protected:
  // tree_ is built from dir_.path(), which works only because dir_ is declared before tree_ and so
  // is constructed first; daemon_ is declared last and is filled in at the end of the body.
  ParamsExchangeTest() : tree_(dir_.path()) {
    tree_.AddPolicy({"p1", true});
    tree_.AddPolicy({"p2", true});
    // The "level = 2" override on p2 is the exact text RaiseP2 searches for in exports, so
    // changing it here breaks every test that edits p2.
    tree_.AddProfile("main", {{"p1", ""}, {"p2", "level = 2"}});
    tree_.AddTarget("web", {"main"});
    // A second target whose session shares p2.
    tree_.AddProfile("side", {{"p2", "level = 2"}});
    tree_.AddTarget("side", {"side"});
    // A policy whose parameters take every kind of value.
    tree_.AddPolicy({"odd", true});
    // Each property has a different value type and additionalProperties is false, so an odd
    // document may set only these five keys.
    WriteFile(tree_.root() / "policies" / "odd" / "params.schema.toml",
              "type = \"object\"\nadditionalProperties = false\n"
              "[properties.ratio]\ntype = \"number\"\ndefault = 0.5\n"
              "[properties.count]\ntype = \"integer\"\ndefault = 0\n"
              "[properties.text]\ntype = \"string\"\ndefault = \"\"\n"
              "[properties.nested]\ntype = \"array\"\ndefault = []\n"
              "[properties.table]\ntype = \"object\"\ndefault = {}\n");
    tree_.AddProfile("odd", {{"odd", ""}});
    tree_.AddTarget("odd", {"odd"});
    // Started only after every file above is written, so the daemon sees the complete resource
    // tree.
    daemon_.emplace(tree_.root());
  }

  // A daemon with an empty database, on the same resource tree.
  void Restart() {
    daemon_.reset();
    daemon_.emplace(tree_.root());
    // Runs after the new daemon has started, so any calls the tree recorded before that point are
    // cleared.
    tree_.ClearCalls();
  }

  Answer Call(const std::string& module, const std::string& action, const Json& data) {
    // Every request sends the same id "req-1"; each call returns its own answer, so the repeated
    // id does not matter to these tests.
    return daemon_->Call({{"id", "req-1"}, {"module", module}, {"action", action}, {"data", data}});
  }

  std::string Create(const std::string& target) {
    Answer created = Call("sessions", "create", {{"target_id", target}});
    EXPECT_EQ(created.final["ok"], true) << DumpCompact(created.final);
    // A failed create is recorded but does not stop the test, and the returned id is then the
    // empty string.
    return created.final["data"].value("session_id", "");
  }

  // Runs the first `count` stage actions.
  void Drive(const std::string& id, std::size_t count) {
    // count may be at most kStageActions.size(), which is 6; callers pass values up to
    // kStatuses.size() - 1.
    for (std::size_t i = 0; i < count; ++i) {
      Answer a = Call("sessions", kStageActions[i], {{"session_id", id}});
      EXPECT_EQ(a.final["ok"], true) << kStageActions[i] << ": " << DumpCompact(a.final);
    }
  }

  // Always uses the web target, so the session owns both p1 and p2.
  std::string CreateAndDrive(const std::vector<std::string>& stages) {
    const std::string id = Create("web");
    for (const std::string& stage : stages) {
      Answer a = Call("sessions", stage, {{"session_id", id}});
      EXPECT_EQ(a.final["ok"], true) << stage << ": " << DumpCompact(a.final);
    }
    return id;
  }

  std::string SessionStatus(const std::string& id) {
    Answer a = Call("sessions", "status", {{"session_id", id}});
    EXPECT_EQ(a.final["ok"], true) << DumpCompact(a.final);
    // The session's stage_goal is what the tests compare with entries of kStatuses.
    return a.final["data"]["session"].value("stage_goal", "");
  }

  Json PolicyRecord(const std::string& policy_id) {
    Answer a = Call("policies", "status", {{"policy_id", policy_id}});
    EXPECT_EQ(a.final["ok"], true) << DumpCompact(a.final);
    return a.final["data"]["policy"];
  }

  std::string PolicyState(const std::string& policy_id) { return PolicyRecord(policy_id).value("state", ""); }

  std::string ExportedText(const std::string& id) {
    Answer a = Call("sessions", "export_params", {{"session_id", id}});
    EXPECT_EQ(a.final["ok"], true) << DumpCompact(a.final);
    return a.final["data"]["toml_text"].get<std::string>();
  }

  // An empty signature leaves out both confirmation fields, so executing a changed document is
  // refused with CONFIRMATION_REQUIRED; a real confirmation always passes a non-empty signature.
  Answer Import(const std::string& id, const std::string& text, const std::string& mode,
                const std::string& signature = "") {
    Json data = {{"session_id", id}, {"toml_text", text}, {"mode", mode}};
    if (!signature.empty()) {
      data["confirmed"] = true;
      data["confirmed_plan_signature"] = signature;
    }
    return Call("sessions", "import_params", data);
  }

  // The plan of `request` (mode plan), then its execution confirmed with
  // the plan's signature; both answers.
  std::pair<Answer, Answer> PlanAndConfirm(const std::string& module, Json request) {
    // request is taken by value, so the mode and confirmation fields added here do not reach the
    // caller's copy, and the plan and the execution carry the same document.
    request["mode"] = "plan";
    Answer plan = Call(module, "import_params", request);
    EXPECT_EQ(plan.final["ok"], true) << DumpCompact(plan.final);
    request["mode"] = "execute";
    request["confirmed"] = true;
    // The signature is copied as Json straight from the plan answer into the execution request.
    request["confirmed_plan_signature"] = plan.final["data"]["plan_signature"];
    Answer done = Call(module, "import_params", request);
    return {std::move(plan), std::move(done)};
  }

  Json SessionImport(const std::string& id, const std::string& text) {
    return {{"session_id", id}, {"toml_text", text}};
  }
  Json PolicyImport(const std::string& policy_id, const std::string& text) {
    return {{"policy_id", policy_id}, {"toml_text", text}};
  }

  // Only the first "[p2]\nlevel = 2" is changed, to level 4; if the text is missing, the failure
  // is recorded and the text comes back unedited.
  static std::string RaiseP2(std::string text) {
    const std::string from = "[p2]\nlevel = 2";
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, from.size(), "[p2]\nlevel = 4");
    return text;
  }

  TempDir dir_;
  SessionTree tree_;
  std::optional<InProcessDaemon> daemon_;
};

TEST_F(ParamsExchangeTest, ExportThenConfirmedImport) {
  const std::string id = CreateAndDrive({"pre_check", "backup", "apply"});
  const std::string text = RaiseP2(ExportedText(id));

  Answer plan = Import(id, text, "plan");
  ASSERT_EQ(plan.final["ok"], true) << DumpCompact(plan.final);
  EXPECT_EQ(plan.final["code"], "OK");
  EXPECT_EQ(plan.final["message"], "session params import plan: " + id);
  EXPECT_TRUE(plan.progress.empty());
  const Json& planned = plan.final["data"];
  std::vector<std::string> keys;
  // The expected list also fixes the order of the keys, because the answer's keys are collected in
  // the order they are iterated.
  for (auto it = planned.begin(); it != planned.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ok", "session_id", "policy_id", "replay_scope", "affected_sessions", "mode",
                      "current_session_state", "current_stage", "final_session_state", "final_stage_goal",
                      "target_stage_after_replay", "requires_confirmation", "rollback_required", "plan_signature",
                      "changed_count", "unchanged_count", "failed_action", "failed_policy_id", "replay_actions",
                      "executed_actions", "changed", "progress"}));
  EXPECT_EQ(DumpCompact(planned["changed"][0]["parameter_changes"]),
            R"([{"path":"level","description":"","old_value":2,"new_value":4}])");

  Answer refused = Import(id, text, "execute");
  EXPECT_EQ(refused.final["ok"], false);
  EXPECT_EQ(refused.final["code"], "CONFIRMATION_REQUIRED");
  EXPECT_EQ(refused.final["data"]["requires_confirmation"], true);

  Answer done = Import(id, text, "execute", planned["plan_signature"].get<std::string>());
  ASSERT_EQ(done.final["ok"], true) << DumpCompact(done.final);
  EXPECT_EQ(done.final["message"], "session params imported: " + id);
  // At APPLIED the replay starts with rollback and then runs again the three stages the session
  // had already passed.
  EXPECT_EQ(DumpCompact(done.final["data"]["executed_actions"]), R"(["rollback","pre_check","backup","apply"])");
  // Every step reached the client as it happened, under its own stage, and
  // the final lists the same records again.
  std::vector<std::string> stages;
  // Runs of consecutive records with the same stage collapse into one entry; e.g. stages rollback,
  // rollback, pre_check, backup, backup, apply become rollback, pre_check, backup, apply.
  for (const Json& record : done.progress) {
    const std::string stage = record["stage"].get<std::string>();
    if (stages.empty() || stages.back() != stage) stages.push_back(stage);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"rollback", "pre_check", "backup", "apply"}));
  ASSERT_EQ(done.final["data"]["progress"].size(), done.progress.size());
  for (std::size_t i = 0; i < done.progress.size(); ++i) {
    EXPECT_EQ(DumpCompact(done.final["data"]["progress"][i]), DumpCompact(done.progress[i]));
  }

  // The stored parameters now match the document, so an unconfirmed execute is accepted and
  // answers "unchanged" without running any step.
  EXPECT_EQ(Import(id, text, "execute").final["message"], "session params unchanged: " + id);
}

TEST_F(ParamsExchangeTest, PolicyExportAndImport) {
  // The session is created but not driven, so p2 gets an owner session that still stands at
  // CREATED.
  CreateAndDrive({});
  Answer exported = Call("policies", "export_params", {{"policy_id", "p2"}});
  ASSERT_EQ(exported.final["ok"], true) << DumpCompact(exported.final);
  EXPECT_EQ(exported.final["data"]["toml_text"],
            "# vorn-policy-core policy parameter export\n# policy_id = \"p2\"\n\n"
            "# Edit policy parameters below, then import this file.\n\n[p2]\nlevel = 2\nmode = \"strict\"\n");
  EXPECT_TRUE(exported.final["data"]["session_id"] == "");
  EXPECT_FALSE(exported.final["data"].contains("progress"));

  // At CREATED there are no stages to replay, so the execute succeeds without a confirmed
  // signature and its progress is empty.
  const std::string text = RaiseP2(exported.final["data"]["toml_text"].get<std::string>());
  Answer imported = Call("policies", "import_params", {{"policy_id", "p2"}, {"toml_text", text}, {"mode", "execute"}});
  ASSERT_EQ(imported.final["ok"], true) << DumpCompact(imported.final);
  EXPECT_EQ(imported.final["message"], "policy params imported");
  EXPECT_EQ(imported.final["data"]["replay_scope"], "owner_session");
  EXPECT_TRUE(imported.final["data"]["progress"].empty());

  // The document holds a [p2] table while p1 is named as the target, so the import is refused and
  // no session is listed as affected.
  Answer foreign = Call("policies", "import_params", {{"policy_id", "p1"}, {"toml_text", text}, {"mode", "plan"}});
  EXPECT_EQ(foreign.final["code"], "UNKNOWN_POLICY");
  EXPECT_EQ(DumpCompact(foreign.final["data"]["affected_sessions"]), "[]");

  // With no toml_text in the request, the answer is MISSING_FIELD and its data is an empty object.
  Answer rejected = Call("policies", "import_params", {{"policy_id", "p1"}, {"mode", "plan"}});
  EXPECT_EQ(rejected.final["code"], "MISSING_FIELD");
  EXPECT_EQ(DumpCompact(rejected.final["data"]), "{}");
}

// The import learns from the daemon, not from the request, that the monitor
// scheduler runs; the replay of a monitored session depends on it.
TEST_F(ParamsExchangeTest, ReplayReachesTheMonitor) {
  // The session reaches MONITORED_COMMITTED before its parameters are exported.
  const std::string id = CreateAndDrive({"pre_check", "backup", "apply", "verify", "commit", "monitor"});
  const std::string text = RaiseP2(ExportedText(id));
  Answer plan = Import(id, text, "plan");
  Json data = {{"session_id", id},
               {"toml_text", text},
               {"mode", "execute"},
               {"confirmed", true},
               {"confirmed_plan_signature", plan.final["data"]["plan_signature"]},
               {"monitor_running", false}};
  Answer done = Call("sessions", "import_params", data);
  ASSERT_EQ(done.final["ok"], true) << DumpCompact(done.final);
  EXPECT_EQ(done.final["data"]["executed_actions"].back(), "monitor");
  EXPECT_EQ(done.final["data"]["final_stage_goal"], "MONITORED_COMMITTED");
}

// Whatever stage a session has reached, an import leaves every policy of it
// where the session stands: the replay runs the stages again from pre-check
// even where no rollback comes first, and a session sharing the changed
// policy from an earlier stage stays as it was.
TEST_F(ParamsExchangeTest, ImportLeavesEveryPolicyAtItsSessionsStage) {
  // Covers the seven statuses, each without and with a side session, for 14 runs; Restart gives
  // each run an empty database.
  for (std::size_t reached = 0; reached < kStatuses.size(); ++reached) {
    for (const bool shared : {false, true}) {
      const std::string& status = kStatuses[reached];
      SCOPED_TRACE(status + (shared ? ", p2 shared with a session at CREATED" : ""));
      Restart();
      const std::string id = Create("web");
      Drive(id, reached);
      // The side session shares p2 and is never driven, so it must stay at CREATED through every
      // import.
      const std::string other = shared ? Create("side") : "";
      auto expect_in_place = [&] {
        EXPECT_EQ(SessionStatus(id), status);
        EXPECT_EQ(PolicyState("p1"), status);
        EXPECT_EQ(PolicyState("p2"), status);
        if (shared) {
          EXPECT_EQ(SessionStatus(other), "CREATED");
        }
      };
      {
        SCOPED_TRACE("session import");
        const auto [plan, done] = PlanAndConfirm("sessions", SessionImport(id, RaiseP2(ExportedText(id))));
        ASSERT_EQ(done.final["ok"], true) << DumpCompact(done.final);
        EXPECT_EQ(done.final["data"]["final_stage_goal"], status);
        // Exactly one replay action is listed for each stage the session had passed; e.g. at
        // APPLIED there are three.
        EXPECT_EQ(done.final["data"]["replay_actions"].size(), reached);
        expect_in_place();
      }
      {
        SCOPED_TRACE("policy import through its only owner session");
        // p1 is only in the main profile, so web is its only owner and the replay runs through
        // that session.
        const auto [plan, done] = PlanAndConfirm("policies", PolicyImport("p1", "[p1]\nlevel = 5\n"));
        ASSERT_EQ(done.final["ok"], true) << DumpCompact(done.final);
        EXPECT_EQ(done.final["data"]["replay_scope"], "owner_session");
        EXPECT_EQ(done.final["data"]["final_stage_goal"], status);
        expect_in_place();
      }
      if (shared) {
        SCOPED_TRACE("policy import of the shared policy on itself");
        // p2 is owned by both web and side, so the replay targets the policy alone and leaves side
        // at CREATED.
        const auto [plan, done] = PlanAndConfirm("policies", PolicyImport("p2", "[p2]\nlevel = 6\n"));
        ASSERT_EQ(done.final["ok"], true) << DumpCompact(done.final);
        EXPECT_EQ(done.final["data"]["replay_scope"], "policy");
        expect_in_place();
      }
    }
  }
}

// A replay whose script fails leaves the policy in the failure state of
// that stage, with its new parameters stored. Importing the same document
// again does not answer "unchanged" while the policy lags behind its
// session: it replays it, and the session's next stage takes it on.
TEST_F(ParamsExchangeTest, SecondImportTakesAFailedReplayForward) {
  // One scenario: how far the web session is driven, whether side also shares p2, which module
  // imports, and the states expected after the failure, after the second import and after the
  // optional next stage.
  struct Case {
    const char* name;
    std::size_t reached;
    bool shared;
    std::string module;  // "sessions" or "policies"
    std::string policy_id;
    std::string failing_action;
    std::string failed_state;
    std::string state_after_second_import;
    std::string next_stage;  // run after the second import, when not empty
    std::string state_after_next_stage;
  };
  // reached 1 leaves the session at PRE_CHECKED and reached 4 at VERIFIED; in the shared case the
  // second import brings p2 straight to VERIFIED, so no next stage is run.
  const Case cases[] = {
      {"session import, pre-check fails at PRE_CHECKED", 1, false, "sessions", "p2", "pre_check", "PRE_CHECK_FAILED",
       "PRE_CHECKED", "backup", "BACKED_UP"},
      {"session import, apply fails at VERIFIED", 4, false, "sessions", "p2", "apply", "APPLY_FAILED", "APPLIED",
       "verify", "VERIFIED"},
      {"owner session, pre-check fails at PRE_CHECKED", 1, false, "policies", "p1", "pre_check", "PRE_CHECK_FAILED",
       "PRE_CHECKED", "backup", "BACKED_UP"},
      {"shared policy, apply fails at VERIFIED", 4, true, "policies", "p2", "apply", "APPLY_FAILED", "VERIFIED", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    const std::string id = Create("web");
    Drive(id, c.reached);
    if (c.shared) Create("side");
    const std::string table = "[" + c.policy_id + "]\nlevel = 7\n";
    const Json request = c.module == "sessions" ? SessionImport(id, table) : PolicyImport(c.policy_id, table);
    // Makes the failing action's script exit with code 1 during the first replay; the second
    // import's run of that action succeeds.
    tree_.SetExitSequence(c.policy_id, c.failing_action, {1});

    const auto [plan, failed] = PlanAndConfirm(c.module, request);
    EXPECT_EQ(failed.final["ok"], false);
    EXPECT_EQ(failed.final["code"], "POLICY_ACTION_FAILED") << DumpCompact(failed.final);
    EXPECT_EQ(failed.final["data"]["failed_action"], c.failing_action);
    EXPECT_EQ(failed.final["data"]["failed_policy_id"], c.policy_id);
    EXPECT_EQ(PolicyState(c.policy_id), c.failed_state);
    // The new parameters are stored even though the replay failed: the policy's desired_signature
    // matches the one the plan computed for the change.
    EXPECT_EQ(PolicyRecord(c.policy_id)["desired_signature"], plan.final["data"]["changed"][0]["desired_signature"]);

    const auto [again_plan, again] = PlanAndConfirm(c.module, request);
    // The document matches the stored parameters, so nothing counts as changed, but the lagging
    // policy still needs a confirmed replay.
    EXPECT_EQ(again_plan.final["data"]["changed_count"], 0);
    EXPECT_EQ(again_plan.final["data"]["requires_confirmation"], true);
    ASSERT_EQ(again.final["ok"], true) << DumpCompact(again.final);
    EXPECT_EQ(PolicyState(c.policy_id), c.state_after_second_import);
    // In the shared case the session keeps the status from the driven stages; otherwise the
    // session stands at the same state as the replayed policy, e.g. PRE_CHECKED.
    EXPECT_EQ(SessionStatus(id), c.next_stage.empty() ? kStatuses[c.reached] : c.state_after_second_import);
    if (!c.next_stage.empty()) {
      Answer next = Call("sessions", c.next_stage, {{"session_id", id}});
      EXPECT_EQ(next.final["ok"], true) << DumpCompact(next.final);
      EXPECT_EQ(PolicyState(c.policy_id), c.state_after_next_stage);
    }
    // Now in step with its session: the document has nothing left to do.
    Json unchanged = request;
    // The execute is sent unconfirmed on purpose: with the policy back in step, it succeeds with
    // no actions to run.
    unchanged["mode"] = "execute";
    Answer last = Call(c.module, "import_params", unchanged);
    EXPECT_EQ(last.final["code"], "OK") << DumpCompact(last.final);
    EXPECT_TRUE(last.final["data"]["executed_actions"].empty());
  }
}

// Whatever a parameter holds, an unedited export imports as unchanged and
// exports the same text again, and the stored parameters keep their
// signature.
TEST_F(ParamsExchangeTest, UneditedExportOfOddValuesImportsAsUnchanged) {
  struct Case {
    const char* name;
    std::string line;
  };
  // The values test limits of the number formats, such as 2^53 + 1, which a double cannot hold
  // exactly, and both int64 bounds, along with long strings, escapes and nested arrays and tables
  // that a text export must reproduce unchanged.
  const Case cases[] = {
      {"negative zero", "ratio = -0.0"},
      {"near the largest double", "ratio = 1e308"},
      {"smallest subnormal", "ratio = 5e-324"},
      {"a tenth", "ratio = 0.1"},
      {"a whole float", "ratio = 2.0"},
      {"2^53 + 1", "count = 9007199254740993"},
      {"largest int64", "count = 9223372036854775807"},
      {"smallest int64", "count = -9223372036854775808"},
      {"long string", "text = \"" + std::string(5000, 'x') + "\""},
      {"non-ASCII and escapes", "text = \"h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \\\"q\\\" \\\\ \\t \\u0001 \\u00e9\""},
      {"nested arrays", "nested = [[1, 2], [3, [4.5, -0.0]], [], [\"a\", true, \"" + std::string(80, 'y') + "\"]]"},
      {"tables", "table = { a = { b = [1, { c = \"d\" }] }, e = -0.0, \"k y\" = 1e-7, f = {} }"},
  };
  // A single odd session is used for every case, and it stays at CREATED.
  const std::string id = Create("odd");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // At CREATED this execute needs no confirmation, so each case can set its value directly.
    Answer set = Import(id, "[odd]\n" + c.line + "\n", "execute");
    ASSERT_EQ(set.final["ok"], true) << DumpCompact(set.final);
    // The signature is read before the round trip, so a re-import that changed the stored value
    // would show up as a different signature.
    const std::string signature = PolicyRecord("odd").value("desired_signature", "");
    const std::string exported = ExportedText(id);

    Answer again = Import(id, exported, "execute");
    EXPECT_EQ(again.final["message"], "session params unchanged: " + id) << exported;
    EXPECT_EQ(again.final["data"]["changed_count"], 0);
    EXPECT_EQ(PolicyRecord("odd").value("desired_signature", ""), signature);
    // Exporting again after the re-import must give back exactly the same text.
    EXPECT_EQ(ExportedText(id), exported);
  }
}

}  // namespace
}  // namespace vorn_policy::testing
