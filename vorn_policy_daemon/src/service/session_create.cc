/*
 * Turns a target from the resource catalog into a new session. It gathers the policies bound by
 * the target's profiles, merges their parameters and computes each one's desired signature. Each
 * binding is then checked against the stored current row to decide whether it is new, shared,
 * adjusted to the stored parameters, or in conflict. In plan mode only the plan and its signature
 * come back; otherwise the session, new policy rows, owner rows and a creation event are written
 * in one transaction. A caller whose plan includes adjustments must send back the exact plan
 * signature it was shown, with confirmation, before anything is written.
 */
#include "service/session_create.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "policy/state_machine.h"
#include "resources/canonical_json.h"
#include "resources/desired_params.h"
#include "store/store.h"

namespace vorn_policy::service {

using base::Json;
using base::Result;

// Walks the target's profiles in order, and each profile's policies in order. A policy's first
// appearance fixes its place in the result; later appearances merge their params into it, with the
// later profile's params passed second to DeepMergeJson. For example, p1 listing a, b and p2
// listing c, a gives a, b, c, with a's params merged from p1 then p2. Any unknown target, profile
// or policy fails with kMissingReference and returns no partial list.
Result<std::vector<BindingOverlay>> ResolveSessionBindings(const resources::Catalog& catalog,
                                                           std::string_view target_id) {
  using R = Result<std::vector<BindingOverlay>>;
  auto target = catalog.targets.find(std::string(target_id));
  if (target == catalog.targets.end()) {
    return base::Status(codes::kMissingReference, "unknown target_id: " + std::string(target_id));
  }
  std::vector<BindingOverlay> bindings;
  // Maps a policy id to its index in bindings, so a repeat merges in place instead of adding a
  // second binding.
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& profile_id : target->second.profiles) {
    auto profile = catalog.profiles.find(profile_id);
    if (profile == catalog.profiles.end()) {
      return base::Status(codes::kMissingReference, "target references missing profile: " + profile_id);
    }
    for (const resources::ProfilePolicy& entry : profile->second.policies) {
      if (catalog.policies.find(entry.policy_id) == catalog.policies.end()) {
        return base::Status(codes::kMissingReference, "profile references missing policy_id: " + entry.policy_id);
      }
      auto seen = position.find(entry.policy_id);
      if (seen == position.end()) {
        position.emplace(entry.policy_id, bindings.size());
        bindings.push_back(BindingOverlay{entry.policy_id, entry.params});
      } else {
        BindingOverlay& binding = bindings[seen->second];
        binding.params = resources::DeepMergeJson(binding.params, entry.params);
      }
    }
  }
  return R(std::move(bindings));
}

// Keeps the order of bindings. The first policy whose params fail ResolveDesiredParams ends the
// call with that status, dropping any results already computed.
Result<std::vector<BindingDesired>> ComputeBindingDesired(const resources::Catalog& catalog,
                                                          const std::vector<BindingOverlay>& bindings) {
  using R = Result<std::vector<BindingDesired>>;
  std::vector<BindingDesired> desired;
  desired.reserve(bindings.size());
  for (const BindingOverlay& binding : bindings) {
    auto policy = catalog.policies.find(binding.policy_id);
    if (policy == catalog.policies.end()) {
      return base::Status(codes::kMissingReference, "unknown policy_id: " + binding.policy_id);
    }
    Result<resources::DesiredParams> params = resources::ResolveDesiredParams(policy->second, binding.params);
    if (!params.ok()) return params.status();
    desired.push_back(BindingDesired{binding.policy_id, std::move(params->desired_signature),
                                     std::move(params->desired_canonical_json)});
  }
  return R(std::move(desired));
}

// Holds only the target, plus each binding's policy id, its final desired signature and its
// adjusted flag. The canonical JSON and created_new are left out. The plan therefore changes when
// binding order changes or when a stored signature replaces the requested one.
Json BuildSessionPlanDocument(std::string_view target_id, const std::vector<SessionBinding>& bindings) {
  Json policies = Json::array();
  for (const SessionBinding& binding : bindings) {
    Json item = Json::object();
    item["policy_id"] = binding.policy_id;
    item["desired_signature"] = binding.desired_signature;
    item["adjusted"] = binding.adjusted;
    policies.push_back(std::move(item));
  }
  Json plan = Json::object();
  plan["target_id"] = std::string(target_id);
  plan["policies"] = std::move(policies);
  return plan;
}

// The hex SHA-256 of the compact plan text. Create compares it with the signature the caller
// confirmed.
std::string ComputeSessionPlanSignature(std::string_view target_id, const std::vector<SessionBinding>& bindings) {
  return resources::Sha256Hex(base::DumpCompact(BuildSessionPlanDocument(target_id, bindings)));
}

// Fills 16 random bytes and hex-encodes them after the "sess_" prefix, 37 characters in all.
// getrandom may return fewer bytes than asked, so the loop continues from the filled count.
std::string NewSessionId() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    // EINTR retries the call. A zero return or any other error falls through to the fallback for
    // the remaining bytes only.
    if (n < 0 && errno == EINTR) continue;
    // The kernel call is missing or refused: the library's non-deterministic
    // source is the next best.
    std::random_device device("default");
    // Keeps bits 24 and up of each draw, one byte per draw. The loop ends with filled at 16, which
    // also ends the outer loop.
    for (; filled < sizeof(bytes); ++filled) bytes[filled] = static_cast<unsigned char>(device() >> 24);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "sess_";
  id.reserve(5 + 32);
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

// Text that fails the strict parse is kept as a JSON string rather than dropped. An adjustment
// report then still carries the raw value.
Json ParseJsonValueText(std::string_view text) {
  Result<Json> parsed = base::ParseJsonStrict(text);
  if (parsed.ok() && parsed.ok()) return std::move(*parsed);
  return Json(std::string(text));
}

Json StringsToJsonArray(const std::vector<std::string>& values) {
  Json array = Json::array();
  for (const std::string& value : values) array.push_back(value);
  return array;
}

// Only the status is set here. Callers add the conflict, confirmation or resource-issue fields
// afterwards.
SessionCreateResult MakeSessionCreateFailure(std::string_view code, std::string message) {
  SessionCreateResult result;
  result.status = base::Status(code, std::move(message));
  return result;
}

namespace {

// Every write of one creation; the caller commits or rolls back around it.
base::Status WriteSessionRows(store::Store& store, const std::string& session_id, std::int64_t now,
                              const std::string& target_id, const std::vector<std::string>& profile_ids,
                              const std::vector<SessionBinding>& bindings, std::size_t adjusted_count,
                              std::vector<SessionBindingSummary>& summaries) {
  // The session row stores target and profile ids as compact JSON arrays, not bare ids; the target
  // array always has one element.
  Json target_ids = Json::array({target_id});
  Json profiles = StringsToJsonArray(profile_ids);

  Json selectors = Json::object();
  selectors["target_ids"] = target_ids;
  selectors["profile_ids"] = profiles;
  // The selector summary always records policy_ids as an empty array.
  selectors["policy_ids"] = Json::array();

  store::SessionRow row;
  row.session_id = session_id;
  row.state = store::SessionState::kOpen;
  row.stage_goal = store::SessionStatus::kCreated;
  row.target_id = base::DumpCompact(target_ids);
  row.profile_id = base::DumpCompact(profiles);
  row.selector_summary_json = base::DumpCompact(selectors);
  row.created_at = now;
  row.updated_at = now;
  base::Status status = store.InsertSession(row);
  if (!status.ok()) return status;

  // Any failed write returns at once, leaving the caller to roll back the whole creation.
  for (std::size_t index = 0; index < bindings.size(); ++index) {
    const SessionBinding& binding = bindings[index];
    // Only policies with no stored row get a current row, starting in kCreated. Shared and
    // adjusted policies keep their existing row and gain only an owner row.
    if (binding.created_new) {
      store::PolicyCurrentRow policy_row;
      policy_row.policy_id = binding.policy_id;
      policy_row.desired_signature = binding.desired_signature;
      policy_row.desired_canonical_json = binding.desired_canonical_json;
      policy_row.state = store::PolicyState::kCreated;
      policy_row.created_at = now;
      policy_row.updated_at = now;
      status = store.InsertPolicyCurrent(policy_row);
      if (!status.ok()) return status;
    }
    // The owner row records the binding's position in plan order. The close path relies on plan
    // order when it walks owners last to first.
    status = store.InsertPolicyOwner(binding.policy_id, session_id, static_cast<std::int64_t>(index), now);
    if (!status.ok()) return status;
    summaries.push_back(SessionBindingSummary{binding.policy_id, binding.desired_signature, binding.created_new});
  }

  Json payload = Json::object();
  payload["target_ids"] = target_ids;
  payload["profile_ids"] = profiles;
  payload["bindings_count"] = static_cast<std::int64_t>(bindings.size());
  payload["adjusted_count"] = static_cast<std::int64_t>(adjusted_count);
  // Written last, so the creation event exists only if every row before it was written.
  return store.InsertEvent("session", session_id, "session", session_id, std::optional<std::string_view>(session_id),
                           std::nullopt, "sessions.create", base::DumpCompact(payload), now);
}

}  // namespace

void RunSessionCreate(SessionCreateResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const SessionCreateOptions& options) {
  resources::LoadResourcesResult loaded = resources::LoadResources(resources_dir);
  // Any resource issue fails the create, even when a catalog was still loaded; the issues are
  // passed back to the caller.
  if (!loaded.issues.empty() || !loaded.catalog.has_value()) {
    result = MakeSessionCreateFailure(codes::kResourceCheckFailed, resources::FormatIssues(loaded));
    result.resource_issues = loaded.issues;
    return;
  }
  const resources::Catalog& catalog = *loaded.catalog;

  Result<std::vector<BindingOverlay>> overlays = ResolveSessionBindings(catalog, options.target_id);
  if (!overlays.ok()) {
    result = MakeSessionCreateFailure(overlays.status().code(), overlays.status().message());
    return;
  }
  Result<std::vector<BindingDesired>> desired = ComputeBindingDesired(catalog, *overlays);
  if (!desired.ok()) {
    result = MakeSessionCreateFailure(desired.status().code(), desired.status().message());
    return;
  }

  // at() cannot throw here, because ResolveSessionBindings already found this target.
  const std::vector<std::string>& profile_ids = catalog.targets.at(options.target_id).profiles;
  std::vector<SessionBinding> bindings;
  std::vector<ParamsAdjustment> adjustments;
  bindings.reserve(desired->size());
  for (const BindingDesired& wanted : *desired) {
    Result<std::optional<store::PolicyCurrentRow>> stored = store.GetPolicyCurrent(wanted.policy_id);
    if (!stored.ok()) {
      result = MakeSessionCreateFailure(stored.status().code(), stored.status().message());
      return;
    }
    SessionBinding binding;
    binding.policy_id = wanted.policy_id;
    binding.requested_signature = wanted.desired_signature;
    binding.requested_canonical_json = wanted.desired_canonical_json;
    binding.desired_signature = wanted.desired_signature;
    binding.desired_canonical_json = wanted.desired_canonical_json;
    const std::optional<store::PolicyCurrentRow>& row = *stored;
    // Four cases follow. A missing row makes a new policy, and an equal signature shares the row
    // whatever its state. A different signature is a conflict while the stored policy is still
    // ranked before kApplied; otherwise the binding is adjusted.
    if (!row.has_value()) {
      binding.created_new = true;
    } else if (row->desired_signature == wanted.desired_signature) {
      // Shared as it stands, whatever its state.
    } else if (policy::PolicyStageRank(row->state) < policy::PolicyStageRank(store::PolicyState::kApplied)) {
      // The first conflict ends the whole create, so at most one conflict is reported.
      result = MakeSessionCreateFailure(
          codes::kPolicyParamsConflict,
          "policy already belongs to an open session with different parameters before apply: " + wanted.policy_id);
      result.conflicts.push_back(ParamsConflict{wanted.policy_id, row->desired_signature,
                                                row->desired_canonical_json, wanted.desired_signature,
                                                wanted.desired_canonical_json});
      return;
    } else {
      // The binding takes the stored signature and JSON, and the adjustment records requested
      // versus stored. For example, requesting {"x":2} against an applied policy stored with
      // {"x":1} binds {"x":1} and reports both.
      binding.adjusted = true;
      binding.desired_signature = row->desired_signature;
      binding.desired_canonical_json = row->desired_canonical_json;
      adjustments.push_back(ParamsAdjustment{wanted.policy_id, ParseJsonValueText(wanted.desired_canonical_json),
                                             ParseJsonValueText(row->desired_canonical_json),
                                             std::string(kAdjustmentReason)});
    }
    bindings.push_back(std::move(binding));
  }

  const bool has_adjustments = !adjustments.empty();
  // Computed after adjustment, so the signature reflects the stored parameters the session will
  // actually use.
  const std::string plan_signature = ComputeSessionPlanSignature(options.target_id, bindings);
  std::vector<std::string> policy_ids;
  policy_ids.reserve(bindings.size());
  for (const SessionBinding& binding : bindings) policy_ids.push_back(binding.policy_id);

  // Plan mode writes nothing and returns no session id. It asks for confirmation exactly when some
  // binding was adjusted.
  if (options.mode == "plan") {
    result = SessionCreateResult{};
    result.status = base::OkStatus("session create plan generated");
    result.target_ids = {options.target_id};
    result.profile_ids = profile_ids;
    result.policy_ids = std::move(policy_ids);
    for (const SessionBinding& binding : bindings) {
      result.bindings.push_back(SessionBindingSummary{binding.policy_id, binding.desired_signature, binding.created_new});
    }
    result.requires_confirmation = has_adjustments;
    result.plan_signature = plan_signature;
    result.adjustments = std::move(adjustments);
    return;
  }

  // A non-empty confirmed signature must match the plan computed now. An empty one skips this
  // check.
  if (!options.confirmed_plan_signature.empty() && options.confirmed_plan_signature != plan_signature) {
    result = MakeSessionCreateFailure(codes::kPlanChanged,
                                      "session create plan changed; run create again to review current parameters");
    return;
  }
  // Adjustments need both the plan signature and the confirmed flag. A matching signature with
  // confirmed false still fails, returning the plan so it can be reviewed again.
  if (has_adjustments && (options.confirmed_plan_signature.empty() || !options.confirmed)) {
    result = MakeSessionCreateFailure(codes::kConfirmationRequired,
                                      "session create needs confirmation for automatic parameter adjustment");
    result.target_ids = {options.target_id};
    result.profile_ids = profile_ids;
    result.requires_confirmation = true;
    result.plan_signature = plan_signature;
    result.adjustments = std::move(adjustments);
    return;
  }

  Result<store::Transaction> transaction = store.BeginTransaction();
  if (!transaction.ok() || !transaction.ok()) {
    result = MakeSessionCreateFailure(transaction.status().code(), transaction.status().message());
    return;
  }
  // One timestamp serves every row and the event of this creation.
  const std::int64_t now = base::NowUnixSeconds();
  const std::string session_id = NewSessionId();
  std::vector<SessionBindingSummary> summaries;
  base::Status written = WriteSessionRows(store, session_id, now, options.target_id, profile_ids, bindings,
                                          adjustments.size(), summaries);
  if (!written.ok()) {
    (void)transaction->Rollback();
    result = MakeSessionCreateFailure(written.code(), written.message());
    return;
  }
  base::Status committed = transaction->Commit();
  if (!committed.ok()) {
    // The guard is still active and rolls back when it goes away.
    result = MakeSessionCreateFailure(committed.code(), committed.message());
    return;
  }

  // Rebuilt from scratch for success. requires_confirmation still reports true when confirmed
  // adjustments were applied.
  result = SessionCreateResult{};
  result.status = base::OkStatus("session created: " + session_id);
  result.session_id = session_id;
  result.target_ids = {options.target_id};
  result.profile_ids = profile_ids;
  result.policy_ids = std::move(policy_ids);
  result.bindings = std::move(summaries);
  result.requires_confirmation = has_adjustments;
  result.plan_signature = plan_signature;
  result.adjustments = std::move(adjustments);
}

}  // namespace vorn_policy::service
