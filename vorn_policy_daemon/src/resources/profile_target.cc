#include "resources/profile_target.h"

#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "resources/toml_json.h"
#include "resources/tree_walk.h"

namespace vorn_policy::resources {
namespace {

// Calls `load_file` for every "*.toml" regular file of `dir`, in name order,
// with the file's path and its converted top-level table.
template <typename LoadFile>
void WalkTomlDirectory(IssueList& issues, const std::filesystem::path& dir, std::string_view dir_label,
                       std::string_view missing_message, std::string_view not_table_message,
                       std::string_view api_version, LoadFile&& load_file) {
  DirectoryListing listing;
  if (!ListResourceSubdirectory(issues, dir, dir_label, missing_message, listing)) return;
  for (const std::string& name : listing.names) {
    if (!HasTomlExtension(name)) continue;
    const std::filesystem::path file = dir / name;
    PathProbe probe = ProbePath(file);
    if (probe.kind == PathKind::kError && probe.error != ELOOP) {
      AddIssue(issues, file, codes::kIoError, InaccessiblePathMessage(probe.error));
      continue;
    }
    if (probe.kind != PathKind::kRegular) continue;

    TomlJsonResult loaded = LoadTomlFileAsJson(file);
    if (!loaded.ok()) {
      AddIssue(issues, file, loaded.status().code(), loaded.status().message());
      continue;
    }
    if (!loaded->is_object()) {
      AddIssue(issues, file, codes::kInvalidToml, std::string(not_table_message));
      continue;
    }
    CheckApiVersion(issues, file, *loaded, api_version);
    load_file(file, *loaded);
  }
}

// The `[[policies]]` entries a profile keeps, each with its `[params.<id>]`
// table; `declared` collects every policy id named once.
std::vector<ProfilePolicy> ReadProfileEntries(IssueList& issues, const std::filesystem::path& file,
                                              const base::Json& entries, const base::Json* overrides,
                                              std::set<std::string, std::less<>>& declared) {
  std::vector<ProfilePolicy> accepted;
  for (const base::Json& entry : entries) {
    if (!entry.is_object()) {
      AddIssue(issues, file, codes::kInvalidFieldType, "policies 元素必须是 table");
      continue;
    }
    std::optional<std::string> policy_id = ReadOptionalTextField(entry, "policy_id");
    if (!policy_id) {
      AddIssue(issues, file, codes::kMissingField, "policies.policy_id 缺失或类型不正确");
      continue;
    }
    if (base::FindMember(entry, "params") != nullptr) {
      AddIssue(issues, file, codes::kRemovedField, "policies.params 已移除，请使用 [params." + *policy_id + "]");
      continue;
    }
    if (declared.contains(*policy_id)) {
      AddIssue(issues, file, codes::kDuplicateProfilePolicy, "profile 重复引用 policy_id: " + *policy_id);
      continue;
    }
    declared.insert(*policy_id);
    ProfilePolicy accepted_entry;
    accepted_entry.policy_id = *policy_id;
    if (overrides != nullptr) {
      if (const base::Json* params = base::FindMember(*overrides, *policy_id)) {
        if (!params->is_object()) {
          AddIssue(issues, file, codes::kInvalidFieldType, "params." + *policy_id + " 必须是 table");
          continue;
        }
        accepted_entry.params = *params;
      }
    }
    accepted.push_back(std::move(accepted_entry));
  }
  return accepted;
}

// Parameters for a policy the profile does not name would never be used.
void CheckOverridesAreDeclared(IssueList& issues, const std::filesystem::path& file, const base::Json& overrides,
                               const std::set<std::string, std::less<>>& declared) {
  for (const auto& [member_name, value] : overrides.items()) {
    (void)value;
    if (!declared.contains(member_name)) {
      AddIssue(issues, file, codes::kUnknownProfileParamsPolicy, "params 引用了 profile 未声明的 policy_id: " + member_name);
    }
  }
}

void LoadProfileDocument(IssueList& issues, const std::filesystem::path& file, const base::Json& doc,
                         Catalog& catalog) {
  std::optional<std::string> profile_id = ReadOptionalTextField(doc, "profile_id");
  if (!profile_id) {
    AddIssue(issues, file, codes::kMissingField, "缺少 profile_id 或类型不正确");
    return;
  }
  if (!IsValidResourceId(*profile_id)) AddIssue(issues, file, codes::kInvalidId, "profile_id 字符集不合法");
  std::optional<std::string> name = ReadOptionalTextField(doc, "name");
  if (!name) AddIssue(issues, file, codes::kMissingField, "缺少 name 或类型不正确");
  std::optional<std::string> description = ReadOptionalTextField(doc, "description");
  if (!description) AddIssue(issues, file, codes::kMissingField, "缺少 description 或类型不正确");

  const base::Json* entries = base::FindMember(doc, "policies");
  if (entries == nullptr || !entries->is_array()) {
    AddIssue(issues, file, codes::kMissingField, "缺少 [[policies]] 列表");
    return;
  }

  const base::Json* overrides = base::FindMember(doc, "params");
  if (overrides != nullptr && !overrides->is_object()) {
    AddIssue(issues, file, codes::kInvalidFieldType, "params 必须是 table");
    overrides = nullptr;
  }

  std::set<std::string, std::less<>> declared;
  std::vector<ProfilePolicy> accepted = ReadProfileEntries(issues, file, *entries, overrides, declared);
  if (overrides != nullptr) CheckOverridesAreDeclared(issues, file, *overrides, declared);

  if (!name || !description) return;
  if (catalog.profiles.contains(*profile_id)) {
    AddIssue(issues, file, codes::kDuplicateProfileId, "profile_id 重复: " + *profile_id);
    return;
  }
  Profile profile;
  profile.profile_id = *profile_id;
  profile.name = std::move(*name);
  profile.description = std::move(*description);
  profile.policies = std::move(accepted);
  catalog.profiles.emplace(*profile_id, std::move(profile));
}

void LoadTargetDocument(IssueList& issues, const std::filesystem::path& file, const base::Json& doc,
                        Catalog& catalog) {
  std::optional<std::string> target_id = ReadOptionalTextField(doc, "target_id");
  if (!target_id) {
    AddIssue(issues, file, codes::kMissingField, "缺少 target_id 或类型不正确");
    return;
  }
  if (!IsValidResourceId(*target_id)) AddIssue(issues, file, codes::kInvalidId, "target_id 字符集不合法");
  std::optional<std::string> name = ReadOptionalTextField(doc, "name");
  if (!name) AddIssue(issues, file, codes::kMissingField, "缺少 name 或类型不正确");
  std::optional<std::string> description = ReadOptionalTextField(doc, "description");
  if (!description) AddIssue(issues, file, codes::kMissingField, "缺少 description 或类型不正确");
  if (base::FindMember(doc, "default_profile") != nullptr) {
    AddIssue(issues, file, codes::kRemovedField, "default_profile 已移除，target.profiles 即为关联 profiles");
  }

  const base::Json* entries = base::FindMember(doc, "profiles");
  if (entries == nullptr || !entries->is_array()) {
    AddIssue(issues, file, codes::kMissingField, "缺少 profiles 或类型不正确");
    return;
  }
  std::vector<std::string> profiles;
  profiles.reserve(entries->size());
  for (const base::Json& entry : *entries) {
    if (!entry.is_string()) {
      AddIssue(issues, file, codes::kInvalidFieldType, "profiles 必须是 string array");
      continue;
    }
    profiles.push_back(entry.get<std::string>());
  }
  if (profiles.empty()) AddIssue(issues, file, codes::kInvalidField, "profiles 不能为空");

  if (!name || !description) return;
  if (catalog.targets.contains(*target_id)) {
    AddIssue(issues, file, codes::kDuplicateTargetId, "target_id 重复: " + *target_id);
    return;
  }
  Target target;
  target.target_id = *target_id;
  target.name = std::move(*name);
  target.description = std::move(*description);
  target.profiles = std::move(profiles);
  catalog.targets.emplace(*target_id, std::move(target));
}

}  // namespace

bool HasTomlExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot) == ".toml";
}

void LoadProfiles(const std::filesystem::path& root, IssueList& issues, Catalog& catalog) {
  WalkTomlDirectory(issues, root / "profiles", "profiles", "缺少 profiles/ 目录", "profile 顶层必须是 table",
                    kProfileApiVersion, [&](const std::filesystem::path& file, const base::Json& doc) {
                      LoadProfileDocument(issues, file, doc, catalog);
                    });
}

void LoadTargets(const std::filesystem::path& root, IssueList& issues, Catalog& catalog) {
  WalkTomlDirectory(issues, root / "targets", "targets", "缺少 targets/ 目录", "target 顶层必须是 table",
                    kTargetApiVersion, [&](const std::filesystem::path& file, const base::Json& doc) {
                      LoadTargetDocument(issues, file, doc, catalog);
                    });
}

}  // namespace vorn_policy::resources
