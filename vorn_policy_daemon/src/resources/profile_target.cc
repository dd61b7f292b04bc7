/*
 * Loads the profile and target TOML files of a resource tree into a catalog and collects issues
 * along the way. LoadProfiles and LoadTargets each pass WalkTomlDirectory a constant
 * TomlDirectoryKind that gives the subdirectory, its messages, its API version, its id member and
 * its define function. The walk lists the directory and skips names without the extension and
 * entries that are not regular files. It reads each remaining document and hands it to DefineFile,
 * which either finds a FileDefinition in a process-wide cache keyed by the file's path and
 * document, or builds one with CheckApiVersion and the define function. The walk then copies that
 * definition's issues and enters its record unless an earlier file already took the id, so
 * per-file checks can be reused while duplicate checks run on every load.
 */
#include "resources/profile_target.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "resources/document_record_cache.h"
#include "resources/tree_walk.h"

namespace vorn_policy::resources {
namespace {

// What one profile or target file says on its own: its issues in the
// order found and its record when it is complete enough. A function of the
// file's path and document; whether another file of the load has its id is
// asked on every load.
template <typename Record>
struct FileDefinition {
  // Issues found in this file alone, in the order its checks ran; the walk copies them into the
  // load's list on every read, whether the definition was just built or came from the cache.
  IssueList issues;
  // Left empty when the id, the list field, the name or the description is missing; set even when
  // other checks, such as the id's character set or an element's type, added issues.
  std::optional<Record> record;
};

// The definitions of profile and target files that keep their bytes.
template <typename Record>
DocumentRecordCache<FileDefinition<Record>, 1>& FileDefinitions() {
  // Never deleted, so no destructor runs for it at exit; because this is a template, profiles and
  // targets each get their own cache.
  static auto* cache = new DocumentRecordCache<FileDefinition<Record>, 1>();  // lives until the process ends
  return *cache;
}

// The labels of one resource subdirectory and the rules of its files.
template <typename Record>
struct TomlDirectoryKind {
  // Passed to ListResourceSubdirectory together with missing_message when the subdirectory is
  // listed.
  std::string_view dir_label;
  std::string_view missing_message;
  // Reported with INVALID_TOML when a document parses but its top level is not a table.
  std::string_view not_table_message;
  // Checked by CheckApiVersion before define runs, so any API version issue comes first among the
  // file's issues; the tests show that a mismatch alone does not block the record.
  std::string_view api_version;
  // Code of the issue raised for a later file whose id is already in the records; the id is
  // appended to duplicate_prefix to form the message.
  std::string_view duplicate_code;
  std::string_view duplicate_prefix;
  // Member pointer to the record's id, read after define to key the records map.
  std::string Record::*id;
  // Reads the document's own fields into the definition.
  void (*define)(FileDefinition<Record>& definition, const std::filesystem::path& file, const base::Json& doc);
};

// Returns the kept definition when the cache has one for this path and document. Otherwise it runs
// the API version check and then the kind's define function on a fresh definition and keeps that.
// The result is shared and const, so callers only read its issues and record.
template <typename Record>
std::shared_ptr<const FileDefinition<Record>> DefineFile(const TomlDirectoryKind<Record>& kind,
                                                         const std::filesystem::path& file,
                                                         const SharedTomlDocument& document) {
  auto& cache = FileDefinitions<Record>();
  // A one-element document list, matching the count 1 in the cache's type.
  const typename DocumentRecordCache<FileDefinition<Record>, 1>::Documents documents{document};
  std::shared_ptr<const FileDefinition<Record>> kept = cache.Find(file.native(), documents);
  if (kept) return kept;
  auto definition = std::make_shared<FileDefinition<Record>>();
  CheckApiVersion(definition->issues, file, *document, kind.api_version);
  kind.define(*definition, file, *document);
  cache.Keep(file.native(), documents, definition);
  return definition;
}

// Reads every "*.toml" regular file of `dir`, in name order, into `records`.
template <typename Record>
void WalkTomlDirectory(IssueList& issues, const std::filesystem::path& dir, const TomlDirectoryKind<Record>& kind,
                       std::unordered_map<std::string, Record>& records) {
  DirectoryListing listing;
  // A failed listing ends the walk with no records added.
  if (!ListResourceSubdirectory(issues, dir, kind.dir_label, kind.missing_message, listing)) return;
  // The tests show files taken in name order: in the duplicate-id case a.toml is read before
  // b.toml even though b.toml was written first.
  for (const std::string& name : listing.names) {
    if (!HasTomlExtension(name)) continue;
    const std::filesystem::path file = dir / name;
    PathProbe probe = ProbePathAt(listing, name);
    // ELOOP (too many symbolic links) is not reported here; such an entry falls through to the
    // next check and is skipped as not regular.
    if (probe.kind == PathKind::kError && probe.error != ELOOP) {
      AddIssue(issues, file, codes::kIoError, InaccessiblePathMessage(probe.error));
      continue;
    }
    // Anything else that is not a regular file, such as the directory dir.toml in the tests, is
    // skipped without an issue.
    if (probe.kind != PathKind::kRegular) continue;

    // A read or parse failure is reported with the reader's own code and message, e.g.
    // INVALID_TOML or UNSUPPORTED_TOML_TYPE in the tests, and the walk moves on to the next file.
    base::Result<SharedTomlDocument> loaded = ReadTomlDocumentAt(listing, name, probe.kind, file.native());
    if (!loaded.ok()) {
      AddIssue(issues, file, loaded.status().code(), loaded.status().message());
      continue;
    }
    if (!(*loaded)->is_object()) {
      AddIssue(issues, file, codes::kInvalidToml, std::string(kind.not_table_message));
      continue;
    }
    std::shared_ptr<const FileDefinition<Record>> definition = DefineFile(kind, file, *loaded);
    // Appended on every load, including cache hits, so a repeated load reports the same per-file
    // issues.
    issues.insert(issues.end(), definition->issues.begin(), definition->issues.end());
    if (!definition->record) continue;
    const std::string& id = (*definition->record).*kind.id;
    // The first file in walk order keeps the id, and a later one gets the duplicate issue and is
    // dropped. A file without a record never claims its id, as c.toml shows in the test.
    if (records.contains(id)) {
      AddIssue(issues, file, kind.duplicate_code, std::string(kind.duplicate_prefix) + id);
      continue;
    }
    // Copied out because the definition is shared and const.
    records.emplace(id, *definition->record);
  }
}

// The `[[policies]]` entries a profile keeps, each with its `[params.<id>]`
// table; `declared` collects every policy id named once.
std::vector<ProfilePolicy> ReadProfileEntries(IssueList& issues, const std::filesystem::path& file,
                                              const base::Json& entries, const base::Json* overrides,
                                              std::set<std::string, std::less<>>& declared) {
  // Entries are accepted in file order; each fault drops only its own entry and adds one issue.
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
    // An entry with its own params is dropped before its id reaches declared, so a matching
    // [params.<id>] is later reported as unknown.
    if (base::FindMember(entry, "params") != nullptr) {
      AddIssue(issues, file, codes::kRemovedField, "policies.params 已移除，请使用 [params." + *policy_id + "]");
      continue;
    }
    // The first entry for an id stays, and later ones are skipped without their overrides being
    // looked at.
    if (declared.contains(*policy_id)) {
      AddIssue(issues, file, codes::kDuplicateProfilePolicy, "profile 重复引用 policy_id: " + *policy_id);
      continue;
    }
    // The id is declared before its override is checked, so an entry dropped for a non-table
    // override still counts as declared and its params key is not also reported as unknown.
    declared.insert(*policy_id);
    ProfilePolicy accepted_entry;
    accepted_entry.policy_id = *policy_id;
    if (overrides != nullptr) {
      if (const base::Json* params = base::FindMember(*overrides, *policy_id)) {
        if (!params->is_object()) {
          AddIssue(issues, file, codes::kInvalidFieldType, "params." + *policy_id + " 必须是 table");
          continue;
        }
        // When the profile has no override for the id, params is left as constructed; the tests
        // print such an entry as {}.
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
  // Runs only after every entry has been read, so declared is complete; the iteration order of
  // items() decides the order of these issues.
  for (const auto& [member_name, value] : overrides.items()) {
    (void)value;
    if (!declared.contains(member_name)) {
      AddIssue(issues, file, codes::kUnknownProfileParamsPolicy, "params 引用了 profile 未声明的 policy_id: " + member_name);
    }
  }
}

// Reads profile_id, name, description, the policies array and the optional params table. A missing
// profile_id or policies array ends the definition with no record. A bad id character set, a
// missing name or description, and faults in entries or overrides are all reported before the
// record is decided.
void DefineProfile(FileDefinition<Profile>& definition, const std::filesystem::path& file, const base::Json& doc) {
  IssueList& issues = definition.issues;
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
    // Treated as absent from here on, so no entry gets an override and no key is reported as
    // undeclared; the tests show entry a still entered with {}.
    overrides = nullptr;
  }

  std::set<std::string, std::less<>> declared;
  std::vector<ProfilePolicy> accepted = ReadProfileEntries(issues, file, *entries, overrides, declared);
  if (overrides != nullptr) CheckOverridesAreDeclared(issues, file, *overrides, declared);

  // The record needs both name and description; entries and override issues have already been
  // collected by this point.
  if (!name || !description) return;
  Profile& profile = definition.record.emplace();
  profile.profile_id = std::move(*profile_id);
  profile.name = std::move(*name);
  profile.description = std::move(*description);
  profile.policies = std::move(accepted);
}

// Reads target_id, name, description and the profiles string array, with the same order of checks
// as profiles. Each non-string element is reported and dropped, and repeats are kept in file
// order. An array left empty is reported but still entered, so [1, 2] yields two type issues, one
// emptiness issue and a record with no profiles. A default_profile key only adds an issue.
void DefineTarget(FileDefinition<Target>& definition, const std::filesystem::path& file, const base::Json& doc) {
  IssueList& issues = definition.issues;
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
  Target& target = definition.record.emplace();
  target.target_id = std::move(*target_id);
  target.name = std::move(*name);
  target.description = std::move(*description);
  target.profiles = std::move(profiles);
}

}  // namespace

// Uses the text from the last dot, so a.toml.bak fails and a..toml passes. A last dot at position
// 0 means the name is only a leading-dot suffix, so .toml is rejected, while .x.toml has its last
// dot at 2 and passes. The match is case-sensitive, so a.TOML fails.
bool HasTomlExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot) == ".toml";
}

void LoadProfiles(const std::filesystem::path& root, IssueList& issues, Catalog& catalog) {
  // A constant per kind; DefineProfile converts to the define function pointer, so profiles and
  // targets share one walk.
  static constexpr TomlDirectoryKind<Profile> kProfiles{
      "profiles",      "缺少 profiles/ 目录",       "profile 顶层必须是 table", kProfileApiVersion,
      codes::kDuplicateProfileId, "profile_id 重复: ", &Profile::profile_id, &DefineProfile};
  // catalog.profiles is added to, not cleared, so any id already in it counts as a duplicate.
  WalkTomlDirectory(issues, root / "profiles", kProfiles, catalog.profiles);
}

void LoadTargets(const std::filesystem::path& root, IssueList& issues, Catalog& catalog) {
  static constexpr TomlDirectoryKind<Target> kTargets{
      "targets",      "缺少 targets/ 目录",       "target 顶层必须是 table", kTargetApiVersion,
      codes::kDuplicateTargetId, "target_id 重复: ", &Target::target_id, &DefineTarget};
  WalkTomlDirectory(issues, root / "targets", kTargets, catalog.targets);
}

}  // namespace vorn_policy::resources
