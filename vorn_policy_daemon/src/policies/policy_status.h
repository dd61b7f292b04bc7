#pragma once

// policies.status: what the store knows about one policy, its current
// record and the sessions that own it. Reads the store only, on the
// caller's thread and without the policy runtime mutex; a policy no longer
// in the resource tree is answered all the same.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "store/store.h"

namespace vorn_policy::policies {

struct PolicyStatusDetails {
  std::string policy_id;
  store::PolicyState state = store::PolicyState::kCreated;
  std::int32_t stage_rank = 0;
  bool degraded = false;
  std::string desired_signature;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

struct PolicyOwnerSessions {
  std::vector<std::string> sessions;  // ascending session id
  std::uint64_t count = 0;
};

struct PolicyStatusResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string policy_id;                      // the requested id, in every outcome
  std::optional<PolicyStatusDetails> policy;  // both on success only
  std::optional<PolicyOwnerSessions> owners;
};

void RunPolicyStatus(PolicyStatusResult& result, store::Store& store, const std::string& policy_id);

}  // namespace vorn_policy::policies
