#pragma once

// The stored records a parameter export or import starts from: a session's
// record and the current record of each policy it owns, or one policy's
// current record and its owner sessions, completed with each policy's
// catalog record where the caller needs it. Reads only, on the caller's
// connection and thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::params {

struct PolicyParamsEntry {
  std::string policy_id;
  store::PolicyCurrentRow current;
  // Empty as the loaders return it; CheckParamsResources fills it.
  std::optional<resources::Policy> resource;
};

struct SessionParamsContext {
  store::SessionRow session;
  // One per owned policy, in owner order (order index, then policy id).
  std::vector<PolicyParamsEntry> entries;
};

struct PolicyParamsContext {
  PolicyParamsEntry entry;
  std::vector<std::string> owner_session_ids;  // ascending
};

// SESSION_NOT_FOUND; INVALID_SESSION_STATE "session is CLOSED: <id>";
// POLICY_NOT_FOUND "policy live record not found: <id>" for an owned policy
// without a current record; or the store's failure.
base::Result<SessionParamsContext> LoadSessionParamsContext(store::Store& store, std::string_view session_id);

// POLICY_NOT_ACTIVE "policy live record not found: <id>", or the store's
// failure.
base::Result<PolicyParamsContext> LoadPolicyParamsContext(store::Store& store, std::string_view policy_id);

// The catalog's record of exactly that policy id, or null.
const resources::Policy* FindCatalogPolicy(const resources::Catalog& catalog, std::string_view policy_id);

// Loads the resource tree and gives each entry its catalog record:
// RESOURCE_CHECK_FAILED for a tree with issues, MISSING_REFERENCE
// "policy resource not found: <id>" for the first entry the tree lacks.
base::Status CheckParamsResources(const std::filesystem::path& resources_dir, std::vector<PolicyParamsEntry>& entries);

}  // namespace vorn_policy::params
