/*
 * Computes which parameter leaves an import changes for each policy, then builds the plan an
 * operator confirms and signs it. ResolvePolicyImportEntry resolves a policy's desired parameters
 * and compares their canonical text and signature with what is stored; it runs DiffParams only
 * when the texts differ. BuildImportPlan splits the entries into changed and unchanged, copies the
 * replay decision over, and hashes the compact object that PlanObject builds. The order in which
 * PlanObject inserts members is the order they appear in the signed text, as the expected strings
 * in the tests show.
 */
#include "resources/params_plan.h"

#include <algorithm>
#include <utility>

#include "resources/canonical_json.h"
#include "resources/desired_params.h"
#include "resources/params_document.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

// A shared null stands in for a missing member or element, so DiffParams can always pass a
// reference, and a missing side compares equal to an explicit null.
const Json& NullJson() {
  static const Json kNull;
  return kNull;
}

void AppendLeafChange(const Json& old_value, const Json& new_value, const Json& schema,
                      const std::vector<std::string>& path, std::vector<ParameterChange>& changes) {
  // An empty path means both values are root leaves; this difference is dropped, not reported.
  if (path.empty()) return;
  // Segments join with ".", so the path {"k","1"} becomes "k.1"; the description is looked up by
  // the segment list, not by the joined text.
  std::string text;
  for (const std::string& segment : path) {
    if (!text.empty()) text.push_back('.');
    text.append(segment);
  }
  changes.push_back(ParameterChange{std::move(text), LookupParamDescription(schema, path), old_value, new_value});
}

Json PlanObject(const ImportPreparedPlan& plan, std::string_view plan_type, const Json& scope) {
  // Sorts pointers rather than the entries, so `plan.changed` keeps entry order while the signed
  // text does not depend on it; the stable sort keeps duplicate ids in entry order.
  std::vector<const ChangedPolicy*> changed;
  changed.reserve(plan.changed.size());
  for (const ChangedPolicy& c : plan.changed) changed.push_back(&c);
  std::stable_sort(changed.begin(), changed.end(),
                   [](const ChangedPolicy* a, const ChangedPolicy* b) { return a->policy_id < b->policy_id; });

  Json changed_array = Json::array();
  for (const ChangedPolicy* c : changed) {
    // Parameter changes are left out of the signed item, so only the two signatures of a changed
    // policy count toward the plan signature.
    Json item = Json::object();
    item["policy_id"] = c->policy_id;
    item["old_signature"] = c->old_signature;
    item["desired_signature"] = c->desired_signature;
    changed_array.push_back(std::move(item));
  }
  Json actions = Json::array();
  for (const std::string& action : plan.replay_actions) actions.push_back(action);

  Json text = Json::object();
  text["plan_type"] = plan_type;
  text["current_session_state"] = plan.current_session_state;
  text["current_stage"] = plan.current_stage;
  text["target_stage_after_replay"] = plan.target_stage_after_replay;
  text["rollback_required"] = plan.rollback_required;
  text["replay_actions"] = std::move(actions);
  text["changed"] = std::move(changed_array);
  text["unchanged_count"] = plan.unchanged_count;
  if (!plan.lagging.empty()) text["lagging"] = base::StringArray(plan.lagging);
  if (scope.is_object()) {
    // Scope members come after the plan's own members; a scope key equal to a plan member replaces
    // that member's value.
    for (const auto& [key, value] : scope.items()) text[key] = value;
  }
  return text;
}

}  // namespace

void DiffParams(const Json& old_value, const Json& new_value, const Json& schema, std::vector<std::string>& path,
                std::vector<ParameterChange>& changes) {
  // Containers are compared member by member, which finds equal ones equal
  // as well; only leaves need comparing as a whole.
  if (old_value.is_object() && new_value.is_object()) {
    // Both member lists in key byte order, walked side by side: every key
    // of either side once, in order.
    const std::vector<const JsonMember*> old_members = SortedMembers(old_value.get_ref<const Json::object_t&>());
    const std::vector<const JsonMember*> new_members = SortedMembers(new_value.get_ref<const Json::object_t&>());
    auto o = old_members.begin();
    auto n = new_members.begin();
    while (o != old_members.end() || n != new_members.end()) {
      // When both keys are equal, both flags are set and the members are compared with each other.
      // Otherwise only the smaller key is taken and the other side is null: with old {x} and new
      // {y}, "x" gives 1 -> null first, then "y" gives null -> 2.
      const bool take_old = n == new_members.end() || (o != old_members.end() && (*o)->first <= (*n)->first);
      const bool take_new = o == old_members.end() || (n != new_members.end() && (*n)->first <= (*o)->first);
      const Json& old_member = take_old ? (*o)->second : NullJson();
      const Json& new_member = take_new ? (*n)->second : NullJson();
      path.push_back(take_old ? (*o)->first : (*n)->first);
      DiffParams(old_member, new_member, schema, path, changes);
      path.pop_back();
      if (take_old) ++o;
      if (take_new) ++n;
    }
    return;
  }
  if (old_value.is_array() && new_value.is_array()) {
    // The shorter array is padded with null: [1,2,3] against [1,5] compares index 2 as 3 -> null.
    std::size_t length = std::max(old_value.size(), new_value.size());
    for (std::size_t i = 0; i < length; ++i) {
      path.push_back(std::to_string(i));
      DiffParams(i < old_value.size() ? old_value[i] : NullJson(), i < new_value.size() ? new_value[i] : NullJson(),
                 schema, path, changes);
      path.pop_back();
    }
    return;
  }
  // Reached for two leaves, and also when only one side is a container or when an object meets an
  // array; such a pair is reported as one change with both whole values.
  if (base::JsonEquals(old_value, new_value)) return;
  AppendLeafChange(old_value, new_value, schema, path, changes);
}

base::Result<PolicyImportEntry> ResolvePolicyImportEntry(const Policy& policy, const Json& table,
                                                         std::string_view stored_signature,
                                                         std::string_view stored_canonical_json) {
  VORN_ASSIGN_OR_RETURN(DesiredParams desired, ResolveDesiredParams(policy, table));
  PolicyImportEntry entry;
  entry.policy_id = policy.policy_id;
  entry.old_signature = std::string(stored_signature);
  const bool same_text = desired.desired_canonical_json == stored_canonical_json;
  // Equal text under a different stored signature is still not unchanged, yet it produces no
  // parameter changes, because no diff runs.
  entry.unchanged = same_text && desired.desired_signature == stored_signature;
  // The same canonical text parses to the same value: nothing to compare.
  if (!same_text) {
    // Both sides go through the same parser, so a stored text that does not parse fails the entry
    // instead of being diffed.
    VORN_ASSIGN_OR_RETURN(const Json old_value, ParseStoredDesiredParams(stored_canonical_json, policy.policy_id));
    VORN_ASSIGN_OR_RETURN(const Json new_value,
                          ParseStoredDesiredParams(desired.desired_canonical_json, policy.policy_id));
    std::vector<std::string> path;
    DiffParams(old_value, new_value, policy.params_schema, path, entry.parameter_changes);
  }
  // Moved only here, because the desired text is still read by the comparison and the parse above.
  entry.desired_signature = std::move(desired.desired_signature);
  entry.desired_canonical_json = std::move(desired.desired_canonical_json);
  return entry;
}

bool ImportHasWork(const ImportPreparedPlan& plan) { return !plan.changed.empty() || !plan.lagging.empty(); }

ImportPreparedPlan BuildImportPlan(std::vector<PolicyImportEntry> entries, const ImportReplayDecision& decision,
                                   std::string_view plan_type, const Json& scope) {
  ImportPreparedPlan plan;
  plan.current_session_state = decision.current_session_state;
  plan.current_stage = decision.current_stage;
  plan.target_stage_after_replay = decision.target_stage_after_replay;
  plan.rollback_required = decision.rollback_required;
  plan.replay_actions = decision.replay_actions;
  plan.lagging = decision.lagging;
  // In changed entries, the parameter changes are moved into `changed` and the entry's own list is
  // left empty; the id and signatures are copied.
  for (PolicyImportEntry& entry : entries) {
    if (entry.unchanged) {
      ++plan.unchanged_count;
    } else {
      // What changed is shown from `changed`; storing needs only the rest.
      plan.changed.push_back(ChangedPolicy{entry.policy_id, entry.old_signature, entry.desired_signature,
                                           std::move(entry.parameter_changes)});
    }
  }
  plan.policies = std::move(entries);
  // PlanObject reads `changed`, not `policies`, so moving the entries before signing does not
  // alter the signature.
  plan.plan_signature = Sha256Hex(base::DumpCompact(PlanObject(plan, plan_type, scope)));
  return plan;
}

}  // namespace vorn_policy::resources
