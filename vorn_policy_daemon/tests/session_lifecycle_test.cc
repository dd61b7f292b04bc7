// The session lifecycle through the real socket of an in-process daemon:
// creation with its plan and confirmation, the six stages, rollback, close
// and discard, with policy scripts driven by control files.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "daemon_harness.h"
#include "resources/canonical_json.h"
#include "session_tree_fixture.h"
#include "store/store.h"

namespace vorn_policy::testing {
namespace {

using base::DumpCompact;
using base::Json;

using Answer = DaemonAnswer;

// Fixture with three policies and three targets: web runs profile main (p1, p2, p3), solo runs
// profile one (p1 only) and plain runs profile plain (p1, p2). Members are built in declaration
// order, so dir_ exists before tree_ takes its path. They are destroyed in reverse, so db_ closes
// before daemon_ stops.
class SessionLifecycleTest : public ::testing::Test {
 protected:
  SessionLifecycleTest() : tree_(dir_.path()) {
    tree_.AddPolicy({"p1", true});
    tree_.AddPolicy({"p2", true});
    tree_.AddPolicy({"p3", false});
    // p2 starts at "level = 2"; ConflictAndAdjustmentAtCreate rewrites this profile to change p2's
    // parameters under a live session.
    WriteMainProfile("level = 2");
    tree_.AddProfile("one", {{"p1", ""}});
    tree_.AddTarget("web", {"main"});
    tree_.AddTarget("solo", {"one"});
    // Target plain names profile plain before the next line adds it; both are in the tree before
    // the daemon starts.
    tree_.AddTarget("plain", {"plain"});
    tree_.AddProfile("plain", {{"p1", ""}, {"p2", ""}});
    // The daemon is emplaced last, so it starts over the finished tree.
    daemon_.emplace(tree_.root());
  }

  // Rewrites profile main with only p2's parameter text changed; p1 and p3 keep empty parameters.
  void WriteMainProfile(const std::string& p2_params) {
    tree_.AddProfile("main", {{"p1", ""}, {"p2", p2_params}, {"p3", ""}});
  }

  // Builds the request envelope with a fixed id. A nullopt `data` leaves the field out entirely,
  // which is how ReadersAndGateAnswerBeforeAnythingRuns reaches MISSING_FIELD rather than
  // INVALID_REQUEST.
  Answer Call(const std::string& action, const std::optional<Json>& data) {
    Json request = Json::object();
    request["id"] = "req-1";
    request["module"] = "sessions";
    request["action"] = action;
    if (data.has_value()) request["data"] = *data;
    return daemon_->Call(request);
  }

  // `session_id` is written after copying `extra`, so it overrides any session_id in `extra`;
  // extra carries options such as no_rollback.
  Answer Stage(const std::string& action, const std::string& session_id, const Json& extra = Json::object()) {
    Json data = extra;
    data["session_id"] = session_id;
    return Call(action, data);
  }

  // Records a failure but does not abort the test, then reads session_id from the final packet's
  // data.
  std::string Create(const std::string& target) {
    Answer a = Call("create", Json{{"target_id", target}});
    EXPECT_EQ(a.final["ok"], true) << DumpCompact(a.final);
    return a.final["data"]["session_id"].get<std::string>();
  }

  // Stops at the first stage whose answer is not ok. The ASSERT only leaves this helper, so
  // callers go on running after a failed stage.
  void DriveThrough(const std::string& session_id, const std::vector<std::string>& actions) {
    for (const std::string& action : actions) {
      Answer a = Stage(action, session_id);
      ASSERT_EQ(a.final["ok"], true) << action << ": " << DumpCompact(a.final);
    }
  }

  // A second connection to the daemon's database; requests are handled one
  // at a time, so reading between requests sees a settled state.
  store::Store& Db() {
    // Opened on first use and then kept, so every later read reuses this one connection.
    if (!db_.has_value()) {
      base::Result<store::Store> opened = store::Store::Open(daemon_->config().db_path.string());
      EXPECT_TRUE(opened.ok()) << opened.status().message();
      db_.emplace(std::move(*opened));
    }
    return *db_;
  }

  // Returns "(none)" both when the read fails and when no live row exists. A policy archived by
  // the last close of its last owner reads as "(none)".
  std::string PolicyState(const std::string& policy_id) {
    base::Result<std::optional<store::PolicyCurrentRow>> row = Db().GetPolicyCurrent(policy_id);
    if (!row.ok() || !row->has_value()) return "(none)";
    return store::PolicyStateName((*row)->state);
  }

  // Returns a default-constructed row when the session is missing, with the failure recorded.
  store::SessionRow SessionRow(const std::string& session_id) {
    base::Result<std::optional<store::SessionRow>> row = Db().GetSession(session_id);
    EXPECT_TRUE(row.ok() && row->has_value());
    return row.ok() && row->has_value() ? **row : store::SessionRow{};
  }

  TempDir dir_;
  SessionTree tree_;
  std::optional<InProcessDaemon> daemon_;
  std::optional<store::Store> db_;
};

// Final `data` must end with the progress records that were sent before it.
void ExpectProgressEcho(const Answer& a) {
  // Entries are compared by compact serialization, one to one, after the counts match.
  const Json& echoed = a.final["data"]["progress"];
  ASSERT_TRUE(echoed.is_array());
  ASSERT_EQ(echoed.size(), a.progress.size());
  for (std::size_t i = 0; i < a.progress.size(); ++i) EXPECT_EQ(DumpCompact(echoed[i]), DumpCompact(a.progress[i]));
}

TEST_F(SessionLifecycleTest, HappyPathThroughAllSixStages) {
  // Plan mode answers with a final packet only and writes nothing (see the ListSessions check
  // below).
  Answer plan = Call("create", Json{{"target_id", "plain"}, {"mode", "plan"}});
  ASSERT_EQ(plan.final["ok"], true) << DumpCompact(plan.final);
  EXPECT_EQ(plan.final["message"], "session create plan generated");
  EXPECT_TRUE(plan.progress.empty());
  const Json& plan_data = plan.final["data"];
  // Exactly twelve data keys, checked in this order.
  EXPECT_EQ(plan_data.size(), 12u);
  std::vector<std::string> keys;
  for (auto it = plan_data.begin(); it != plan_data.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "session_id", "target_ids", "profile_ids", "policy_ids", "selectors",
                                            "requires_confirmation", "plan_signature", "bindings", "adjustments",
                                            "conflicts", "resource_issues"}));
  // Rebuilds the signed document from the plan's bindings: target_id plus each policy's id and
  // desired signature, with adjusted false because this target needs no adjustment. Its compact
  // dump must hash to plan_signature.
  Json document = Json::object();
  document["target_id"] = "plain";
  document["policies"] = Json::array();
  for (const Json& binding : plan_data["bindings"]) {
    document["policies"].push_back(Json{{"policy_id", binding["policy_id"]},
                                        {"desired_signature", binding["desired_signature"]},
                                        {"adjusted", false}});
  }
  const std::string signature = plan_data["plan_signature"].get<std::string>();
  // 64 lowercase hex characters, the width of a SHA-256 digest.
  EXPECT_TRUE(std::regex_match(signature, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(signature, resources::Sha256Hex(DumpCompact(document)));
  EXPECT_TRUE(Db().ListSessions(-1)->empty());  // nothing written by the plan

  // Execute mode is confirmed here by the signature alone, without "confirmed": true.
  Answer created = Call("create", Json{{"target_id", "plain"}, {"confirmed_plan_signature", signature}});
  ASSERT_EQ(created.final["ok"], true) << DumpCompact(created.final);
  const std::string id = created.final["data"]["session_id"].get<std::string>();
  EXPECT_EQ(created.final["message"], "session created: " + id);
  // Create carries no progress echo, unlike the stages below.
  EXPECT_FALSE(created.final["data"].contains("progress"));

  struct StageCase {
    std::string action;
    std::string running;
    std::string done;
    std::string final_message;
    std::string status_after;
  };
  // One row per stage: the per-policy running and done messages, the final message, and the
  // session's stage_goal afterwards. The monitor stage reports itself as "monitor attach".
  const std::vector<StageCase> stages = {
      {"pre_check", "pre_check running", "ok: pre_check succeeded", "pre_check finished", "PRE_CHECKED"},
      {"backup", "backup running", "ok: backup succeeded", "backup finished", "BACKED_UP"},
      {"apply", "apply running", "ok: apply succeeded", "apply finished", "APPLIED"},
      {"verify", "verify running", "ok: verify passed", "verify finished", "VERIFIED"},
      {"commit", "commit running", "ok: commit succeeded", "commit finished", "COMMITTED"},
      {"monitor", "monitor attach running", "ok: monitor attached", "monitor attach finished", "MONITORED_COMMITTED"},
  };
  for (const StageCase& stage : stages) {
    Answer a = Stage(stage.action, id);
    ASSERT_EQ(a.final["ok"], true) << stage.action << ": " << DumpCompact(a.final);
    EXPECT_EQ(a.final["code"], "OK");
    EXPECT_EQ(a.final["message"], stage.final_message);
    // Target plain has two policies, so there are two packets each, running then ok. i=0 checks
    // packets 0 and 1 (p1); i=1 checks packets 2 and 3 (p2).
    ASSERT_EQ(a.progress.size(), 4u) << stage.action;
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(a.progress[2 * i]["stage"], stage.action);
      EXPECT_EQ(a.progress[2 * i]["status"], "running");
      EXPECT_EQ(a.progress[2 * i]["message"], stage.running);
      EXPECT_EQ(a.progress[2 * i + 1]["status"], "ok");
      EXPECT_EQ(a.progress[2 * i + 1]["message"], stage.done);
    }
    EXPECT_EQ(a.progress[0]["policy_id"], "p1");
    EXPECT_EQ(a.progress[2]["policy_id"], "p2");
    ExpectProgressEcho(a);
    const Json& counts = a.final["data"]["counts"];
    EXPECT_EQ(counts["policies_total"], 2);
    EXPECT_EQ(a.final["data"]["failed_policy_id"], nullptr);
    // stage_goal advances one status per stage.
    EXPECT_EQ(store::SessionStatusName(SessionRow(id).stage_goal), stage.status_after);
  }
  EXPECT_EQ(PolicyState("p1"), "MONITORED_COMMITTED");
  // After monitor the session state stays kCommitted, while stage_goal has moved to
  // MONITORED_COMMITTED.
  EXPECT_EQ(SessionRow(id).state, store::SessionState::kCommitted);

  // With no status left after MONITORED_COMMITTED, repeating monitor is refused, and the message
  // says no next action remains.
  Answer again = Stage("monitor", id);
  EXPECT_EQ(again.final["code"], "SESSION_STAGE_REJECTED");
  EXPECT_EQ(again.final["message"],
            "cannot run monitor when session status is MONITORED_COMMITTED; expected status is COMMITTED; next action "
            "is no further lifecycle action");
}

TEST_F(SessionLifecycleTest, ReadersAndGateAnswerBeforeAnythingRuns) {
  // Absent data gives MISSING_FIELD with an empty data object. Explicit null data, next, is a
  // different error (INVALID_REQUEST).
  Answer no_data = Call("pre_check", std::nullopt);
  EXPECT_EQ(no_data.final["code"], "MISSING_FIELD");
  EXPECT_EQ(no_data.final["message"], "missing required field: session_id");
  EXPECT_EQ(DumpCompact(no_data.final["data"]), "{}");
  Answer null_data = Call("apply", Json(nullptr));
  EXPECT_EQ(null_data.final["code"], "INVALID_REQUEST");
  EXPECT_EQ(null_data.final["message"], "sessions.apply data must be object");
  // The string "true" is refused where a JSON bool is required.
  Answer bad_flag = Call("close", Json{{"session_id", "s"}, {"no_rollback", "true"}});
  EXPECT_EQ(bad_flag.final["message"], "field must be bool: no_rollback");
  // Mode values are case-sensitive: "Plan" is rejected.
  Answer bad_mode = Call("create", Json{{"target_id", "web"}, {"mode", "Plan"}});
  EXPECT_EQ(bad_mode.final["code"], "INVALID_FIELD_VALUE");
  EXPECT_EQ(bad_mode.final["message"], "mode must be plan or execute");

  const std::string id = Create("web");
  // A CREATED session must be pre-checked first. The gate answers before any script runs: no
  // progress, and all counts zero, policies_total included.
  Answer gate = Stage("backup", id);
  EXPECT_EQ(gate.final["ok"], false);
  EXPECT_EQ(gate.final["code"], "SESSION_STAGE_REJECTED");
  EXPECT_EQ(gate.final["message"],
            "cannot run backup when session status is CREATED; expected status is PRE_CHECKED; next action is "
            "pre-check");
  EXPECT_TRUE(gate.progress.empty());
  EXPECT_EQ(DumpCompact(gate.final["data"]),
            "{\"ok\":false,\"session_id\":\"" + id +
                "\",\"failed_policy_id\":null,\"failed_policy_ids\":[],\"counts\":{\"policies_total\":0,"
                "\"succeeded\":0,\"failed\":0,\"noop\":0,\"skipped\":0},\"progress\":[]}");
  // An unknown session id is reported as SESSION_NOT_FOUND.
  Answer unknown = Stage("pre_check", "sess_unknown");
  EXPECT_EQ(unknown.final["code"], "SESSION_NOT_FOUND");
  EXPECT_EQ(unknown.final["message"], "session not found: sess_unknown");
}

TEST_F(SessionLifecycleTest, StageFailuresAreCountedNotFatal) {
  const std::string id = Create("web");
  DriveThrough(id, {"pre_check"});
  // p2's backup script exits 0 but writes nothing; the stage counts that as a failure, yet the
  // answer stays ok.
  tree_.SkipBackupOutput("p2");
  Answer backup = Stage("backup", id);
  ASSERT_EQ(backup.final["ok"], true);
  EXPECT_EQ(DumpCompact(backup.final["data"]["counts"]),
            "{\"policies_total\":3,\"succeeded\":2,\"failed\":1,\"noop\":0,\"skipped\":0}");
  EXPECT_EQ(backup.final["data"]["failed_policy_id"], "p2");
  // Index 3 is p2's result packet: packets 0 and 1 belong to p1, packets 2 and 3 to p2.
  EXPECT_EQ(backup.progress[3]["message"],
            "failed: backup failed (exit=0 stdout_len=0 stderr_len=0 stdout_truncated=false stderr_truncated=false)");
  EXPECT_EQ(PolicyState("p2"), "BACKUP_FAILED");

  // p2, left in BACKUP_FAILED, is skipped by apply rather than run.
  Answer apply = Stage("apply", id);
  EXPECT_EQ(apply.final["data"]["counts"]["skipped"], 1);
  EXPECT_EQ(apply.progress[3]["message"], "skipped: rejected by state machine (state=BACKUP_FAILED)");

  // Exit code 2 from p1's verify yields verify_result "unknown" and state VERIFY_FAILED. Its
  // progress packet reads failed, while counts put it under unknown, not failed.
  tree_.SetExit("p1", "verify", 2);
  Answer verify = Stage("verify", id);
  ASSERT_EQ(verify.final["ok"], true);
  EXPECT_EQ(verify.final["data"]["verify_result"], "unknown");
  EXPECT_EQ(DumpCompact(verify.final["data"]["counts"]),
            "{\"policies_total\":3,\"succeeded\":1,\"failed\":0,\"unknown\":1,\"noop\":0,\"skipped\":1,\"peek\":0}");
  EXPECT_EQ(verify.progress[1]["status"], "failed");
  EXPECT_EQ(PolicyState("p1"), "VERIFY_FAILED");

  // Commit lists both p1 and p2 (one failed verify, one never applied) and still moves the session
  // to kCommitted. Only p3 succeeds; the other two are counted as skipped.
  Answer commit = Stage("commit", id);
  ASSERT_EQ(commit.final["ok"], true);
  EXPECT_EQ(DumpCompact(commit.final["data"]["failed_policy_ids"]), "[\"p1\",\"p2\"]");
  EXPECT_EQ(DumpCompact(commit.final["data"]["counts"]),
            "{\"policies_total\":3,\"succeeded\":1,\"noop\":0,\"skipped\":2}");
  EXPECT_EQ(SessionRow(id).state, store::SessionState::kCommitted);

  // p3 cannot be monitored: counted as failed, the session still attaches.
  Answer monitor = Stage("monitor", id);
  ASSERT_EQ(monitor.final["ok"], true) << DumpCompact(monitor.final);
  // Index 5 is p3's result packet, the third policy's second packet. p1 and p2 are skipped because
  // they never committed.
  EXPECT_EQ(DumpCompact(monitor.final["data"]["counts"]),
            "{\"policies_total\":3,\"attached\":0,\"noop\":0,\"failed\":1,\"skipped\":2}");
  EXPECT_EQ(monitor.progress[5]["message"], "failed: policy does not support monitor");
  EXPECT_EQ(store::SessionStatusName(SessionRow(id).stage_goal), "MONITORED_COMMITTED");
}

TEST_F(SessionLifecycleTest, ConflictAndAdjustmentAtCreate) {
  const std::string first = Create("web");
  DriveThrough(first, {"pre_check"});
  WriteMainProfile("level = 3");  // p2's parameters change under a pre-checked policy

  // Plan and execute modes both refuse the conflicting create with the same code and message.
  for (const char* mode : {"plan", "execute"}) {
    Answer conflict = Call("create", Json{{"target_id", "web"}, {"mode", mode}});
    EXPECT_EQ(conflict.final["ok"], false);
    EXPECT_EQ(conflict.final["code"], "POLICY_PARAMS_CONFLICT");
    EXPECT_EQ(conflict.final["message"],
              "policy already belongs to an open session with different parameters before apply: p2");
    const Json& c = conflict.final["data"]["conflicts"][0];
    EXPECT_EQ(c["reason"], "existing open session has different configured parameters before apply");
    // Only level differs between the existing and requested parameters; mode appears on both sides
    // unchanged.
    EXPECT_EQ(DumpCompact(c["existing_configured"]), "{\"level\":2,\"mode\":\"strict\"}");
    EXPECT_EQ(DumpCompact(c["requested_configured"]), "{\"level\":3,\"mode\":\"strict\"}");
  }

  // p2's parameters are set back to level 2 before the first session is driven on.
  WriteMainProfile("level = 2");
  DriveThrough(first, {"backup", "apply"});
  WriteMainProfile("level = 3");  // now p2 is applied: the new session adopts its parameters
  Answer plan = Call("create", Json{{"target_id", "web"}, {"mode", "plan"}});
  ASSERT_EQ(plan.final["ok"], true) << DumpCompact(plan.final);
  EXPECT_EQ(plan.final["data"]["requires_confirmation"], true);
  const Json& adjustment = plan.final["data"]["adjustments"][0];
  EXPECT_EQ(adjustment["policy_id"], "p2");
  EXPECT_EQ(adjustment["reason"], "active open policy already uses different configured parameters");
  const std::string signature = plan.final["data"]["plan_signature"].get<std::string>();

  // Once a plan requires confirmation, "confirmed": true alone is refused, and the answer returns
  // the signature to confirm.
  Answer unconfirmed = Call("create", Json{{"target_id", "web"}, {"confirmed", true}});
  EXPECT_EQ(unconfirmed.final["code"], "CONFIRMATION_REQUIRED");
  EXPECT_EQ(unconfirmed.final["data"]["plan_signature"], signature);
  // A signature that does not match the current plan is reported as PLAN_CHANGED.
  Answer stale = Call("create", Json{{"target_id", "web"}, {"confirmed", true}, {"confirmed_plan_signature", "x"}});
  EXPECT_EQ(stale.final["code"], "PLAN_CHANGED");
  Answer confirmed =
      Call("create", Json{{"target_id", "web"}, {"confirmed", true}, {"confirmed_plan_signature", signature}});
  ASSERT_EQ(confirmed.final["ok"], true) << DumpCompact(confirmed.final);
  EXPECT_EQ(confirmed.final["data"]["adjustments"].size(), 1u);
  // The new session adopted the applied parameters, so p2 is still APPLIED rather than reset.
  EXPECT_EQ(PolicyState("p2"), "APPLIED");
}

TEST_F(SessionLifecycleTest, SharedPolicyRollbackAndClose) {
  // Both sessions own p1, the only policy of target solo.
  const std::string a = Create("solo");
  const std::string b = Create("solo");
  DriveThrough(a, {"pre_check", "backup", "apply"});
  DriveThrough(b, {"pre_check"});  // p1 is already BACKED_UP+: b's pre-check skips it

  // b is shallower: its rollback keeps p1 for a.
  Answer keep = Stage("rollback", b);
  ASSERT_EQ(keep.final["ok"], true) << DumpCompact(keep.final);
  // b's rollback leaves p1 alone because a, its other owner, is deeper. It counts as a noop, with
  // owner_count=2 in the message.
  EXPECT_EQ(keep.final["data"]["counts"]["noop"], 1);
  EXPECT_EQ(keep.progress[1]["message"],
            "noop: policy kept by another session at the same or deeper stage (owner_count=2)");
  EXPECT_EQ(PolicyState("p1"), "APPLIED");
  // b's own goal drops to CREATED even though p1 itself stays APPLIED.
  EXPECT_EQ(store::SessionStatusName(SessionRow(b).stage_goal), "CREATED");

  // a is the deepest: closing it releases p1 and reconciles it to b's goal.
  Answer close = Stage("close", a);
  ASSERT_EQ(close.final["ok"], true) << DumpCompact(close.final);
  // The whole data object is pinned except progress, which is spliced in from the answer itself
  // and checked elsewhere.
  EXPECT_EQ(DumpCompact(close.final["data"]),
            "{\"ok\":true,\"session_id\":\"" + a +
                "\",\"failed_policy_id\":null,\"counts\":{\"policies_total\":1,\"released\":1,\"closed\":0,"
                "\"rollback_succeeded\":0,\"rollback_not_needed\":0,\"no_rollback\":0,\"failed\":0},\"progress\":" +
                DumpCompact(close.final["data"]["progress"]) + "}");
  EXPECT_EQ(close.progress[1]["message"], "ok: owner released; policy reconciled to CREATED");
  EXPECT_EQ(PolicyState("p1"), "CREATED");

  // Closing twice is refused. A stage request on a closed session gets its own message, "session
  // is closed".
  Answer closed_again = Stage("close", a);
  EXPECT_EQ(closed_again.final["code"], "SESSION_CLOSED");
  EXPECT_EQ(closed_again.final["message"], "session is already closed: " + a);
  EXPECT_EQ(Stage("pre_check", a).final["message"], "session is closed: " + a);

  // b is now the only owner: closing it archives p1.
  Answer last = Stage("close", b);
  ASSERT_EQ(last.final["ok"], true);
  EXPECT_EQ(last.final["data"]["counts"]["rollback_not_needed"], 1);
  // No owner remains, so p1's live row is archived.
  EXPECT_EQ(PolicyState("p1"), "(none)");
}

TEST_F(SessionLifecycleTest, BlockedCloseResumesAndDiscard) {
  const std::string id = Create("web");
  DriveThrough(id, {"pre_check", "backup", "apply"});
  // p2's rollback exits 5, which blocks the close.
  tree_.SetExit("p2", "rollback", 5);
  // Close walks the policies in reverse: p3 is rolled back and closed, p2 fails and stops the
  // walk, and p1 is never reached.
  Answer blocked = Stage("close", id);
  EXPECT_EQ(blocked.final["ok"], false);
  EXPECT_EQ(blocked.final["code"], "POLICY_ACTION_FAILED");
  EXPECT_EQ(blocked.final["message"], "close blocked by policy: p2");
  EXPECT_EQ(blocked.final["data"]["failed_policy_id"], "p2");
  EXPECT_EQ(DumpCompact(blocked.final["data"]["counts"]),
            "{\"policies_total\":3,\"released\":0,\"closed\":1,\"rollback_succeeded\":1,\"rollback_not_needed\":0,"
            "\"no_rollback\":0,\"failed\":1}");
  // Two packets each for p3 and p2; none for p1.
  ASSERT_EQ(blocked.progress.size(), 4u);
  EXPECT_EQ(blocked.progress[3]["message"],
            "failed: rollback failed (exit=5 stdout_len=0 stderr_len=0 stdout_truncated=false stderr_truncated=false)");
  ExpectProgressEcho(blocked);
  EXPECT_EQ(PolicyState("p2"), "ROLLBACK_FAILED");
  EXPECT_EQ(PolicyState("p1"), "APPLIED");
  // The cursor stays on the blocking policy, so a repeated close resumes from there.
  EXPECT_EQ(SessionRow(id).cursor_policy_id, std::optional<std::string>("p2"));

  tree_.ClearExit("p2", "rollback");
  // The resumed close starts at p2 and then closes p2 and p1, giving closed 2.
  Answer resumed = Stage("close", id);
  ASSERT_EQ(resumed.final["ok"], true) << DumpCompact(resumed.final);
  EXPECT_EQ(resumed.progress[0]["policy_id"], "p2");
  EXPECT_EQ(resumed.final["data"]["counts"]["closed"], 2);
  EXPECT_EQ(SessionRow(id).state, store::SessionState::kClosed);

  const std::string discard = Create("web");
  DriveThrough(discard, {"pre_check", "backup", "apply"});
  // Clears recorded script calls, so Calls below holds only this discard's runs.
  tree_.ClearCalls();
  // no_rollback closes all three policies without running any rollback script, and p1 is archived.
  Answer dropped = Stage("close", discard, Json{{"no_rollback", true}});
  ASSERT_EQ(dropped.final["ok"], true) << DumpCompact(dropped.final);
  EXPECT_EQ(dropped.final["data"]["counts"]["no_rollback"], 3);
  for (const std::string& call : tree_.Calls()) EXPECT_EQ(call.find("rollback"), std::string::npos) << call;
  EXPECT_EQ(PolicyState("p1"), "(none)");
}

}  // namespace
}  // namespace vorn_policy::testing
