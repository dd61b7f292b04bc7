#include "resources/tree_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "base/fs.h"
#include "resources/document_record_cache.h"
#include "resources/policy_loader.h"
#include "resources/profile_target.h"
#include "resources/toml_document_cache.h"
#include "resources/toml_json.h"

namespace vorn_policy::resources {
namespace {

// A probe from what stat(2) or fstatat(2) returned.
PathProbe ProbeFromStat(int rc, const struct stat& st) {
  if (rc != 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) return PathProbe{PathKind::kMissing, 0};
    return PathProbe{PathKind::kError, err};
  }
  if (S_ISDIR(st.st_mode)) return PathProbe{PathKind::kDirectory, 0};
  if (S_ISREG(st.st_mode)) return PathProbe{PathKind::kRegular, 0};
  return PathProbe{PathKind::kOther, 0};
}

using PolicyDefinitionCache = DocumentRecordCache<PolicyDefinition, 2>;

// The definitions of policies whose two files keep their bytes.
PolicyDefinitionCache& PolicyDefinitions() {
  static PolicyDefinitionCache* cache = new PolicyDefinitionCache();  // lives until the process ends
  return *cache;
}

// Checks that a policy file is there; records MISSING_FILE (or the probe's
// failure) and returns false otherwise.
bool RequirePolicyFile(IssueList& issues, const DirectoryListing& policies, const std::string& relative,
                       const std::string& file, std::string_view missing_message, PathKind& kind) {
  PathProbe probe = ProbePathAt(policies, relative);
  kind = probe.kind;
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

// Reads one TOML file of a policy; on failure records the issue on `file`.
// The files of an unchanged tree are converted once, not on every load.
SharedTomlDocument ReadPolicyDocument(IssueList& issues, const DirectoryListing& policies,
                                      const std::string& relative, PathKind kind, const std::string& file,
                                      std::string_view not_table_message) {
  base::Result<SharedTomlDocument> loaded = ReadTomlDocumentAt(policies, relative, kind, file);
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

// The texts that name one policy's directory and files, kept across the
// policies of a load: each is rewritten in place for the next policy, so
// that a load of many policies does not allocate them afresh each time.
struct PolicyPaths {
  std::string dir;              // <root>/policies/<name>
  std::string policy_file;      // dir + "/policy.toml"
  std::string schema_file;      // dir + "/params.schema.toml"
  std::string policy_relative;  // <name>/policy.toml, below the listing
  std::string schema_relative;
  std::string definition_key;   // root, NUL, name

  void Set(const std::string& dir_prefix, const std::string& root, const std::string& name) {
    dir.assign(dir_prefix).append(name);
    policy_file.assign(dir).append("/policy.toml");
    schema_file.assign(dir).append("/params.schema.toml");
    policy_relative.assign(name).append("/policy.toml");
    schema_relative.assign(name).append("/params.schema.toml");
    // The definition depends on the root it is entered under as well as on
    // the files: two spellings of a root name the same files.
    definition_key.assign(root).push_back('\0');
    definition_key.append(name);
  }
};

// One directory of `policies`, named by `paths`. Paths are kept as text
// until an issue or a new definition needs them whole.
void LoadPolicyDirectory(IssueList& issues, const std::filesystem::path& root, const DirectoryListing& policies,
                         const PolicyPaths& paths, Catalog& catalog, ScriptSafetyJudge& judge) {
  PathKind policy_kind = PathKind::kMissing;
  PathKind schema_kind = PathKind::kMissing;
  if (!RequirePolicyFile(issues, policies, paths.policy_relative, paths.policy_file, "缺少 policy.toml",
                         policy_kind)) {
    return;
  }
  if (!RequirePolicyFile(issues, policies, paths.schema_relative, paths.schema_file, "缺少 params.schema.toml",
                         schema_kind)) {
    return;
  }
  SharedTomlDocument policy_document = ReadPolicyDocument(issues, policies, paths.policy_relative, policy_kind,
                                                          paths.policy_file, "policy.toml 顶层必须是 table");
  if (!policy_document) return;
  SharedTomlDocument schema_document = ReadPolicyDocument(issues, policies, paths.schema_relative, schema_kind,
                                                          paths.schema_file, "params.schema.toml 顶层必须是 table");
  if (!schema_document) return;

  const PolicyDefinitionCache::Documents documents{policy_document, schema_document};
  std::shared_ptr<const PolicyDefinition> definition = PolicyDefinitions().Find(paths.definition_key, documents);
  if (!definition) {
    definition = std::make_shared<const PolicyDefinition>(
        DefinePolicy(root, paths.policy_file, paths.dir, *policy_document, *schema_document));
    PolicyDefinitions().Keep(paths.definition_key, documents, definition);
  }
  EnterPolicy(issues, *definition, catalog, &judge);
}

void LoadPolicies(const std::filesystem::path& root, IssueList& issues, Catalog& catalog) {
  const std::filesystem::path dir = root / "policies";
  DirectoryListing listing;
  if (!ListResourceSubdirectory(issues, dir, "policies", "缺少 policies/ 目录", listing)) return;
  // Policies share the root and the directories above them: each is looked
  // at once in this load, and afresh in the next.
  ScriptSafetyJudge judge(root);
  // `dir` never ends in a separator, so this is the text of dir / name.
  const std::string dir_prefix = dir.native() + '/';
  PolicyPaths paths;
  for (const std::string& name : listing.names) {
    paths.Set(dir_prefix, root.native(), name);
    const std::string& policy_dir = paths.dir;
    // A directory that is no link is what stat would find, and what the
    // judge asks about the directory of the policy's scripts.
    struct stat st {};
    const int rc = ::fstatat(listing.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const bool plain_directory = rc == 0 && S_ISDIR(st.st_mode);
    if (plain_directory) judge.NoteWrittenDirectory(policy_dir, st);
    const PathProbe probe = plain_directory                  ? PathProbe{PathKind::kDirectory, 0}
                            : rc == 0 && S_ISLNK(st.st_mode) ? ProbePathAt(listing, name)
                                                             : ProbeFromStat(rc, st);
    if (probe.kind == PathKind::kError && probe.error != ELOOP) {
      AddIssue(issues, policy_dir, codes::kIoError, InaccessiblePathMessage(probe.error));
      continue;
    }
    if (probe.kind != PathKind::kDirectory) continue;
    LoadPolicyDirectory(issues, root, listing, paths, catalog, judge);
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
  const int rc = ::stat(path.c_str(), &st);
  return ProbeFromStat(rc, st);
}

PathProbe ProbePathAt(const DirectoryListing& dir, const std::string& relative) {
  struct stat st {};
  const int rc = ::fstatat(dir.fd(), relative.c_str(), &st, 0);
  return ProbeFromStat(rc, st);
}

base::Result<std::string> ReadTomlFileAt(const DirectoryListing& dir, const std::string& relative, PathKind kind,
                                         const std::string& file) {
  auto failure = [&file](std::string_view message) {
    std::string text = file;
    text += ": ";
    text += message;
    return base::Status(codes::kIoError, std::move(text));
  };
  // Only a regular file is ever opened; O_NONBLOCK keeps one swapped for a
  // FIFO since the probe from blocking us.
  if (kind != PathKind::kRegular) return failure("not a regular file");
  base::UniqueFd fd(::openat(dir.fd(), relative.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return failure(base::ErrnoText(errno));
  base::Result<std::string> text = base::ReadOpenedRegularFile(fd.get(), kTomlMaxFileBytes);
  if (!text.ok()) return failure(text.status().message());
  return text;
}

base::Result<SharedTomlDocument> ReadTomlDocumentAt(const DirectoryListing& dir, const std::string& relative,
                                                    PathKind kind, const std::string& file) {
  VORN_ASSIGN_OR_RETURN(std::string text, ReadTomlFileAt(dir, relative, kind, file));
  return SharedTomlDocumentCache().Convert(file, std::move(text));
}

DirectoryListing ListDirectorySorted(const std::filesystem::path& dir) {
  DirectoryListing listing;
  listing.handle.reset(::opendir(dir.c_str()));
  if (!listing.handle) {
    listing.error = errno;
    return listing;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.handle.get());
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
