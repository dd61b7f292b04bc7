/*
 * Builds and creates a session for one target. The target's profiles are folded into one parameter
 * overlay per policy, and each overlay is resolved into desired parameters. Each policy is then
 * checked against its stored row, which makes it new, shared, adjusted or a conflict, and the
 * result is signed as a plan. RunSessionCreate calls these steps in order: load resources, plan,
 * reject a conflict, answer a plan request, check confirmation, then write. Only the last step
 * writes, and it does so inside one store transaction; the earlier steps only read from the store.
 */
#include "sessions/session_create.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "policy/event_payload.h"
#include "policy/state_machine.h"
#include "resources/canonical_json.h"
#include "resources/desired_params.h"
#include "store/store.h"

namespace vorn_policy::sessions {

using base::Json;
using base::Result;
using base::Status;

Result<std::vector<BindingOverlay>> ResolveSessionBindings(const resources::Catalog& catalog,
                                                           std::string_view target_id) {
  // The copy to std::string is needed because the catalog maps are looked up by std::string keys.
  // An unknown target fails before any profile is read.
  auto target = catalog.targets.find(std::string(target_id));
  if (target == catalog.targets.end()) {
    return base::Status(codes::kMissingReference, "unknown target_id: " + std::string(target_id));
  }
  // `bindings` keeps the order in which each policy first appears, and `position` maps a policy_id
  // to its index in `bindings`, so a repeat is merged in place. For example, profiles base[p2,p1]
  // and extra[p3,p1] give p2,p1,p3, with p1's overlay {} merged with {level:7}.
  std::vector<BindingOverlay> bindings;
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& profile_id : target->second.profiles) {
    auto profile = catalog.profiles.find(profile_id);
    if (profile == catalog.profiles.end()) {
      // Any missing profile or policy fails the whole call, so a caller never gets a partial list.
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
        // The later entry's params are merged over the folded overlay, so they win key by key.
        binding.params = resources::DeepMergeJson(binding.params, entry.params);
      }
    }
  }
  return bindings;
}

Result<std::vector<BindingDesired>> ComputeBindingDesired(const resources::Catalog& catalog,
                                                          const std::vector<BindingOverlay>& bindings) {
  std::vector<BindingDesired> desired;
  desired.reserve(bindings.size());
  for (const BindingOverlay& binding : bindings) {
    auto policy = catalog.policies.find(binding.policy_id);
    // This lookup is repeated because `bindings` may come from any caller, not only from
    // ResolveSessionBindings.
    if (policy == catalog.policies.end()) {
      return base::Status(codes::kMissingReference, "unknown policy_id: " + binding.policy_id);
    }
    VORN_ASSIGN_OR_RETURN(resources::DesiredParams params,
                          resources::ResolveDesiredParams(policy->second, binding.params));
    desired.push_back(BindingDesired{binding.policy_id, std::move(params.desired_signature),
                                     std::move(params.desired_canonical_json)});
  }
  return desired;
}

// The document holds the effective desired_signature and the adjusted flag, but not the requested
// parameters or created_new. So the plan signature changes when a stored row adjusts a policy, or
// when the policy list or its order changes. It does not change when another session has since
// created a row with the same parameters.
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

std::string ComputeSessionPlanSignature(std::string_view target_id, const std::vector<SessionBinding>& bindings) {
  return resources::Sha256Hex(base::DumpCompact(BuildSessionPlanDocument(target_id, bindings)));
}

std::string NewSessionId() {
  unsigned char bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof(bytes)) {
    // With flags 0 the call may return fewer bytes than asked for, so the loop keeps filling from
    // `filled`. A return of EINTR is retried.
    ssize_t n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The kernel call is missing or refused: the library's non-deterministic
    // source is the next best.
    std::random_device device("default");
    // If the call returns 0 or any other error, every remaining byte comes from
    // std::random_device. Each byte is the draw shifted right by 24 bits, which is the top byte
    // when unsigned int is 32 bits.
    for (; filled < sizeof(bytes); ++filled) bytes[filled] = static_cast<unsigned char>(device() >> 24);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "sess_";
  // The id is 5 prefix characters plus two hex digits for each of the 16 bytes, 37 characters in
  // all.
  id.reserve(5 + 32);
  for (unsigned char b : bytes) {
    // The high nibble comes first, so the byte 0xa7 becomes "a7".
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0f]);
  }
  return id;
}

namespace {

// The bindings of one creation, each decided against the policy's stored
// row, and the signature of the plan they make.
struct CreationPlan {
  std::string target_id;
  std::vector<std::string> profile_ids;
  std::vector<SessionBinding> bindings;
  std::vector<ParamsAdjustment> adjustments;
  // The first policy that blocks the creation; the plan stops there.
  std::optional<ParamsConflict> conflict;
  std::string signature;
};

// A binding meets the policy's stored row: a policy the store does not hold
// is created; one with the same parameters is shared as it stands, whatever
// its state; one with other parameters conflicts before apply and, once
// applied, is adjusted to the parameters it already has.
std::optional<ParamsConflict> DecideBinding(const BindingDesired& wanted,
                                            const std::optional<store::PolicyCurrentRow>& row,
                                            SessionBinding& binding, std::vector<ParamsAdjustment>& adjustments) {
  binding.policy_id = wanted.policy_id;
  binding.requested_signature = wanted.desired_signature;
  binding.requested_canonical_json = wanted.desired_canonical_json;
  binding.desired_signature = wanted.desired_signature;
  binding.desired_canonical_json = wanted.desired_canonical_json;
  if (!row.has_value()) {
    binding.created_new = true;
    return std::nullopt;
  }
  if (row->desired_signature == wanted.desired_signature) return std::nullopt;
  if (policy::PolicyStageRank(row->state) < policy::PolicyStageRank(store::PolicyState::kApplied)) {
    return ParamsConflict{wanted.policy_id, row->desired_signature, row->desired_canonical_json,
                          wanted.desired_signature, wanted.desired_canonical_json};
  }
  binding.adjusted = true;
  binding.desired_signature = row->desired_signature;
  binding.desired_canonical_json = row->desired_canonical_json;
  adjustments.push_back(ParamsAdjustment{wanted.policy_id, base::ParseJsonOrText(wanted.desired_canonical_json),
                                         base::ParseJsonOrText(row->desired_canonical_json),
                                         std::string(kAdjustmentReason)});
  return std::nullopt;
}

Result<CreationPlan> PlanCreation(const resources::Catalog& catalog, store::Store& store,
                                  const std::string& target_id) {
  VORN_ASSIGN_OR_RETURN(const std::vector<BindingOverlay> overlays, ResolveSessionBindings(catalog, target_id));
  VORN_ASSIGN_OR_RETURN(const std::vector<BindingDesired> desired, ComputeBindingDesired(catalog, overlays));
  CreationPlan plan;
  plan.target_id = target_id;
  // at() cannot throw here, because ResolveSessionBindings has already failed for an unknown
  // target.
  plan.profile_ids = catalog.targets.at(target_id).profiles;
  plan.bindings.reserve(desired.size());
  for (const BindingDesired& wanted : desired) {
    // A store read error aborts planning. A missing row comes back as nullopt and makes the
    // binding new.
    VORN_ASSIGN_OR_RETURN(const std::optional<store::PolicyCurrentRow> row, store.GetPolicyCurrent(wanted.policy_id));
    SessionBinding binding;
    plan.conflict = DecideBinding(wanted, row, binding, plan.adjustments);
    // On a conflict the plan comes back without a signature and without the conflicting binding.
    // Adjustments recorded for earlier bindings stay in the plan, but the failure answer drops
    // them.
    if (plan.conflict.has_value()) return plan;
    plan.bindings.push_back(std::move(binding));
  }
  plan.signature = ComputeSessionPlanSignature(target_id, plan.bindings);
  return plan;
}

// An execute must name the plan it was shown (when it names one) and, when
// the plan adjusts parameters, be confirmed with that plan's signature.
Status CheckConfirmation(const SessionCreateOptions& options, const CreationPlan& plan) {
  const std::string& confirmed = options.confirmed_plan_signature;
  // A signature that is given but does not match fails first, whether or not the plan adjusts
  // anything. So a confirmed request with a stale signature gets kPlanChanged.
  if (!confirmed.empty() && confirmed != plan.signature) {
    return Status(codes::kPlanChanged, "session create plan changed; run create again to review current parameters");
  }
  // An adjusting plan needs both the confirmed flag and a signature, and the check above has
  // already matched that signature. A plan with no adjustments passes even when both are empty.
  if (!plan.adjustments.empty() && (confirmed.empty() || !options.confirmed)) {
    return Status(codes::kConfirmationRequired,
                  "session create needs confirmation for automatic parameter adjustment");
  }
  return base::OkStatus();
}

// Every write of one creation; the caller commits or rolls back around it.
Status WriteSessionRows(store::Store& store, const std::string& session_id, std::int64_t now,
                        const CreationPlan& plan) {
  // The target and profile lists are stored as compact JSON array text, for example ["web"] and
  // ["base","extra"]. The same Json values are reused for the selector summary and the event
  // payload.
  const Json target_ids = Json::array({plan.target_id});
  const Json profile_ids = base::StringArray(plan.profile_ids);
  Json selectors = Json::object();
  selectors["target_ids"] = target_ids;
  selectors["profile_ids"] = profile_ids;
  selectors["policy_ids"] = Json::array();

  store::SessionRow row;
  row.session_id = session_id;
  row.state = store::SessionState::kOpen;
  row.stage_goal = store::SessionStatus::kCreated;
  row.target_id = base::DumpCompact(target_ids);
  row.profile_id = base::DumpCompact(profile_ids);
  row.selector_summary_json = base::DumpCompact(selectors);
  row.created_at = now;
  row.updated_at = now;
  VORN_RETURN_IF_ERROR(store.InsertSession(row));

  for (std::size_t index = 0; index < plan.bindings.size(); ++index) {
    const SessionBinding& binding = plan.bindings[index];
    // Shared and adjusted bindings leave their stored row untouched, so the row keeps its
    // parameters and state. Only a new policy gets a row, in state kCreated.
    if (binding.created_new) {
      store::PolicyCurrentRow policy_row;
      policy_row.policy_id = binding.policy_id;
      policy_row.desired_signature = binding.desired_signature;
      policy_row.desired_canonical_json = binding.desired_canonical_json;
      policy_row.state = store::PolicyState::kCreated;
      policy_row.created_at = now;
      policy_row.updated_at = now;
      VORN_RETURN_IF_ERROR(store.InsertPolicyCurrent(policy_row));
    }
    // Every binding gets an owner row whose order index is its position in the plan.
    VORN_RETURN_IF_ERROR(store.InsertPolicyOwner(binding.policy_id, session_id, static_cast<std::int64_t>(index), now));
  }

  policy::EventPayload payload;
  payload.Value("target_ids", target_ids).Value("profile_ids", profile_ids);
  payload.Int("bindings_count", static_cast<std::int64_t>(plan.bindings.size()));
  payload.Int("adjusted_count", static_cast<std::int64_t>(plan.adjustments.size()));
  return store.InsertEvent("session", session_id, "session", session_id, std::optional<std::string_view>(session_id),
                           std::nullopt, "sessions.create", payload.Dump(), now);
}

// The session, its new policies, its owners and its event are written in
// one transaction, so a failure leaves nothing of the creation behind.
Result<std::string> CreateSession(store::Store& store, const CreationPlan& plan) {
  VORN_ASSIGN_OR_RETURN(store::Transaction transaction, store.BeginTransaction());
  // The id is drawn and the clock read once, so the session, policy, owner and event rows all
  // share one session_id and one timestamp.
  const std::string session_id = NewSessionId();
  Status written = WriteSessionRows(store, session_id, base::NowUnixSeconds(), plan);
  if (!written.ok()) {
    (void)transaction.Rollback();
    return written;
  }
  // A failed commit leaves the guard active; its release rolls back.
  VORN_RETURN_IF_ERROR(transaction.Commit());
  return session_id;
}

// What the answer shows of a plan: the parameters it adjusts always, and its
// policies and their signatures once the plan is final.
SessionCreateResult Answer(Status status, CreationPlan&& plan, bool with_bindings) {
  SessionCreateResult result;
  result.status = std::move(status);
  // The target and profile lists are filled even when bindings are withheld, so a confirmation
  // answer still names what it would create.
  result.target_ids = {plan.target_id};
  result.profile_ids = std::move(plan.profile_ids);
  if (with_bindings) {
    for (const SessionBinding& binding : plan.bindings) {
      result.policy_ids.push_back(binding.policy_id);
      result.bindings.push_back(
          SessionBindingSummary{binding.policy_id, binding.desired_signature, binding.created_new});
    }
  }
  // This is set from the adjustments alone, so a successful adjusting creation also reports true.
  result.requires_confirmation = !plan.adjustments.empty();
  result.plan_signature = std::move(plan.signature);
  result.adjustments = std::move(plan.adjustments);
  return result;
}

// Every other field keeps its default, so a failure carries no plan signature, bindings or
// adjustments.
SessionCreateResult Failure(Status status) {
  SessionCreateResult result;
  result.status = std::move(status);
  return result;
}

}  // namespace

void RunSessionCreate(SessionCreateResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const SessionCreateOptions& options) {
  resources::LoadResourcesResult loaded = resources::LoadResources(resources_dir);
  if (!loaded.clean()) {
    // Failure resets the whole result, so the issue list is copied after it.
    result = Failure(Status(codes::kResourceCheckFailed, resources::FormatIssues(loaded)));
    result.resource_issues = loaded.issues;
    return;
  }
  Result<CreationPlan> plan = PlanCreation(*loaded.catalog, store, options.target_id);
  if (!plan.ok()) {
    result = Failure(plan.status());
    return;
  }
  // A conflict is checked before the mode, so it fails a plan request as well as an execute.
  if (plan->conflict.has_value()) {
    result = Failure(Status(codes::kPolicyParamsConflict,
                            "policy already belongs to an open session with different parameters before apply: " +
                                plan->conflict->policy_id));
    result.conflicts.push_back(std::move(*plan->conflict));
    return;
  }
  // Any mode other than "plan" goes on to confirmation and writing.
  if (options.mode == "plan") {
    result = Answer(base::OkStatus("session create plan generated"), std::move(*plan), /*with_bindings=*/true);
    return;
  }
  if (Status confirmed = CheckConfirmation(options, *plan); !confirmed.ok()) {
    // Only an unconfirmed adjustment shows the plan to confirm.
    const bool show_plan = confirmed.code() == codes::kConfirmationRequired;
    result = show_plan ? Answer(std::move(confirmed), std::move(*plan), /*with_bindings=*/false)
                       : Failure(std::move(confirmed));
    return;
  }
  Result<std::string> session_id = CreateSession(store, *plan);
  if (!session_id.ok()) {
    result = Failure(session_id.status());
    return;
  }
  // `plan` is moved into Answer, but *session_id is still unused at this point, so it can be moved
  // into the result afterwards.
  result = Answer(base::OkStatus("session created: " + *session_id), std::move(*plan), /*with_bindings=*/true);
  result.session_id = std::move(*session_id);
}

}  // namespace vorn_policy::sessions
