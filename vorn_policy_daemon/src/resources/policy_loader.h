#pragma once

#include <filesystem>
#include <string_view>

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
