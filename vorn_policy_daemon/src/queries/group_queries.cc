/*
 * Runs the policy query over a group of policies and counts how each one came out: the policies a
 * session owns, the policies a profile lists, or every profile a target lists. Each public Run*
 * function clears the result, records the requested id and then stores the status its Fill* helper
 * returns, so the id and any partial results stay in the result even after a failure. QueryEach
 * walks the policies of a session or profile and stops at the first failing query. The target
 * query calls RunProfileQuery once per profile, so each profile loads the catalog again, and a
 * change to the tree made by an earlier profile is seen by the later ones.
 */
#include "queries/group_queries.h"

#include <utility>

#include "sessions/session_frame.h"

namespace vorn_policy::queries {

using base::Result;
using base::Status;

namespace {

// Queries the policies in order, collecting each result, until one fails;
// that one's status is returned and its id named in `failed_policy_id`.
template <typename Ids, typename IdOf>
Status QueryEach(const Ids& ids, IdOf id_of, const std::filesystem::path& resources_dir, store::Store& store,
                 std::vector<policies::PolicyQueryResult>& policies, QueryCounts& counts,
                 std::optional<std::string>& failed_policy_id) {
  // Reserves for the full list; when a query fails the walk stops and fewer entries are used.
  policies.reserve(ids.size());
  for (const auto& entry : ids) {
    policies::PolicyQueryResult query;
    // RunPolicyQuery reports a failure only through query.status, so the outcome is read from the
    // stored entry below.
    RunPolicyQuery(query, resources_dir, store, id_of(entry));
    // Counted before the failure check, so the failing query is counted too: with q1 known and q2
    // failing the counts come to total 2, known 1, error 1.
    counts.Add(query);
    policies.push_back(std::move(query));
    // Reads back from the vector because `query` has been moved from.
    const policies::PolicyQueryResult& last = policies.back();
    if (!last.status.ok()) {
      // Names the failing policy only on this path; a failure that happens before any policy
      // leaves failed_policy_id empty.
      failed_policy_id = last.policy_id;
      return last.status;
    }
  }
  return base::OkStatus();
}

Status FillSessionQuery(SessionQueryResult& result, const std::filesystem::path& resources_dir,
                        store::Store& store, const std::string& session_id) {
  // Reads the session row before checking the tree, so a broken tree still gives back a filled
  // `session`.
  VORN_ASSIGN_OR_RETURN(store::SessionRow row, sessions::ReadSessionRow(store, session_id));
  result.session = sessions::MakeSessionSummary(row);
  // The tree is only checked here: each policy query reads it again, so
  // that a policy is judged by its files as they are when its turn comes.
  VORN_RETURN_IF_ERROR(resources::LoadCleanCatalog(resources_dir));
  // The store decides the order of the ids, not the profile.
  VORN_ASSIGN_OR_RETURN(std::vector<std::string> policy_ids, store.ListSessionPolicyIds(session_id));
  // The identity lambda hands back a reference, so no id string is copied for the lookup.
  VORN_RETURN_IF_ERROR(QueryEach(
      policy_ids, [](const std::string& id) -> const std::string& { return id; }, resources_dir, store,
      result.policies, result.counts, result.failed_policy_id));
  // Success also carries a message, which the caller uses as the answer text.
  return base::OkStatus("session query: " + session_id);
}

Status FillProfileQuery(ProfileQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                        const std::string& profile_id) {
  // The catalog is a local copy, and `found->second.policies` points into it for the whole walk
  // below.
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  auto found = catalog.profiles.find(profile_id);
  if (found == catalog.profiles.end()) return Status(codes::kProfileNotFound, "profile not found: " + profile_id);
  // Profile entries hold more than the id, so this lambda picks out just policy_id.
  auto id_of = [](const resources::ProfilePolicy& entry) -> const std::string& { return entry.policy_id; };
  VORN_RETURN_IF_ERROR(QueryEach(found->second.policies, id_of, resources_dir, store, result.policies, result.counts,
                                 result.failed_policy_id));
  return base::OkStatus("profile query: " + profile_id);
}

Status FillTargetQuery(TargetQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                       const std::string& target_id) {
  VORN_ASSIGN_OR_RETURN(const resources::Catalog catalog, resources::LoadCleanCatalog(resources_dir));
  auto found = catalog.targets.find(target_id);
  if (found == catalog.targets.end()) return Status(codes::kTargetNotFound, "target not found: " + target_id);
  // Reserves for every listed profile; a failure stops the loop early.
  result.profiles.reserve(found->second.profiles.size());
  for (const std::string& profile_id : found->second.profiles) {
    ProfileQueryResult profile;
    // Runs a complete profile query, which loads the catalog again; a profile that is not found or
    // a broken tree fails only that profile.
    RunProfileQuery(profile, resources_dir, store, profile_id);
    ++result.profiles_total;
    // Adds the profile's partial counts as well, so the counts of a failing profile still reach
    // the target's sums.
    result.counts.Add(profile.counts);
    result.profiles.push_back(std::move(profile));
    const ProfileQueryResult& last = result.profiles.back();
    if (!last.status.ok()) {
      result.failed_profile_id = last.profile_id;
      // Copies the profile's failed policy, which stays empty when the profile failed before
      // querying any policy, for example on a broken tree.
      result.failed_policy_id = last.failed_policy_id;
      return last.status;
    }
  }
  return base::OkStatus("target query: " + target_id);
}

}  // namespace

// A failed query adds only to error and its value kind is ignored. A query that succeeded is
// counted by kind, and unsupported is counted on top of that kind.
void QueryCounts::Add(const policies::PolicyQueryResult& query) {
  ++policies_total;
  if (!query.status.ok()) {
    ++error;
    return;
  }
  if (!query.query_supported) ++unsupported;
  switch (query.current.kind) {
    case policies::QueryValueKind::kKnown:
      ++known;
      break;
    case policies::QueryValueKind::kUnknown:
      ++unknown;
      break;
    case policies::QueryValueKind::kError:
      ++error;
      break;
  }
}

// Adds the counts field by field. The target query uses this to sum its profiles.
void QueryCounts::Add(const QueryCounts& other) {
  policies_total += other.policies_total;
  known += other.known;
  unknown += other.unknown;
  error += other.error;
  unsupported += other.unsupported;
}

void RunSessionQuery(SessionQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& session_id) {
  // Resets the whole struct, so a reused result keeps no policies or counts from an earlier call.
  result = SessionQueryResult{};
  result.session_id = session_id;
  // The status stays unset until this point; it becomes either the Fill* error or the success
  // message.
  result.status = FillSessionQuery(result, resources_dir, store, session_id);
}

void RunProfileQuery(ProfileQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                     const std::string& profile_id) {
  result = ProfileQueryResult{};
  result.profile_id = profile_id;
  result.status = FillProfileQuery(result, resources_dir, store, profile_id);
}

void RunTargetQuery(TargetQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                    const std::string& target_id) {
  result = TargetQueryResult{};
  result.target_id = target_id;
  result.status = FillTargetQuery(result, resources_dir, store, target_id);
}

}  // namespace vorn_policy::queries
