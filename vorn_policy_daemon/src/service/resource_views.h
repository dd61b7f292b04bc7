#pragma once

// The data of the resource requests' final packets, built from a freshly
// loaded catalog. Every list of records is in id order (the catalog's maps
// have none); nested lists keep file order with repeats.

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "resources/catalog.h"

namespace vorn_policy::service {

// "target" for targets, "profile" for profiles, "policy" for anything else.
std::string ResourceTypeSingular(std::string_view module);

// The singular followed by "_id".
std::string ResourceIdKey(std::string_view module);

base::Json PolicyResourceView(const resources::Policy& policy);
base::Json ProfileResourceView(const resources::Catalog& catalog, const resources::Profile& profile);
base::Json TargetResourceView(const resources::Catalog& catalog, const resources::Target& target);

std::vector<std::string> SortedTargetIds(const resources::Catalog& catalog);
std::vector<std::string> SortedProfileIds(const resources::Catalog& catalog);
std::vector<std::string> SortedPolicyIds(const resources::Catalog& catalog);

base::Json BuildResourceIssuesView(const resources::LoadResourcesResult& result);
// The issues as an array of {"path", "code", "message"} objects, in order.
base::Json BuildIssueArray(const std::vector<resources::Issue>& issues);
base::Json BuildCatalogView(const resources::Catalog& catalog);
base::Json BuildResourceListView(std::string_view module, const resources::Catalog& catalog);

// OK when `id` is a key of the module's map, else NOT_FOUND
// "<singular> not found: <id>".
base::Status FindResourceStatus(std::string_view module, std::string_view id, const resources::Catalog& catalog);

base::Result<base::Json> BuildResourceDetailView(std::string_view module, std::string_view id,
                                                 const resources::Catalog& catalog);

}  // namespace vorn_policy::service
