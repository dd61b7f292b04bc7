#pragma once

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
