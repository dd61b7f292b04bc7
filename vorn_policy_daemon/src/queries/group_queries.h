#pragma once

// sessions.query, profiles.query and targets.query: the policy query run
// once per policy that a session owns, that a profile lists, or that the
// profiles of a target list, one after the other, with a tally of how each
// came out. The first policy query that fails ends the whole request; what
// the queries before it wrote (states, events) stays.
//
// Each request reads the resource tree once and answers every policy from
// that one reading. Runs on the request thread under the policy runtime
// mutex; takes no lock of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "resources/catalog.h"
#include "policies/policy_query.h"
#include "sessions/session_status.h"
#include "store/store.h"

namespace vorn_policy::queries {

struct QueryCounts {
  std::int64_t policies_total = 0;
  std::int64_t known = 0;
  std::int64_t unknown = 0;
  std::int64_t error = 0;        // failed queries and values of kind error
  std::int64_t unsupported = 0;  // policies without query capability

  // A policy without query capability whose query did not fail counts both
  // as unsupported and, by its value, as unknown.
  void Add(const policies::PolicyQueryResult& query);
  void Add(const QueryCounts& other);
};

struct SessionQueryResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string session_id;                     // the requested id, in every outcome
  std::optional<std::string> failed_policy_id;
  std::optional<sessions::SessionSummary> session;      // once the session row was read
  std::vector<policies::PolicyQueryResult> policies;    // in the order queried, a failing one last
  QueryCounts counts;
};

struct ProfileQueryResult {
  base::Status status = base::UnsetStatus();
  std::string profile_id;
  std::optional<std::string> failed_policy_id;
  std::vector<policies::PolicyQueryResult> policies;
  QueryCounts counts;
};

struct TargetQueryResult {
  base::Status status = base::UnsetStatus();
  std::string target_id;
  std::optional<std::string> failed_profile_id;
  std::optional<std::string> failed_policy_id;  // the failing profile's
  std::vector<ProfileQueryResult> profiles;
  std::int64_t profiles_total = 0;
  QueryCounts counts;  // the sums over the profiles queried
};

// Every policy the session owns, in owner order; a session in any state,
// CLOSED included, is queried alike.
void RunSessionQuery(SessionQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& session_id);

// Every policy the profile lists, in the profile's order, whether or not a
// session owns it; a listed policy without a stored record fails its query.
void RunProfileQuery(ProfileQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& profile_id);

// Every profile the target lists, in the target's order; a policy that two
// profiles list is queried once for each.
void RunTargetQuery(TargetQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                    const std::string& target_id);

}  // namespace vorn_policy::queries
