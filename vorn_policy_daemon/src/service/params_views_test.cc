/*
 * Tests of the two views. They compare whole compact dumps, so member order, defaults and null
 * handling are all pinned, and any change to the order of assignments in the views shows up here.
 */
#include "service/params_views.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorn_policy::service {
namespace {

using base::Json;

TEST(ParamsViews, ExportView) {
  params::ParamsExportResult result;
  result.status = base::OkStatus("policy params exported: p1");
  result.policy_id = "p1";
  result.policies_count = 1;
  result.toml_text = "[p1]\nlevel = 1\n";
  // Built positionally as policy_id, desired_signature, desired.
  result.policies.push_back({"p1", "sig", testing::ParseJsonOrFail(R"({"level":1})")});
  EXPECT_EQ(base::DumpCompact(BuildParamsExportView(result)),
            R"({"ok":true,"session_id":"","policy_id":"p1","target_id":"","profile_id":"","policies_count":1,)"
            R"("toml_text":"[p1]\nlevel = 1\n","policies":[{"policy_id":"p1","desired_signature":"sig",)"
            R"("desired":{"level":1}}]})");

  // A default record with only a status and a session id shows the defaults: empty strings, a zero
  // count, a null policy_id and an empty policies array. ok is false because the status is not OK.
  params::ParamsExportResult failed;
  failed.status = base::Status("SESSION_NOT_FOUND", "session not found: s");
  failed.session_id = "s";
  EXPECT_EQ(base::DumpCompact(BuildParamsExportView(failed)),
            R"({"ok":false,"session_id":"s","policy_id":null,"target_id":"","profile_id":"","policies_count":0,)"
            R"("toml_text":"","policies":[]})");
}

TEST(ParamsViews, ImportView) {
  params::ParamsImportResult result;
  result.status = base::Status("POLICY_ACTION_FAILED", "failed");
  result.session_id = "s";
  result.mode = "execute";
  result.current_session_state = "OPEN";
  result.current_stage = "APPLIED";
  result.final_session_state = "OPEN";
  result.final_stage_goal = "BACKED_UP";
  result.target_stage_after_replay = "APPLIED";
  result.requires_confirmation = true;
  result.rollback_required = true;
  result.plan_signature = "abc";
  result.replay_actions = {"pre_check", "backup", "apply"};
  // executed_actions may hold steps that are not in replay_actions, here a leading rollback; the
  // view copies both lists as they are.
  result.executed_actions = {"rollback", "pre_check", "backup", "apply"};
  result.failed_action = "apply";
  result.failed_policy_id = "p2";
  result.changed_count = 1;
  result.unchanged_count = 2;
  // Built positionally as policy id, old signature and desired signature, then one parameter
  // change of path, description, old value and new value. The null new value is written as null.
  result.changed.push_back({"p2", "old", "new", {{"level", "how strict", Json(1), Json(nullptr)}}});
  EXPECT_EQ(base::DumpCompact(BuildParamsImportView(result)),
            R"({"ok":false,"session_id":"s","policy_id":null,"replay_scope":"","affected_sessions":[],)"
            R"("mode":"execute","current_session_state":"OPEN","current_stage":"APPLIED",)"
            R"("final_session_state":"OPEN","final_stage_goal":"BACKED_UP","target_stage_after_replay":"APPLIED",)"
            R"("requires_confirmation":true,"rollback_required":true,"plan_signature":"abc","changed_count":1,)"
            R"("unchanged_count":2,"failed_action":"apply","failed_policy_id":"p2",)"
            R"("replay_actions":["pre_check","backup","apply"],)"
            R"("executed_actions":["rollback","pre_check","backup","apply"],)"
            R"("changed":[{"policy_id":"p2","old_signature":"old","desired_signature":"new",)"
            R"("parameter_changes":[{"path":"level","description":"how strict","old_value":1,"new_value":null}]}]})");

  // A successful policy import: with the failure texts unset, failed_action and failed_policy_id
  // come out as null, and affected_sessions keeps its order.
  params::ParamsImportResult policy;
  policy.status = base::OkStatus("policy params import plan");
  policy.policy_id = "p1";
  policy.replay_scope = "policy";
  policy.affected_sessions = {"a", "b"};
  const Json view = BuildParamsImportView(policy);
  EXPECT_EQ(view["ok"], true);
  EXPECT_EQ(view["policy_id"], "p1");
  EXPECT_EQ(base::DumpCompact(view["affected_sessions"]), R"(["a","b"])");
  EXPECT_TRUE(view["failed_action"].is_null());
  EXPECT_TRUE(view["failed_policy_id"].is_null());
}

}  // namespace
}  // namespace vorn_policy::service
