#pragma once

// The rules of one policy's two documents, `policy.toml` and
// `params.schema.toml`: the fields a policy must name, its capabilities, its
// scripts, its monitor interval and its parameter schema. What follows from
// the documents alone is worked out apart, so that it can be kept while the
// files keep their bytes; whether the scripts may run as root and whether
// another policy of the load has the same id are asked afresh on every load.
//
// Called by the tree walk on whichever thread loads the resources (the
// request thread and the monitor thread may both be loading at once). It
// keeps no state: the issue list, catalog and script judge it is given
// belong to that one load.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "resources/catalog.h"
#include "resources/script_safety.h"

namespace vorn_policy::resources {

inline constexpr std::string_view kPolicyApiVersion = "vorn.policy/v1";

// Checks one policy's converted `policy.toml` and `params.schema.toml` (both
// objects), appends its issues and, when the definition is complete enough,
// enters its record into `catalog.policies`. `resources_root` is the tree the
// policy directory belongs to; its scripts must stay inside it. `judge`, when
// given, judges the scripts and must belong to the same root and load.
void LoadPolicy(IssueList& issues, const std::filesystem::path& resources_root,
                const std::filesystem::path& policy_file, const std::filesystem::path& policy_dir,
                const base::Json& policy_document, base::Json params_schema, Catalog& catalog,
                ScriptSafetyJudge* judge = nullptr);

// One `[scripts]` entry as written: the issue of a path that may not be
// looked at, or the file to judge.
struct ScriptEntry {
  std::optional<Issue> invalid_path;
  std::filesystem::path file;
  // False for a name holding a NUL byte: it cannot exist, and probing it
  // would test a shorter name instead.
  bool nameable = true;
};

// What LoadPolicy makes of one policy's documents alone, in the order its
// issues are found: the issues before the scripts are judged, the scripts
// to judge, the issues after, and the record when the definition is
// complete enough. A function of the documents and the paths, so that it
// can be kept while the files keep their bytes; the file system and the
// other policies of the load are asked in EnterPolicy.
struct PolicyDefinition {
  std::filesystem::path resources_root;
  std::filesystem::path policy_file;
  IssueList issues_before_scripts;
  std::vector<ScriptEntry> scripts;
  IssueList issues_after_scripts;
  std::shared_ptr<const Policy> record;  // shared with every catalog it enters
};

PolicyDefinition DefinePolicy(const std::filesystem::path& resources_root, const std::filesystem::path& policy_file,
                              const std::filesystem::path& policy_dir, const base::Json& policy_document,
                              base::Json params_schema);

// Appends the definition's issues with the judgments of its scripts, and
// enters its record unless another policy of the load has its id.
void EnterPolicy(IssueList& issues, const PolicyDefinition& definition, Catalog& catalog,
                 ScriptSafetyJudge* judge = nullptr);

// The file every issue of one policy is recorded on, where its scripts live,
// and the root they must not leave; the judge of the load they belong to,
// when there is one.
struct ScriptCheckContext {
  IssueList& issues;
  const std::filesystem::path& policy_file;
  const std::filesystem::path& policy_dir;
  const std::filesystem::path& resources_root;
  ScriptSafetyJudge* judge = nullptr;
};

// One `[scripts]` entry: a safe relative path naming a file that may be run
// as root (see resources/script_safety.h). Appends at most one issue.
void CheckScriptPath(const ScriptCheckContext& context, std::string_view key, std::string_view relative_path);

}  // namespace vorn_policy::resources
