/*
 * Turns session lifecycle result records into JSON objects. The walk-style views (stage, verify,
 * commit, monitor attach, close) all start from the same three-member head built by WalkViewHead,
 * then add their own members, including a counts object that differs per action. The create view
 * instead builds its selectors, bindings, adjustments, conflicts and resource issues through the
 * array helpers in the anonymous namespace. No builder touches the store: each reads only its
 * argument and returns a fresh object.
 */
#include "service/session_views.h"

#include <optional>

#include "service/resource_views.h"

namespace vorn_policy::service {

using base::Json;

namespace {

// The members every walk view opens with, in wire order.
Json WalkViewHead(const sessions::SessionWalkResult& result) {
  // ok mirrors only whether the status is OK; no view in this file writes the status code or
  // message.
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["session_id"] = result.session_id;
  // An unset failed_policy_id is written as JSON null rather than left out, so every walk view
  // carries this member, as the tests show when no policy failed.
  view["failed_policy_id"] = base::NullableJson(result.failed_policy_id);
  return view;
}

// One object per binding in input order; an empty vector gives [].
Json BindingsView(const std::vector<sessions::SessionBindingSummary>& bindings) {
  Json array = Json::array();
  for (const sessions::SessionBindingSummary& binding : bindings) {
    Json item = Json::object();
    item["policy_id"] = binding.policy_id;
    item["desired_signature"] = binding.desired_signature;
    item["created_new"] = binding.created_new;
    array.push_back(std::move(item));
  }
  return array;
}

Json AdjustmentsView(const std::vector<sessions::ParamsAdjustment>& adjustments) {
  Json array = Json::array();
  for (const sessions::ParamsAdjustment& adjustment : adjustments) {
    Json item = Json::object();
    item["policy_id"] = adjustment.policy_id;
    item["requested_configured"] = adjustment.requested_configured;
    item["adjusted_configured"] = adjustment.adjusted_configured;
    item["reason"] = adjustment.reason;
    array.push_back(std::move(item));
  }
  return array;
}

// reason is a fixed sentence, not read from the conflict record. The configured texts go through
// ParseJsonOrText, so JSON text is embedded as its value and anything else as a string: "abc"
// stays the string "abc", while {"x":1} becomes an object.
Json ConflictsView(const std::vector<sessions::ParamsConflict>& conflicts) {
  Json array = Json::array();
  for (const sessions::ParamsConflict& conflict : conflicts) {
    Json item = Json::object();
    item["policy_id"] = conflict.policy_id;
    item["existing_signature"] = conflict.existing_signature;
    item["requested_signature"] = conflict.requested_signature;
    item["reason"] = "existing open session has different configured parameters before apply";
    item["existing_configured"] = base::ParseJsonOrText(conflict.existing_configured);
    item["requested_configured"] = base::ParseJsonOrText(conflict.requested_configured);
    array.push_back(std::move(item));
  }
  return array;
}

}  // namespace

// A failed strict parse and any non-object value, such as [1], both yield an empty object, so
// callers can always treat the result as an object. A parsed object keeps its member order.
Json ParseJsonObjectText(std::string_view text) {
  base::Result<Json> parsed = base::ParseJsonStrict(text);
  if (parsed.ok() && parsed->is_object()) return std::move(*parsed);
  return Json::object();
}

// The three id lists are written twice, at the top level and again inside selectors, both from the
// same vectors, so the two copies cannot differ. Even with every list empty, the view still has
// all twelve members.
Json BuildSessionCreateView(const sessions::SessionCreateResult& result) {
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["session_id"] = result.session_id;
  view["target_ids"] = base::StringArray(result.target_ids);
  view["profile_ids"] = base::StringArray(result.profile_ids);
  view["policy_ids"] = base::StringArray(result.policy_ids);
  Json selectors = Json::object();
  selectors["target_ids"] = base::StringArray(result.target_ids);
  selectors["profile_ids"] = base::StringArray(result.profile_ids);
  selectors["policy_ids"] = base::StringArray(result.policy_ids);
  view["selectors"] = std::move(selectors);
  view["requires_confirmation"] = result.requires_confirmation;
  view["plan_signature"] = result.plan_signature;
  view["bindings"] = BindingsView(result.bindings);
  view["adjustments"] = AdjustmentsView(result.adjustments);
  view["conflicts"] = ConflictsView(result.conflicts);
  view["resource_issues"] = BuildIssueArray(result.resource_issues);
  return view;
}

// failed_policy_ids lists every failed policy, while the head's failed_policy_id holds a single
// id; counts holds the total plus four tallies.
Json BuildStageActionView(const sessions::SessionStageResult& result) {
  Json view = WalkViewHead(result);
  view["failed_policy_ids"] = base::StringArray(result.failed_policy_ids);
  Json counts = Json::object();
  counts["policies_total"] = result.policies_total;
  counts["succeeded"] = result.succeeded;
  counts["failed"] = result.failed;
  counts["noop"] = result.noop;
  counts["skipped"] = result.skipped;
  view["counts"] = std::move(counts);
  return view;
}

// Adds verify_result after the failed ids (null when unset) and two tallies the stage view lacks:
// unknown and peek.
Json BuildVerifyView(const sessions::SessionVerifyResult& result) {
  Json view = WalkViewHead(result);
  view["failed_policy_ids"] = base::StringArray(result.failed_policy_ids);
  view["verify_result"] = base::NullableJson(result.verify_result);
  Json counts = Json::object();
  counts["policies_total"] = result.policies_total;
  counts["succeeded"] = result.succeeded;
  counts["failed"] = result.failed;
  counts["unknown"] = result.unknown;
  counts["noop"] = result.noop;
  counts["skipped"] = result.skipped;
  counts["peek"] = result.peek;
  view["counts"] = std::move(counts);
  return view;
}

// Commit counts have no failed tally, only succeeded, noop and skipped besides the total.
Json BuildCommitView(const sessions::SessionCommitResult& result) {
  Json view = WalkViewHead(result);
  view["failed_policy_ids"] = base::StringArray(result.failed_policy_ids);
  Json counts = Json::object();
  counts["policies_total"] = result.policies_total;
  counts["succeeded"] = result.succeeded;
  counts["noop"] = result.noop;
  counts["skipped"] = result.skipped;
  view["counts"] = std::move(counts);
  return view;
}

// attached takes the place of succeeded in these counts.
Json BuildMonitorAttachView(const sessions::SessionMonitorResult& result) {
  Json view = WalkViewHead(result);
  view["failed_policy_ids"] = base::StringArray(result.failed_policy_ids);
  Json counts = Json::object();
  counts["policies_total"] = result.policies_total;
  counts["attached"] = result.attached;
  counts["noop"] = result.noop;
  counts["failed"] = result.failed;
  counts["skipped"] = result.skipped;
  view["counts"] = std::move(counts);
  return view;
}

// Unlike the other walk views, close writes no failed_policy_ids list, and its counts split the
// rollback outcomes into three tallies.
Json BuildSessionCloseView(const sessions::SessionCloseResult& result) {
  Json view = WalkViewHead(result);
  Json counts = Json::object();
  counts["policies_total"] = result.policies_total;
  counts["released"] = result.released;
  counts["closed"] = result.closed;
  counts["rollback_succeeded"] = result.rollback_succeeded;
  counts["rollback_not_needed"] = result.rollback_not_needed;
  counts["no_rollback"] = result.no_rollback;
  counts["failed"] = result.failed;
  view["counts"] = std::move(counts);
  return view;
}

}  // namespace vorn_policy::service
