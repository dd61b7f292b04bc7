/*
 * Turns query results into JSON answers that nest one view inside another. A session's or
 * profile's answer holds one policy view per result, in result order, and a target's answer holds
 * one profile view per profile. Each level writes its own `ok` from its own status and copies its
 * counts from the result instead of tallying the nested views. Optional fields go through
 * NullableJson, so an absent value is still written as a member with a null value.
 */
#include "service/query_views.h"

#include <string>

#include "service/status_views.h"

namespace vorn_policy::service {

using base::Json;
using base::NullableJson;

namespace {

// Every member is written on each call, and an empty optional becomes null, so a query that never
// ran has the same keys as one that did.
Json BuildCurrentView(const policies::PolicyQueryCurrent& current) {
  Json view = Json::object();
  view["kind"] = std::string(policies::QueryValueKindName(current.kind));
  view["value"] = current.value;
  view["message"] = current.message;
  view["queried_at"] = NullableJson(current.queried_at);
  view["exit_code"] = NullableJson(current.exit_code);
  view["stdout_truncated"] = NullableJson(current.stdout_truncated);
  view["stderr_truncated"] = NullableJson(current.stderr_truncated);
  return view;
}


// Written after a `profiles_total` where the answer has one.
void AppendCounts(Json& counts, const queries::QueryCounts& tally) {
  // Members go in after whatever the caller has already written; the target view relies on that to
  // put profiles_total first.
  counts["policies_total"] = tally.policies_total;
  counts["known"] = tally.known;
  counts["unknown"] = tally.unknown;
  counts["error"] = tally.error;
  counts["unsupported"] = tally.unsupported;
}

// The members a session's and a profile's answer end with.
void AppendPoliciesAndCounts(Json& view, const std::vector<policies::PolicyQueryResult>& policies,
                             const queries::QueryCounts& tally) {
  // Views follow the order of `policies` and none is skipped, so the array's length need not match
  // counts.policies_total (a profile with one view can report a total of 7).
  Json array = Json::array();
  for (const policies::PolicyQueryResult& policy : policies) array.push_back(BuildPolicyQueryView(policy));
  view["policies"] = std::move(array);
  Json counts = Json::object();
  AppendCounts(counts, tally);
  view["counts"] = std::move(counts);
}

}  // namespace

Json BuildPolicyQueryView(const policies::PolicyQueryResult& result) {
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["policy_id"] = result.policy_id;
  // A result with no state, such as a policy that was not found, shows state as null.
  view["state"] = result.state.has_value() ? Json(store::PolicyStateName(*result.state)) : Json(nullptr);
  view["query_supported"] = result.query_supported;
  // Written by name even when the query did not run; the not-found result in the test shows
  // "unknown".
  view["verify_status"] = std::string(policy::VerifyResultName(result.verify_status));
  view["desired"] = result.desired;
  view["current"] = BuildCurrentView(result.current);
  return view;
}

Json BuildSessionQueryView(const queries::SessionQueryResult& result) {
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["session_id"] = result.session_id;
  view["failed_policy_id"] = NullableJson(result.failed_policy_id);
  view["session"] = BuildSessionSummaryView(result.session);
  // Appended last, so policies and counts follow the session summary in the object.
  AppendPoliciesAndCounts(view, result.policies, result.counts);
  return view;
}

Json BuildProfileQueryView(const queries::ProfileQueryResult& result) {
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["profile_id"] = result.profile_id;
  view["failed_policy_id"] = NullableJson(result.failed_policy_id);
  AppendPoliciesAndCounts(view, result.policies, result.counts);
  return view;
}

Json BuildTargetQueryView(const queries::TargetQueryResult& result) {
  // Profiles are built first and moved in later; the insertion order below still puts ok first.
  Json profiles = Json::array();
  for (const queries::ProfileQueryResult& profile : result.profiles) {
    profiles.push_back(BuildProfileQueryView(profile));
  }
  Json counts = Json::object();
  // Set before AppendCounts so it leads the counts object.
  counts["profiles_total"] = result.profiles_total;
  AppendCounts(counts, result.counts);

  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["target_id"] = result.target_id;
  view["failed_profile_id"] = NullableJson(result.failed_profile_id);
  view["failed_policy_id"] = NullableJson(result.failed_policy_id);
  view["profiles"] = std::move(profiles);
  view["counts"] = std::move(counts);
  return view;
}

}  // namespace vorn_policy::service
