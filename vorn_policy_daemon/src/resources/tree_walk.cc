#include "resources/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/fs.h"
#include "resources/policy_loader.h"
#include "resources/profile_target.h"
#include "resources/toml_document_cache.h"

namespace vorn_policy::resources {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Reads one TOML file of a policy; on failure records the issue on `file`.
// The files of an unchanged tree are converted once, not on every load.
SharedTomlDocument ReadPolicyDocument(IssueList& issues, const std::filesystem::path& file,
                                      std::string_view not_table_message) {
  base::Result<SharedTomlDocument> loaded = SharedTomlDocumentCache().Load(file);
  if (!loaded.ok()) {
    AddIssue(issues, file, loaded.status().code(), loaded.status().message());
    return nullptr;
  }
  if (!(*loaded)->is_object()) {
    AddIssue(issues, file, codes::kInvalidToml, std::string(not_table_message));
    return nullptr;
  }
  return std::move(*loaded);
}

// Checks that a policy file is there; records MISSING_FILE (or the probe's
// failure) and returns false otherwise.
bool RequirePolicyFile(IssueList& issues, const std::filesystem::path& file, std::string_view missing_message) {
  PathProbe probe = ProbePath(file);
  if (probe.kind == PathKind::kMissing) {
    AddIssue(issues, file, codes::kMissingFile, std::string(missing_message));
    return false;
  }
  if (probe.kind == PathKind::kError) {
    AddIssue(issues, file, codes::kIoError, InaccessiblePathMessage(probe.error));
    return false;
  }
  return true;
}

void LoadPolicies(const std::filesystem::path& root, IssueList& issues, Catalog& catalog) {
  const std::filesystem::path dir = root / "policies";
  DirectoryListing listing;
  if (!ListResourceSubdirectory(issues, dir, "policies", "缺少 policies/ 目录", listing)) return;
  // Policies share the root and the directories above them: each is looked
  // at once in this load, and afresh in the next.
  ScriptSafetyJudge judge(root);
  for (const std::string& name : listing.names) {
    const std::filesystem::path policy_dir = dir / name;
    PathProbe probe = ProbePath(policy_dir);
    if (probe.kind == PathKind::kError && probe.error != ELOOP) {
      AddIssue(issues, policy_dir, codes::kIoError, InaccessiblePathMessage(probe.error));
      continue;
    }
    if (probe.kind != PathKind::kDirectory) continue;

    const std::filesystem::path policy_file = policy_dir / "policy.toml";
    const std::filesystem::path schema_file = policy_dir / "params.schema.toml";
    if (!RequirePolicyFile(issues, policy_file, "缺少 policy.toml")) continue;
    if (!RequirePolicyFile(issues, schema_file, "缺少 params.schema.toml")) continue;
    SharedTomlDocument policy_document = ReadPolicyDocument(issues, policy_file, "policy.toml 顶层必须是 table");
    if (!policy_document) continue;
    SharedTomlDocument schema_document =
        ReadPolicyDocument(issues, schema_file, "params.schema.toml 顶层必须是 table");
    if (!schema_document) continue;
    LoadPolicy(issues, root, policy_file, policy_dir, *policy_document, *schema_document, catalog, &judge);
  }
}

template <typename Map>
std::vector<const typename Map::mapped_type*> SortedRecords(const Map& map) {
  std::vector<std::pair<const std::string*, const typename Map::mapped_type*>> entries;
  entries.reserve(map.size());
  for (const auto& [id, record] : map) entries.emplace_back(&id, &record);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  std::vector<const typename Map::mapped_type*> records;
  records.reserve(entries.size());
  for (const auto& entry : entries) records.push_back(entry.second);
  return records;
}

// Reference issues are reported in id order, so the same tree always gives
// the same text.
void CheckReferences(const std::filesystem::path& root, IssueList& issues, const Catalog& catalog) {
  const std::filesystem::path profiles_dir = root / "profiles";
  for (const Profile* profile : SortedRecords(catalog.profiles)) {
    for (const ProfilePolicy& entry : profile->policies) {
      if (!catalog.policies.contains(entry.policy_id)) {
        AddIssue(issues, profiles_dir, codes::kMissingReference, "profile 引用了不存在的 policy_id: " + entry.policy_id);
      }
    }
  }
  const std::filesystem::path targets_dir = root / "targets";
  for (const Target* target : SortedRecords(catalog.targets)) {
    for (const std::string& profile_id : target->profiles) {
      if (!catalog.profiles.contains(profile_id)) {
        AddIssue(issues, targets_dir, codes::kMissingReference, "target 引用了不存在的 profile_id: " + profile_id);
      }
    }
  }
}

}  // namespace

PathProbe ProbePath(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return PathProbe{PathKind::kMissing, 0};
    return PathProbe{PathKind::kError, err};
  }
  if (S_ISDIR(st.st_mode)) return PathProbe{PathKind::kDirectory, 0};
  if (S_ISREG(st.st_mode)) return PathProbe{PathKind::kRegular, 0};
  return PathProbe{PathKind::kOther, 0};
}

DirectoryListing ListDirectorySorted(const std::filesystem::path& dir) {
  DirectoryListing listing;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(dir.c_str()));
  if (!handle) {
    listing.error = errno;
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) {
        listing.error = errno;
        listing.names.clear();
      }
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    listing.names.emplace_back(name);
  }
  std::sort(listing.names.begin(), listing.names.end());
  return listing;
}

bool ListResourceSubdirectory(IssueList& issues, const std::filesystem::path& dir, std::string_view dir_label,
                              std::string_view missing_message, DirectoryListing& listing) {
  PathProbe probe = ProbePath(dir);
  switch (probe.kind) {
    case PathKind::kMissing:
      AddIssue(issues, dir, codes::kMissingDir, std::string(missing_message));
      return false;
    case PathKind::kError:
      AddIssue(issues, dir, codes::kIoError, InaccessiblePathMessage(probe.error));
      return false;
    case PathKind::kRegular:
    case PathKind::kOther:
      AddIssue(issues, dir, codes::kInvalidDir, std::string(dir_label) + "/ 不是一个目录");
      return false;
    case PathKind::kDirectory:
      break;
  }
  listing = ListDirectorySorted(dir);
  if (listing.error != 0) {
    AddIssue(issues, dir, codes::kIoError, UnreadableDirectoryMessage(listing.error));
    return false;
  }
  return true;
}

std::string UnreadableDirectoryMessage(int error) { return "无法读取目录: " + base::ErrnoText(error); }

std::string InaccessiblePathMessage(int error) { return "无法访问: " + base::ErrnoText(error); }

LoadResourcesResult LoadResources(const std::filesystem::path& root) {
  LoadResourcesResult result;
  try {
    PathProbe probe = ProbePath(root);
    if (probe.kind == PathKind::kMissing) {
      AddIssue(result.issues, root, codes::kMissingDir, "配置目录不存在");
      return result;
    }
    if (probe.kind == PathKind::kError) {
      AddIssue(result.issues, root, codes::kIoError, InaccessiblePathMessage(probe.error));
      return result;
    }
    if (probe.kind != PathKind::kDirectory) {
      AddIssue(result.issues, root, codes::kInvalidDir, "配置目录不是一个目录");
      return result;
    }

    Catalog catalog;
    catalog.root = root;
    LoadPolicies(root, result.issues, catalog);
    LoadProfiles(root, result.issues, catalog);
    LoadTargets(root, result.issues, catalog);
    CheckReferences(root, result.issues, catalog);
    if (result.issues.empty()) result.catalog.emplace(std::move(catalog));
  } catch (const std::exception& e) {
    // Only allocation failures can get here; the caller still gets issues.
    result.catalog.reset();
    AddIssue(result.issues, root, codes::kInternalError, e.what());
  }
  return result;
}

}  // namespace vorn_policy::resources
