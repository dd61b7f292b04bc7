#pragma once

// sessions.create: the target's bindings and their desired parameters, the
// per-policy decision against the stored rows (new, shared, adjusted or a
// conflict), the signed plan, the confirmation ladder, and the creation of
// the session with its policies, owners and event in one transaction.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "resources/catalog.h"
#include "sessions/session_options.h"
#include "sessions/session_results.h"
#include "store/store.h"

namespace vorn_policy::sessions {

// A policy the target's profiles name, with its folded parameter overlay.
struct BindingOverlay {
  std::string policy_id;
  base::Json params = base::Json::object();
};

struct BindingDesired {
  std::string policy_id;
  std::string desired_signature;
  std::string desired_canonical_json;
};

// One binding of a plan, completed against the policy's stored row.
struct SessionBinding {
  std::string policy_id;
  std::string desired_signature;       // in effect for the session
  std::string desired_canonical_json;  // in effect for the session
  std::string requested_signature;
  std::string requested_canonical_json;
  bool created_new = false;
  bool adjusted = false;
};

inline constexpr std::string_view kAdjustmentReason =
    "active open policy already uses different configured parameters";

// Distinct policies in order of first appearance over the target's profiles
// (in file order, repeats visited again); a policy named again has its
// overlay deep-merged with the later entry's params.
base::Result<std::vector<BindingOverlay>> ResolveSessionBindings(const resources::Catalog& catalog,
                                                                 std::string_view target_id);

// One desired parameter set per binding, same order; the first failure wins
// and nothing partial is returned.
base::Result<std::vector<BindingDesired>> ComputeBindingDesired(const resources::Catalog& catalog,
                                                                const std::vector<BindingOverlay>& bindings);

// {"target_id":..., "policies":[{"policy_id","desired_signature","adjusted"}...]}
base::Json BuildSessionPlanDocument(std::string_view target_id, const std::vector<SessionBinding>& bindings);

// Sha256Hex of the plan document's compact text.
std::string ComputeSessionPlanSignature(std::string_view target_id, const std::vector<SessionBinding>& bindings);

// "sess_" and 32 lower-case hex digits from the kernel's random source.
std::string NewSessionId();

void RunSessionCreate(SessionCreateResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const SessionCreateOptions& options);

}  // namespace vorn_policy::sessions
