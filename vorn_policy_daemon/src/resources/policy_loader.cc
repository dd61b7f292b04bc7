/*
 * Checks one policy's two converted documents in two stages. DefinePolicy reads only the documents
 * and paths: api version, identity, capabilities and the [scripts] table in that order, stopping
 * at a fault that leaves nothing further to check; then it checks the params schema and the
 * monitor interval. EnterPolicy later probes each script entry, joins the three issue groups in
 * that order and enters the record under its policy_id. LoadPolicy runs both stages at once, and
 * CheckScriptPath runs the script half alone for one path.
 */
#include "resources/policy_loader.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "base/fs.h"
#include "resources/schema.h"
#include "resources/script_safety.h"

namespace vorn_policy::resources {
namespace {

// The interval field is 32-bit; a wider TOML integer is refused rather than
// narrowed, since a wrapped value would silently change the schedule.
std::optional<std::int32_t> NarrowInterval(const base::Json& value) {
  // The unsigned case is tried first, so a large unsigned value is compared as unsigned and never
  // read through a signed type. Example: 4294967356 exceeds kMax and yields nullopt; a plain
  // 32-bit cast would keep only its low bits, 60.
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(kMax)) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < kMin || v > kMax) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  // Floats, strings and any other kind end here, so 60.0 is refused even though its value is
  // whole.
  return std::nullopt;
}

// The issue text of a script that may not run as root; the path at fault
// follows after ": ".
std::string UnsafeScriptMessage(ScriptRefusal refusal) {
  // kMissing and kInaccessible never reach this switch, because JudgeScriptEntry reports them with
  // their own codes; any refusal not listed gets the generic text.
  switch (refusal) {
    case ScriptRefusal::kOutsideRoot: return "脚本文件解析后不在资源根目录内";
    case ScriptRefusal::kNotRegular: return "脚本文件不是普通文件";
    case ScriptRefusal::kNotExecutable: return "脚本文件不可执行";
    case ScriptRefusal::kNotOwnedByRoot: return "脚本文件属主不是 root";
    case ScriptRefusal::kWritableByOthers: return "脚本文件可被组或其他用户写入";
    case ScriptRefusal::kDirectoryNotOwnedByRoot: return "脚本所在目录属主不是 root";
    case ScriptRefusal::kDirectoryWritableByOthers: return "脚本所在目录可被组或其他用户写入";
    default: return "脚本文件不安全";
  }
}

}  // namespace

namespace {

// Judges the path text alone, without the file system, so the result can be kept in a
// PolicyDefinition. Components are compared whole, so a..b and . pass and are left to the file
// check.
ScriptEntry ReadScriptEntry(const std::filesystem::path& policy_file, const std::filesystem::path& policy_dir,
                            std::string_view key, std::string_view relative_path) {
  ScriptEntry entry;
  std::filesystem::path relative{std::string(relative_path)};
  // The loop scans every component, so x/../verify.sh is refused even though it leads back into
  // the directory.
  bool unsafe = relative.has_root_directory();
  for (const auto& component : relative) {
    if (component == "..") unsafe = true;
  }
  if (unsafe) {
    std::string message = "scripts.";
    message += key;
    message += " 必须是安全的相对路径（禁止绝对路径与 ..）";
    entry.invalid_path = Issue{policy_file, std::string(codes::kInvalidPath), std::move(message)};
    return entry;
  }
  entry.file = PolicyScriptFile(policy_dir, relative);
  entry.nameable = relative_path.find('\0') == std::string_view::npos;
  return entry;
}

// Turns one entry into at most one issue: its stored path issue, a missing file, an I/O failure
// with the system's error text, or an unsafe-script refusal.
void JudgeScriptEntry(IssueList& issues, const std::filesystem::path& policy_file,
                      const std::filesystem::path& resources_root, ScriptSafetyJudge* judge,
                      const ScriptEntry& entry) {
  if (entry.invalid_path) {
    issues.push_back(*entry.invalid_path);
    return;
  }
  const std::filesystem::path& joined = entry.file;
  // The judge's verdict is taken by reference: a load asks it about
  // every script of every policy, and nearly all are safe.
  std::optional<ScriptSafety> own;
  // An unnameable entry is declared missing without a probe, a given judge answers for the load,
  // and otherwise CheckScriptFileSafety runs against resources_root. The two verdicts built here
  // live in own, so the reference stays valid until return.
  const ScriptSafety& safety = !entry.nameable ? own.emplace(ScriptSafety{ScriptRefusal::kMissing, joined, 0})
                               : judge != nullptr ? judge->Check(joined)
                                                  : own.emplace(CheckScriptFileSafety(resources_root, joined));
  if (safety.safe()) return;
  // Missing reports the joined path as written; the other branches report safety.subject, the path
  // the verdict names.
  if (safety.refusal == ScriptRefusal::kMissing) {
    AddIssue(issues, policy_file, codes::kMissingFile, "脚本文件不存在: " + joined.string());
  } else if (safety.refusal == ScriptRefusal::kInaccessible) {
    AddIssue(issues, policy_file, codes::kIoError,
             "无法检查脚本文件: " + safety.subject.string() + ": " + base::ErrnoText(safety.error));
  } else {
    AddIssue(issues, policy_file, codes::kUnsafeScript,
             UnsafeScriptMessage(safety.refusal) + ": " + safety.subject.string());
  }
}

}  // namespace

void CheckScriptPath(const ScriptCheckContext& context, std::string_view key, std::string_view relative_path) {
  JudgeScriptEntry(context.issues, context.policy_file, context.resources_root, context.judge,
                   ReadScriptEntry(context.policy_file, context.policy_dir, key, relative_path));
}

namespace {

// The texts a policy is named and described by; policy_id must be there
// for anything else to be checked.
struct PolicyIdentity {
  std::string policy_id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> version;
};

// Only a missing or non-text policy_id stops the caller. A bad character set, a directory mismatch
// and missing texts are reported while reading goes on; policy_id = "Base" in directory fw yields
// INVALID_ID and POLICY_ID_MISMATCH, yet an identity is returned.
std::optional<PolicyIdentity> ReadIdentity(IssueList& issues, const std::filesystem::path& policy_file,
                                           const std::filesystem::path& policy_dir, const base::Json& doc) {
  std::optional<std::string> policy_id = ReadOptionalTextField(doc, "policy_id");
  if (!policy_id) {
    AddIssue(issues, policy_file, codes::kMissingField, "缺少 policy_id 或类型不正确");
    return std::nullopt;
  }
  if (!IsValidResourceId(*policy_id)) AddIssue(issues, policy_file, codes::kInvalidId, "policy_id 字符集不合法");
  // The catalog is keyed by the id and not by the directory, so a mismatched policy is reported
  // but still entered.
  if (std::filesystem::path(*policy_id) != policy_dir.filename()) {
    AddIssue(issues, policy_file, codes::kPolicyIdMismatch, "policy_id 必须与目录名一致");
  }
  PolicyIdentity identity{std::move(*policy_id), ReadOptionalTextField(doc, "name"),
                          ReadOptionalTextField(doc, "description"), ReadOptionalTextField(doc, "version")};
  if (!identity.name) AddIssue(issues, policy_file, codes::kMissingField, "缺少 name 或类型不正确");
  if (!identity.description) AddIssue(issues, policy_file, codes::kMissingField, "缺少 description 或类型不正确");
  if (!identity.version) AddIssue(issues, policy_file, codes::kMissingField, "缺少 version 或类型不正确");
  return identity;
}

struct Capabilities {
  bool query = false;
  bool monitor = false;
};

// Query is read first, and a fault there returns before monitor is looked at, so at most one
// capability issue is reported.
std::optional<Capabilities> ReadCapabilities(IssueList& issues, const std::filesystem::path& policy_file,
                                             const base::Json& doc) {
  const base::Json* capabilities = base::FindMember(doc, "capabilities");
  if (capabilities == nullptr || !capabilities->is_object()) {
    AddIssue(issues, policy_file, codes::kMissingField, "缺少 [capabilities] 表");
    return std::nullopt;
  }
  const base::Json* query_flag = base::FindMember(*capabilities, "query");
  if (query_flag == nullptr || !query_flag->is_boolean()) {
    AddIssue(issues, policy_file, codes::kInvalidFieldType, "capabilities.query 必须是 bool");
    return std::nullopt;
  }
  const base::Json* monitor_flag = base::FindMember(*capabilities, "monitor");
  if (monitor_flag == nullptr || !monitor_flag->is_boolean()) {
    AddIssue(issues, policy_file, codes::kInvalidFieldType, "capabilities.monitor 必须是 bool");
    return std::nullopt;
  }
  return Capabilities{query_flag->get<bool>(), monitor_flag->get<bool>()};
}

// The `[scripts]` table: the five lifecycle scripts are required; the query
// script goes with the query capability, the `[monitor]` table with the
// monitor capability.
std::optional<PolicyScripts> ReadScripts(IssueList& issues, const std::filesystem::path& policy_file,
                                         const base::Json& doc, const Capabilities& capabilities) {
  const base::Json* scripts = base::FindMember(doc, "scripts");
  if (scripts == nullptr || !scripts->is_object()) {
    AddIssue(issues, policy_file, codes::kMissingField, "缺少 [scripts] 表");
    return std::nullopt;
  }
  // All six keys are read before any check, so one MISSING_FIELD issue covers every absent
  // required key.
  std::optional<std::string> pre_check = ReadOptionalTextField(*scripts, "pre_check");
  std::optional<std::string> backup = ReadOptionalTextField(*scripts, "backup");
  std::optional<std::string> apply = ReadOptionalTextField(*scripts, "apply");
  std::optional<std::string> verify = ReadOptionalTextField(*scripts, "verify");
  std::optional<std::string> rollback = ReadOptionalTextField(*scripts, "rollback");
  std::optional<std::string> query = ReadOptionalTextField(*scripts, "query");
  if (!pre_check || !backup || !apply || !verify || !rollback) {
    AddIssue(issues, policy_file, codes::kMissingField, "scripts 必须包含 pre_check/backup/apply/verify/rollback");
    return std::nullopt;
  }
  // Capability mismatches are reported but do not stop: the five required paths are still returned
  // and judged.
  if (capabilities.query && !query) {
    AddIssue(issues, policy_file, codes::kMissingField, "capabilities.query=true 时必须提供 scripts.query");
  }
  if (!capabilities.query && query) {
    AddIssue(issues, policy_file, codes::kInvalidField, "capabilities.query=false 时禁止提供 scripts.query");
  }
  // Any monitor member counts, whatever its kind, so monitor = 5 is refused as well.
  if (!capabilities.monitor && base::FindMember(doc, "monitor") != nullptr) {
    AddIssue(issues, policy_file, codes::kInvalidField, "capabilities.monitor=false 时禁止提供 [monitor] 表");
  }
  PolicyScripts paths;
  paths.pre_check = std::move(*pre_check);
  paths.backup = std::move(*backup);
  paths.apply = std::move(*apply);
  paths.verify = std::move(*verify);
  paths.rollback = std::move(*rollback);
  // A query script under query=false is left out, so it is not judged and its file need not exist.
  if (capabilities.query && query) paths.query = std::filesystem::path(std::move(*query));
  return paths;
}

std::vector<ScriptEntry> ReadScriptEntries(const std::filesystem::path& policy_file,
                                           const std::filesystem::path& policy_dir, const PolicyScripts& scripts) {
  std::vector<ScriptEntry> entries;
  // Five required entries plus the optional query; their order here is the order of their issues.
  entries.reserve(6);
  entries.push_back(ReadScriptEntry(policy_file, policy_dir, "pre_check", scripts.pre_check.native()));
  entries.push_back(ReadScriptEntry(policy_file, policy_dir, "backup", scripts.backup.native()));
  entries.push_back(ReadScriptEntry(policy_file, policy_dir, "apply", scripts.apply.native()));
  entries.push_back(ReadScriptEntry(policy_file, policy_dir, "verify", scripts.verify.native()));
  entries.push_back(ReadScriptEntry(policy_file, policy_dir, "rollback", scripts.rollback.native()));
  if (scripts.query) entries.push_back(ReadScriptEntry(policy_file, policy_dir, "query", scripts.query->native()));
  return entries;
}

// The policy's own monitor interval, when it names one.
void ReadMonitorInterval(IssueList& issues, const std::filesystem::path& policy_file, const base::Json& doc,
                         Policy& policy) {
  const base::Json* monitor = base::FindMember(doc, "monitor");
  // An integer monitor under the capability is passed over without an issue. A missing
  // default_interval_sec leaves the field untouched.
  if (!policy.capability_monitor || monitor == nullptr || !monitor->is_object()) return;
  const base::Json* interval = base::FindMember(*monitor, "default_interval_sec");
  if (interval == nullptr) return;
  // The field is assigned first, so a refused value leaves it empty as well as raising an issue.
  policy.monitor_default_interval_sec = NarrowInterval(*interval);
  if (!policy.monitor_default_interval_sec) {
    AddIssue(issues, policy_file, codes::kInvalidFieldType, "monitor.default_interval_sec 必须是整数秒");
  }
}

}  // namespace

// Each early return hands back issues with no scripts and no record. Example: with no policy_id,
// an absolute apply path and a bad schema, the missing policy_id is the only issue.
PolicyDefinition DefinePolicy(const std::filesystem::path& resources_root, const std::filesystem::path& policy_file,
                              const std::filesystem::path& policy_dir, const base::Json& policy_document,
                              base::Json params_schema) {
  PolicyDefinition definition;
  definition.resources_root = resources_root;
  definition.policy_file = policy_file;
  IssueList& issues = definition.issues_before_scripts;
  const base::Json& doc = policy_document;
  CheckApiVersion(issues, policy_file, doc, kPolicyApiVersion);
  std::optional<PolicyIdentity> identity = ReadIdentity(issues, policy_file, policy_dir, doc);
  if (!identity) return definition;
  const std::optional<Capabilities> capabilities = ReadCapabilities(issues, policy_file, doc);
  if (!capabilities) return definition;
  std::optional<PolicyScripts> scripts = ReadScripts(issues, policy_file, doc, *capabilities);
  if (!scripts) return definition;
  definition.scripts = ReadScriptEntries(policy_file, policy_dir, *scripts);

  // Schema and interval issues follow the script judgments. The schema is checked even when no
  // record will be built.
  IssueList& later_issues = definition.issues_after_scripts;
  base::Status schema_status = CheckParamsSchema(params_schema);
  if (!schema_status.ok()) {
    // Recorded on params.schema.toml beside policy.toml, since the fault is in that document.
    AddIssue(later_issues, policy_dir / "params.schema.toml", schema_status.code(), schema_status.message());
  }
  // All issues are in place, but a record needs every text.
  if (!identity->name || !identity->description || !identity->version) return definition;

  // The record is filled while mutable and then stored as shared_ptr<const Policy>.
  auto record = std::make_shared<Policy>();
  Policy& policy = *record;
  policy.policy_id = std::move(identity->policy_id);
  policy.name = std::move(*identity->name);
  policy.description = std::move(*identity->description);
  policy.version = std::move(*identity->version);
  policy.capability_query = capabilities->query;
  policy.capability_monitor = capabilities->monitor;
  policy.scripts = std::move(*scripts);
  // Must follow the capability assignments above, because ReadMonitorInterval reads
  // capability_monitor from the policy.
  ReadMonitorInterval(later_issues, policy_file, doc, policy);
  policy.params_schema = std::move(params_schema);
  policy.policy_dir = policy_dir;
  policy.resources_root = resources_root;
  definition.record = std::move(record);
  return definition;
}

// The file system is touched only here, so each load judges the scripts again, in table order,
// between the two stored issue groups.
void EnterPolicy(IssueList& issues, const PolicyDefinition& definition, Catalog& catalog, ScriptSafetyJudge* judge) {
  issues.insert(issues.end(), definition.issues_before_scripts.begin(), definition.issues_before_scripts.end());
  for (const ScriptEntry& entry : definition.scripts) {
    JudgeScriptEntry(issues, definition.policy_file, definition.resources_root, judge, entry);
  }
  issues.insert(issues.end(), definition.issues_after_scripts.begin(), definition.issues_after_scripts.end());
  // No record means the definition stopped early or lacked a text, and its issues are already
  // appended.
  if (!definition.record) return;
  const Policy& policy = *definition.record;
  // One lookup both enters the record and finds an id entered before.
  if (!catalog.policies.emplace(policy.policy_id, definition.record).second) {
    AddIssue(issues, definition.policy_file, codes::kDuplicatePolicyId, "policy_id 重复: " + policy.policy_id);
  }
}

void LoadPolicy(IssueList& issues, const std::filesystem::path& resources_root,
                const std::filesystem::path& policy_file, const std::filesystem::path& policy_dir,
                const base::Json& policy_document, base::Json params_schema, Catalog& catalog,
                ScriptSafetyJudge* judge) {
  EnterPolicy(issues,
              DefinePolicy(resources_root, policy_file, policy_dir, policy_document, std::move(params_schema)),
              catalog, judge);
}

}  // namespace vorn_policy::resources
