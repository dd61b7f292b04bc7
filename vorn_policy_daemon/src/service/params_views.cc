/*
 * Builds the JSON objects answered for parameter export and import. Each field of the result
 * record is assigned in turn, so the wire order is the order of these assignments, as the view
 * tests pin it. Empty ids and failure texts are written as null through TextOrNull. The nested
 * change lists are built by the two helpers.
 */
#include "service/params_views.h"

#include <string>

namespace vorn_policy::service {
namespace {

using base::Json;

// Empty means absent: "" becomes null, and any other text stays a string.
Json TextOrNull(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

// Builds one object per change, with old_value and new_value assigned as given, so a null value
// stays null.
Json ParameterChangesView(const std::vector<resources::ParameterChange>& changes) {
  Json array = Json::array();
  for (const resources::ParameterChange& change : changes) {
    Json item = Json::object();
    item["path"] = change.path;
    item["description"] = change.description;
    item["old_value"] = change.old_value;
    item["new_value"] = change.new_value;
    array.push_back(std::move(item));
  }
  return array;
}

Json ChangedView(const std::vector<resources::ChangedPolicy>& changed) {
  Json array = Json::array();
  for (const resources::ChangedPolicy& policy : changed) {
    Json item = Json::object();
    item["policy_id"] = policy.policy_id;
    item["old_signature"] = policy.old_signature;
    item["desired_signature"] = policy.desired_signature;
    item["parameter_changes"] = ParameterChangesView(policy.parameter_changes);
    array.push_back(std::move(item));
  }
  return array;
}

}  // namespace

Json BuildParamsExportView(const params::ParamsExportResult& result) {
  Json view = Json::object();
  // ok reflects only the status; the status code and message are not part of this view.
  view["ok"] = result.status.ok();
  view["session_id"] = result.session_id;
  // A whole-session export has an empty policy_id, shown as null; a policy export shows its id.
  view["policy_id"] = TextOrNull(result.policy_id);
  view["target_id"] = result.target_id;
  view["profile_id"] = result.profile_id;
  view["policies_count"] = result.policies_count;
  view["toml_text"] = result.toml_text;
  Json policies = Json::array();
  for (const params::ExportedPolicyParams& policy : result.policies) {
    Json item = Json::object();
    item["policy_id"] = policy.policy_id;
    item["desired_signature"] = policy.desired_signature;
    item["desired"] = policy.desired;
    policies.push_back(std::move(item));
  }
  view["policies"] = std::move(policies);
  return view;
}

Json BuildParamsImportView(const params::ParamsImportResult& result) {
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["session_id"] = result.session_id;
  view["policy_id"] = TextOrNull(result.policy_id);
  view["replay_scope"] = result.replay_scope;
  view["affected_sessions"] = base::StringArray(result.affected_sessions);
  view["mode"] = result.mode;
  view["current_session_state"] = result.current_session_state;
  view["current_stage"] = result.current_stage;
  view["final_session_state"] = result.final_session_state;
  view["final_stage_goal"] = result.final_stage_goal;
  view["target_stage_after_replay"] = result.target_stage_after_replay;
  view["requires_confirmation"] = result.requires_confirmation;
  view["rollback_required"] = result.rollback_required;
  view["plan_signature"] = result.plan_signature;
  // Both counts are cast to std::int64_t before assignment, so they are written as JSON integers
  // whatever their own type.
  view["changed_count"] = static_cast<std::int64_t>(result.changed_count);
  view["unchanged_count"] = static_cast<std::int64_t>(result.unchanged_count);
  view["failed_action"] = TextOrNull(result.failed_action);
  view["failed_policy_id"] = TextOrNull(result.failed_policy_id);
  view["replay_actions"] = base::StringArray(result.replay_actions);
  view["executed_actions"] = base::StringArray(result.executed_actions);
  view["changed"] = ChangedView(result.changed);
  return view;
}

}  // namespace vorn_policy::service
