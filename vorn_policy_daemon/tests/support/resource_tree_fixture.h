/*
 * Builds small resource trees for tests. `PolicyToml`, `ProfileToml` and `TargetToml` return the
 * text of the three manifest kinds, and `ResourceTree` writes such texts into a TempDir that has
 * policies, profiles and targets subdirectories. `WriteKeepingTime` changes a file while keeping
 * its modification time, so only its bytes differ. `IssueLines` turns a catalog's issues into one
 * line each, with paths relative to the root, so a test can compare a whole list at once.
 */
#pragma once

// Small resource trees for tests, written into a TempDir.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "resources/catalog.h"
#include "test_support.h"

namespace vorn_policy::testing {

// `AddPolicy` writes all six scripts as "exit 0". This includes query.sh, which `PolicyToml`
// declares.
inline constexpr std::string_view kScriptNames[] = {"pre_check.sh", "backup.sh", "apply.sh",
                                                    "verify.sh",    "rollback.sh", "query.sh"};

// For example, id "p" gives policy_id = "p", name "Policy p", both capabilities true and a 60 s
// interval.
inline std::string PolicyToml(std::string_view id) {
  return std::string("api_version = \"vorn.policy/v1\"\npolicy_id = \"") + std::string(id) +
         "\"\n"
         "name = \"Policy " +
         std::string(id) +
         "\"\n"
         "description = \"a test policy\"\n"
         "version = \"1.0.0\"\n"
         "[capabilities]\nquery = true\nmonitor = true\n"
         "[scripts]\npre_check = \"pre_check.sh\"\nbackup = \"backup.sh\"\napply = \"apply.sh\"\n"
         "verify = \"verify.sh\"\nrollback = \"rollback.sh\"\nquery = \"query.sh\"\n"
         "[monitor]\ndefault_interval_sec = 60\n";
}

// The schema has one property, `mode`, which defaults to "strict", and it forbids any other
// property.
inline constexpr std::string_view kSchemaToml =
    "type = \"object\"\nadditionalProperties = false\n"
    "[properties.mode]\ntype = \"string\"\ndefault = \"strict\"\n";

inline std::string ProfileToml(std::string_view id, const std::vector<std::string>& policies) {
  std::string text = "api_version = \"vorn.profile/v1\"\nprofile_id = \"" + std::string(id) +
                     "\"\nname = \"Profile\"\ndescription = \"\"\n";
  // An empty list is still written as `policies = []`. Otherwise there is one [[policies]] table
  // per id, in the given order.
  if (policies.empty()) text += "policies = []\n";
  for (const std::string& p : policies) text += "[[policies]]\npolicy_id = \"" + p + "\"\n";
  return text;
}

inline std::string TargetToml(std::string_view id, const std::vector<std::string>& profiles) {
  std::string text = "api_version = \"vorn.target/v1\"\ntarget_id = \"" + std::string(id) +
                     "\"\nname = \"Target\"\ndescription = \"\"\nprofiles = [";
  // For example, {"a", "b"} gives profiles = ["a", "b"], and an empty list gives profiles = [].
  for (std::size_t i = 0; i < profiles.size(); ++i) text += (i ? ", \"" : "\"") + profiles[i] + "\"";
  return text + "]\n";
}

// A tree with the three directories, initially empty.
class ResourceTree {
 public:
  ResourceTree() {
    std::filesystem::create_directories(root() / "policies");
    std::filesystem::create_directories(root() / "profiles");
    std::filesystem::create_directories(root() / "targets");
  }
  const std::filesystem::path& root() const { return dir_.path(); }

  // policies/<dir> with both files and every script.
  void AddPolicy(std::string_view dir, std::string_view policy_toml, std::string_view schema = kSchemaToml) {
    // `dir` names the directory independently of the policy_id written inside `policy_toml`.
    std::filesystem::path p = root() / "policies" / std::string(dir);
    WriteFile(p / "policy.toml", policy_toml);
    WriteFile(p / "params.schema.toml", schema);
    for (std::string_view script : kScriptNames) WriteScript(p / std::string(script), "exit 0\n");
  }
  void AddPolicy(std::string_view id) { AddPolicy(id, PolicyToml(id)); }
  void AddProfile(std::string_view file, std::string_view text) {
    // `file` is the whole file name; no extension is added.
    WriteFile(root() / "profiles" / std::string(file), text);
  }
  void AddTarget(std::string_view file, std::string_view text) {
    WriteFile(root() / "targets" / std::string(file), text);
  }

 private:
  TempDir dir_;
};

// Rewrites a file and puts its modification time back, so that only its
// bytes tell that it changed.
inline void WriteKeepingTime(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  // If the time cannot be read, for example because the file does not exist yet, `ec` is set and
  // the new file keeps its fresh time.
  const std::filesystem::file_time_type before = std::filesystem::last_write_time(file, ec);
  WriteFile(file, text);
  if (!ec) std::filesystem::last_write_time(file, before);
}

// "<path relative to root>|<code>|<message>" per issue, for whole-list
// comparisons.
inline std::vector<std::string> IssueLines(const resources::IssueList& issues, const std::filesystem::path& root) {
  std::vector<std::string> lines;
  for (const resources::Issue& issue : issues) {
    // `lexically_relative` only compares path text. A path outside `root` gets "../" parts, and an
    // empty string results when no relative form exists. A typical line is
    // "policies/p1/policy.toml|<code>|<message>".
    std::string path = issue.path.lexically_relative(root).string();
    lines.push_back(path + "|" + issue.code + "|" + issue.message);
  }
  return lines;
}

}  // namespace vorn_policy::testing
