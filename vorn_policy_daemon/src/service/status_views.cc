/*
 * Builds the JSON answers for session status, policy status, on-demand policy monitor runs and
 * event pages from their result records. The public builders first fill nested arrays through the
 * two local helpers (one event entry, one monitor step), then place them in the top-level object
 * after ok and the identifying ids. States are written by name through the store's name functions,
 * and optional fields go through NullableJson. Absent sub-records become null rather than being
 * dropped; payload_raw is the only member ever left out.
 */
#include "service/status_views.h"

#include <cstdint>

#include "service/session_views.h"

namespace vorn_policy::service {

using base::Json;
using base::NullableJson;

namespace {

// payload is written as given even when it did not parse; the tests pass null there.
Json BuildEventEntryView(const events::EventsPageEntry& entry) {
  const store::EventRow& row = entry.row;
  Json view = Json::object();
  view["event_id"] = row.event_id;
  view["subject_type"] = row.subject_type;
  view["subject_id"] = row.subject_id;
  view["source_type"] = row.source_type;
  view["source_id"] = row.source_id;
  view["session_id"] = NullableJson(row.session_id);
  view["policy_id"] = NullableJson(row.policy_id);
  view["kind"] = row.kind;
  view["created_at"] = row.created_at;
  view["payload_json_valid"] = entry.payload_json_valid;
  view["payload"] = entry.payload;
  // Left out, not null, when the payload parsed.
  if (!entry.payload_json_valid) view["payload_raw"] = row.payload_json;
  return view;
}

// The step's own succeeded flag is not written; the monitor view's counts carry that tally
// instead. verify_result and exit_code are null whenever the step record leaves them unset.
Json BuildMonitorStepView(const policy::MonitorActionResult& step) {
  Json view = Json::object();
  view["action"] = step.action;
  view["policy_id"] = step.policy_id;
  view["before_state"] = store::PolicyStateName(step.before_state);
  view["after_state"] = store::PolicyStateName(step.after_state);
  view["acceptance"] = step.acceptance;
  view["outcome"] = step.outcome;
  view["message"] = step.message;
  view["verify_result"] = NullableJson(step.verify_result);
  view["exit_code"] = NullableJson(step.exit_code);
  return view;
}

}  // namespace

Json BuildSessionSummaryView(const std::optional<sessions::SessionSummary>& session) {
  // A missing session gives JSON null in place of an object, and the status view nests that value
  // under session.
  if (!session.has_value()) return Json(nullptr);
  Json view = Json::object();
  view["session_id"] = session->session_id;
  view["state"] = store::SessionStateName(session->state);
  view["stage_goal"] = store::SessionStatusName(session->stage_goal);
  view["target_id"] = session->target_id;
  view["profile_id"] = session->profile_id;
  // Only selectors is parsed; target_id and profile_id are written as the stored text, even when
  // that text is JSON.
  view["selectors"] = ParseJsonObjectText(session->selectors);
  view["cursor_policy_id"] = NullableJson(session->cursor_policy_id);
  return view;
}

Json BuildSessionStatusView(const sessions::SessionStatusResult& result) {
  Json policies = Json::array();
  for (const sessions::SessionPolicyStatus& entry : result.policies) {
    Json item = Json::object();
    item["policy_id"] = entry.policy_id;
    item["state"] = store::PolicyStateName(entry.state);
    // stage_rank is widened to int64 for the JSON number.
    item["stage_rank"] = static_cast<std::int64_t>(entry.stage_rank);
    // The goal-relation name is copied into a std::string before it is assigned.
    item["relation_to_goal"] = std::string(policy::GoalRelationName(entry.relation_to_goal));
    item["degraded"] = entry.degraded;
    policies.push_back(std::move(item));
  }
  Json counts = Json::object();
  // The counts are copied from the result's own fields, not counted from the policies array.
  counts["policies_total"] = result.policies_total;
  counts["lagging"] = result.lagging;
  counts["at_goal"] = result.at_goal;
  counts["ahead"] = result.ahead;
  counts["degraded"] = result.degraded;

  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["session_id"] = result.session_id;
  view["session"] = BuildSessionSummaryView(result.session);
  view["policies"] = std::move(policies);
  view["counts"] = std::move(counts);
  return view;
}

Json BuildPolicyStatusView(const policies::PolicyStatusResult& result) {
  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["policy_id"] = result.policy_id;
  // Absent details and absent owners each become null on their own; owners that are present but
  // empty give an empty sessions list and a count of 0.
  if (result.policy.has_value()) {
    const policies::PolicyStatusDetails& details = *result.policy;
    Json policy = Json::object();
    policy["policy_id"] = details.policy_id;
    policy["state"] = store::PolicyStateName(details.state);
    policy["stage_rank"] = static_cast<std::int64_t>(details.stage_rank);
    policy["degraded"] = details.degraded;
    policy["desired_signature"] = details.desired_signature;
    policy["created_at"] = details.created_at;
    policy["updated_at"] = details.updated_at;
    view["policy"] = std::move(policy);
  } else {
    view["policy"] = nullptr;
  }
  if (result.owners.has_value()) {
    Json owners = Json::object();
    owners["sessions"] = base::StringArray(result.owners->sessions);
    owners["count"] = result.owners->count;
    view["owners"] = std::move(owners);
  } else {
    view["owners"] = nullptr;
  }
  return view;
}

Json BuildPolicyMonitorView(const policies::PolicyMonitorResult& result) {
  Json steps = Json::array();
  // As with session status, the counts below come from the result's fields, not from the steps.
  for (const policy::MonitorActionResult& step : result.steps) steps.push_back(BuildMonitorStepView(step));
  Json counts = Json::object();
  counts["steps_total"] = result.steps_total;
  counts["succeeded"] = result.succeeded;
  counts["failed"] = result.failed;
  counts["skipped"] = result.skipped;

  Json view = Json::object();
  view["ok"] = result.status.ok();
  view["policy_id"] = result.policy_id;
  // Both states are optional and become null when unset, as for a refused run.
  view["initial_state"] = NullableJson(result.initial_state);
  view["final_state"] = NullableJson(result.final_state);
  view["steps"] = std::move(steps);
  view["counts"] = std::move(counts);
  return view;
}

Json BuildEventsPageView(const events::EventsPage& page) {
  Json events = Json::array();
  for (const events::EventsPageEntry& entry : page.events) events.push_back(BuildEventEntryView(entry));
  Json view = Json::object();
  view["ok"] = page.status.ok();
  view["session_id"] = NullableJson(page.session_id);
  view["policy_id"] = NullableJson(page.policy_id);
  view["page_size"] = page.page_size;
  view["after_event_id"] = NullableJson(page.after_event_id);
  view["events"] = std::move(events);
  // count is the number of entries on this page, taken from the vector, not a stored total.
  view["count"] = static_cast<std::int64_t>(page.events.size());
  view["next_after_event_id"] = NullableJson(page.next_after_event_id);
  return view;
}

}  // namespace vorn_policy::service
