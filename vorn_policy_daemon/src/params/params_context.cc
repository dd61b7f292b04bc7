/*
 * Builds params contexts from the store, either for a session or for a single policy, and attaches
 * the catalog's policy records to their entries. A session context holds the session row and one
 * entry for each policy id the session lists, each with that policy's live record. A policy
 * context holds one entry plus the ids of the sessions listed for that policy. Entries start
 * without a resource; CheckParamsResources fills it in from a freshly loaded catalog.
 */
#include "params/params_context.h"

#include <utility>

#include "sessions/session_frame.h"

namespace vorn_policy::params {

using base::Result;
using base::Status;

Result<SessionParamsContext> LoadSessionParamsContext(store::Store& store, std::string_view session_id) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::SessionRow> session, store.GetSession(session_id));
  // A missing session and a closed session fail with different codes; every other state goes on.
  if (!session.has_value()) return Status(codes::kSessionNotFound, "session not found: " + std::string(session_id));
  if (session->state == store::SessionState::kClosed) {
    return Status(codes::kInvalidSessionState, "session is CLOSED: " + std::string(session_id));
  }
  VORN_ASSIGN_OR_RETURN(const std::vector<std::string> policy_ids, store.ListSessionPolicyIds(session_id));
  SessionParamsContext context;
  context.session = std::move(*session);
  context.entries.reserve(policy_ids.size());
  for (const std::string& policy_id : policy_ids) {
    VORN_ASSIGN_OR_RETURN(std::optional<store::PolicyCurrentRow> current, store.GetPolicyCurrent(policy_id));
    // One listed policy without a live record fails the whole load, and no partial context is
    // returned.
    if (!current.has_value()) return Status(codes::kPolicyNotFound, "policy live record not found: " + policy_id);
    context.entries.push_back(PolicyParamsEntry{policy_id, std::move(*current), std::nullopt});
  }
  return context;
}

Result<PolicyParamsContext> LoadPolicyParamsContext(store::Store& store, std::string_view policy_id) {
  VORN_ASSIGN_OR_RETURN(std::optional<store::PolicyCurrentRow> current, store.GetPolicyCurrent(policy_id));
  if (!current.has_value()) {
    // This path reports a missing record as kPolicyNotActive, while the session path uses
    // kPolicyNotFound.
    return Status(codes::kPolicyNotActive, "policy live record not found: " + std::string(policy_id));
  }
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> owners, store.ListPolicySessionIds(policy_id));
  return PolicyParamsContext{PolicyParamsEntry{std::string(policy_id), std::move(*current), std::nullopt},
                             std::move(owners)};
}

const resources::Policy* FindCatalogPolicy(const resources::Catalog& catalog, std::string_view policy_id) {
  auto found = catalog.policies.find(std::string(policy_id));
  // The pointer points into the caller's catalog and is valid only while that catalog lives.
  return found == catalog.policies.end() ? nullptr : &found->second;
}

Status CheckParamsResources(const std::filesystem::path& resources_dir, std::vector<PolicyParamsEntry>& entries) {
  // A catalog that fails to load returns its status before any entry is changed.
  VORN_ASSIGN_OR_RETURN(resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  for (PolicyParamsEntry& entry : entries) {
    auto found = catalog.policies.find(entry.policy_id);
    // On a missing resource the entries before it already hold their resource and the rest keep
    // nullopt.
    if (found == catalog.policies.end()) {
      return Status(codes::kMissingReference, "policy resource not found: " + entry.policy_id);
    }
    // The catalog goes with this call; an entry names each policy once.
    entry.resource = std::move(found->second);
  }
  return base::OkStatus();
}

}  // namespace vorn_policy::params
