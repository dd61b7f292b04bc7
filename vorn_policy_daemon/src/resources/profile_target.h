#pragma once

// The profile and target files of a resource tree: every "*.toml" regular
// file of `profiles/` and of `targets/`, in name order, so that the order of
// the issues never depends on the directory's listing. What a file says on
// its own is kept between loads for as long as its bytes stay the same;
// whether another file of the load has the same id is asked on every load.
//
// Called by the tree walk on whichever thread loads the resources, two of
// them possibly at once: the kept definitions are shared through a cache
// made for that, and the issue list and catalog belong to the caller.

#include <filesystem>
#include <string_view>

#include "resources/catalog.h"

namespace vorn_policy::resources {

inline constexpr std::string_view kProfileApiVersion = "vorn.profile/v1";
inline constexpr std::string_view kTargetApiVersion = "vorn.target/v1";

// Every "*.toml" regular file of `<root>/profiles`, into `catalog.profiles`.
void LoadProfiles(const std::filesystem::path& root, IssueList& issues, Catalog& catalog);

// Every "*.toml" regular file of `<root>/targets`, into `catalog.targets`.
void LoadTargets(const std::filesystem::path& root, IssueList& issues, Catalog& catalog);

// Whether a directory entry's name has exactly the extension ".toml" (the
// part from the last dot; a name whose only dot leads has none).
bool HasTomlExtension(std::string_view name);

}  // namespace vorn_policy::resources
