/*
 * Builds the JSON views of a loaded resource catalog, along with the lookups the resource routes
 * use. A module name maps to one of three kinds, with anything other than "targets" or "profiles"
 * taken as policies. The kind then picks the map, the singular name and the id key. Top-level
 * lists come out in sorted id order, while ids nested in a target or profile keep the record's own
 * order and show as null when the catalog lacks them. The issues view reports the load's problems,
 * and reports the catalog's sizes only when the load is clean.
 */
#include "service/resource_views.h"

#include <algorithm>
#include <utility>

namespace vorn_policy::service {
namespace {

using base::Json;
using resources::Catalog;

enum class ResourceKind { kTarget, kProfile, kPolicy };

// The fallback means an unknown or empty module name is answered as policies; "anything" gives
// "policy_id".
ResourceKind KindOf(std::string_view module) {
  if (module == "targets") return ResourceKind::kTarget;
  if (module == "profiles") return ResourceKind::kProfile;
  return ResourceKind::kPolicy;
}

template <typename Map>
std::vector<std::string> SortedKeys(const Map& map) {
  std::vector<std::string> ids;
  ids.reserve(map.size());
  for (const auto& entry : map) ids.push_back(entry.first);
  // std::string orders by unsigned bytes, a prefix first.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Writes the path's native string form, unchanged.
Json PathText(const std::filesystem::path& path) { return Json(path.string()); }

// Uses at(), which throws for an id absent from the map. Its callers pass either keys of the same
// catalog or ids that FindResourceStatus has already found.
Json ViewOfId(ResourceKind kind, const Catalog& catalog, const std::string& id) {
  switch (kind) {
    case ResourceKind::kTarget:
      return TargetResourceView(catalog, catalog.targets.at(id));
    case ResourceKind::kProfile:
      return ProfileResourceView(catalog, catalog.profiles.at(id));
    case ResourceKind::kPolicy:
      break;
  }
  // The policy case breaks out of the switch, so this return covers it and any value outside the
  // enum.
  return PolicyResourceView(catalog.policies.at(id));
}

std::vector<std::string> SortedIdsOf(ResourceKind kind, const Catalog& catalog) {
  switch (kind) {
    case ResourceKind::kTarget:
      return SortedTargetIds(catalog);
    case ResourceKind::kProfile:
      return SortedProfileIds(catalog);
    case ResourceKind::kPolicy:
      break;
  }
  return SortedPolicyIds(catalog);
}

Json ViewsInIdOrder(ResourceKind kind, const Catalog& catalog) {
  Json views = Json::array();
  // One view per id, in byte order.
  for (const std::string& id : SortedIdsOf(kind, catalog)) views.push_back(ViewOfId(kind, catalog, id));
  return views;
}

// Takes the id as std::string for the maps' contains.
bool Contains(ResourceKind kind, const Catalog& catalog, const std::string& id) {
  switch (kind) {
    case ResourceKind::kTarget:
      return catalog.targets.contains(id);
    case ResourceKind::kProfile:
      return catalog.profiles.contains(id);
    case ResourceKind::kPolicy:
      break;
  }
  return catalog.policies.contains(id);
}

}  // namespace

std::string ResourceTypeSingular(std::string_view module) {
  switch (KindOf(module)) {
    case ResourceKind::kTarget:
      return "target";
    case ResourceKind::kProfile:
      return "profile";
    case ResourceKind::kPolicy:
      break;
  }
  return "policy";
}

// For example, "targets" gives "target_id", and an unknown module gives "policy_id".
std::string ResourceIdKey(std::string_view module) { return ResourceTypeSingular(module) + "_id"; }

Json PolicyResourceView(const resources::Policy& policy) {
  Json view = Json::object();
  view["policy_id"] = policy.policy_id;
  view["name"] = policy.name;
  view["description"] = policy.description;
  view["version"] = policy.version;
  // The two capability flags are written twice, at top level and under capabilities, from the same
  // fields.
  view["query"] = policy.capability_query;
  view["monitor"] = policy.capability_monitor;
  Json capabilities = Json::object();
  capabilities["query"] = policy.capability_query;
  capabilities["monitor"] = policy.capability_monitor;
  view["capabilities"] = std::move(capabilities);
  Json scripts = Json::object();
  scripts["pre_check"] = PathText(policy.scripts.pre_check);
  scripts["backup"] = PathText(policy.scripts.backup);
  scripts["apply"] = PathText(policy.scripts.apply);
  scripts["verify"] = PathText(policy.scripts.verify);
  scripts["rollback"] = PathText(policy.scripts.rollback);
  // A policy without a query script shows null here; the other five scripts are written on every
  // call.
  scripts["query"] = policy.scripts.query ? PathText(*policy.scripts.query) : Json(nullptr);
  view["scripts"] = std::move(scripts);
  // The interval is widened to int64 for JSON; a policy without one shows null.
  view["monitor_default_interval_sec"] = policy.monitor_default_interval_sec
                                             ? Json(static_cast<std::int64_t>(*policy.monitor_default_interval_sec))
                                             : Json(nullptr);
  view["params_schema"] = policy.params_schema;
  return view;
}

Json ProfileResourceView(const Catalog& catalog, const resources::Profile& profile) {
  Json view = Json::object();
  view["profile_id"] = profile.profile_id;
  view["name"] = profile.name;
  view["description"] = profile.description;
  // Counts every listed entry, including duplicates and ids missing from the catalog.
  view["policies_count"] = static_cast<std::int64_t>(profile.policies.size());
  Json policies = Json::array();
  for (const resources::ProfilePolicy& entry : profile.policies) {
    Json item = Json::object();
    item["policy_id"] = entry.policy_id;
    item["params_override"] = entry.params;
    // A policy id missing from the catalog gives a null policy, while policy_id and
    // params_override are still written.
    auto found = catalog.policies.find(entry.policy_id);
    item["policy"] = found == catalog.policies.end() ? Json(nullptr) : PolicyResourceView(found->second);
    policies.push_back(std::move(item));
  }
  view["policies"] = std::move(policies);
  return view;
}

Json TargetResourceView(const Catalog& catalog, const resources::Target& target) {
  Json view = Json::object();
  view["target_id"] = target.target_id;
  view["name"] = target.name;
  view["description"] = target.description;
  view["profiles_count"] = static_cast<std::int64_t>(target.profiles.size());
  Json profiles = Json::array();
  for (const std::string& profile_id : target.profiles) {
    auto found = catalog.profiles.find(profile_id);
    // A missing profile becomes a null element in place, so positions and profiles_count still
    // match the target's list.
    profiles.push_back(found == catalog.profiles.end() ? Json(nullptr) : ProfileResourceView(catalog, found->second));
  }
  view["profiles"] = std::move(profiles);
  return view;
}

std::vector<std::string> SortedTargetIds(const Catalog& catalog) { return SortedKeys(catalog.targets); }
std::vector<std::string> SortedProfileIds(const Catalog& catalog) { return SortedKeys(catalog.profiles); }
std::vector<std::string> SortedPolicyIds(const Catalog& catalog) { return SortedKeys(catalog.policies); }

Json BuildIssueArray(const std::vector<resources::Issue>& issues) {
  Json array = Json::array();
  for (const resources::Issue& issue : issues) {
    Json item = Json::object();
    item["path"] = issue.path.string();
    item["code"] = issue.code;
    item["message"] = issue.message;
    array.push_back(std::move(item));
  }
  return array;
}

Json BuildResourceIssuesView(const resources::LoadResourcesResult& result) {
  // A clean result needs both no issues and a catalog; a result with no issues but no catalog is
  // still not ok.
  const bool clean = result.issues.empty() && result.catalog.has_value();
  Json view = Json::object();
  view["ok"] = clean;
  view["issues_count"] = static_cast<std::int64_t>(result.issues.size());
  view["issues"] = BuildIssueArray(result.issues);
  // Counts are added only when the result is clean, so an unclean view has just ok, issues_count
  // and issues.
  if (clean) {
    view["policies_count"] = static_cast<std::int64_t>(result.catalog->policies.size());
    view["profiles_count"] = static_cast<std::int64_t>(result.catalog->profiles.size());
    view["targets_count"] = static_cast<std::int64_t>(result.catalog->targets.size());
  }
  return view;
}

Json BuildCatalogView(const Catalog& catalog) {
  Json view = Json::object();
  view["resource_type"] = "resources";
  view["targets"] = ViewsInIdOrder(ResourceKind::kTarget, catalog);
  view["profiles"] = ViewsInIdOrder(ResourceKind::kProfile, catalog);
  view["policies"] = ViewsInIdOrder(ResourceKind::kPolicy, catalog);
  return view;
}

Json BuildResourceListView(std::string_view module, const Catalog& catalog) {
  Json view = Json::object();
  view["resource_type"] = ResourceTypeSingular(module);
  // Unlike BuildCatalogView, this gives one items array under the singular type name.
  view["items"] = ViewsInIdOrder(KindOf(module), catalog);
  return view;
}

base::Status FindResourceStatus(std::string_view module, std::string_view id, const Catalog& catalog) {
  if (Contains(KindOf(module), catalog, std::string(id))) return base::OkStatus();
  // For example, module "profiles" with id "zzz" gives "profile not found: zzz".
  return base::Status(codes::kNotFound, ResourceTypeSingular(module) + " not found: " + std::string(id));
}

base::Result<Json> BuildResourceDetailView(std::string_view module, std::string_view id, const Catalog& catalog) {
  // Returns NOT_FOUND before any view is built, so the at() lookups in ViewOfId see only ids that
  // exist.
  VORN_RETURN_IF_ERROR(FindResourceStatus(module, id, catalog));
  const ResourceKind kind = KindOf(module);
  Json view = Json::object();
  view["resource_type"] = ResourceTypeSingular(module);
  // The key is the module's id key, such as target_id, placed between resource_type and resource.
  view[ResourceIdKey(module)] = std::string(id);
  view["resource"] = ViewOfId(kind, catalog, std::string(id));
  return view;
}

}  // namespace vorn_policy::service
