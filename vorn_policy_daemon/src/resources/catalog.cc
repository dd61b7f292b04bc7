/*
 * Implements the catalog's shared helpers: formatting the issue list, turning a load with issues
 * into one RESOURCE_CHECK_FAILED status, recording issues, checking api_version, joining script
 * paths, checking ids and reading typed optional members. LoadCleanCatalog builds on LoadResources
 * and FormatIssues, while the file loaders call AddIssue, CheckApiVersion and the Read helpers.
 */
#include "resources/catalog.h"

#include <utility>

#include "base/error_codes.h"

namespace vorn_policy::resources {

std::string FormatIssues(const LoadResourcesResult& result) {
  std::string text;
  for (const Issue& issue : result.issues) {
    text += issue.path.string();
    text += ": ";
    text += issue.code;
    text += ": ";
    text += issue.message;
    text += '\n';
  }
  return text;
}

base::Result<Catalog> LoadCleanCatalog(const std::filesystem::path& root) {
  LoadResourcesResult loaded = LoadResources(root);
  // clean() also requires the catalog, so the dereference below only runs on a filled optional.
  // Every issue found goes into the one status message.
  if (!loaded.clean()) return base::Status(codes::kResourceCheckFailed, FormatIssues(loaded));
  return std::move(*loaded.catalog);
}

void AddIssue(IssueList& issues, const std::filesystem::path& path, std::string_view code, std::string message) {
  issues.push_back(Issue{path, std::string(code), std::move(message)});
}

void CheckApiVersion(IssueList& issues, const std::filesystem::path& path, const base::Json& document,
                     std::string_view expected) {
  std::optional<std::string> found = ReadOptionalTextField(document, "api_version");
  // An absent member and one of the wrong type both get MISSING_FIELD. Only a string that differs
  // gets INVALID_API_VERSION, and the comparison is exact, so a trailing space fails.
  if (!found) {
    AddIssue(issues, path, codes::kMissingField, "缺少 api_version 或类型不正确");
    return;
  }
  if (*found == expected) return;
  std::string message = "api_version 不匹配：期望 ";
  message += expected;
  message += "，实际 ";
  message += *found;
  AddIssue(issues, path, codes::kInvalidApiVersion, std::move(message));
}

std::filesystem::path PolicyScriptFile(const std::filesystem::path& policy_dir,
                                       const std::filesystem::path& relative) {
  return policy_dir / relative;
}

bool IsValidResourceId(std::string_view id) {
  if (id.empty()) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  for (char c : id) {
    // The comparisons reject any byte at or above 0x80 whether char is signed or unsigned, so a
    // non-ASCII id never passes; there is no length limit.
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> ReadOptionalTextField(const base::Json& object, std::string_view key) {
  const base::Json* member = base::FindMember(object, key);
  // A member of another type is treated as absent; callers cannot tell the two apart.
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get_ref<const std::string&>();
}

std::optional<base::Json> ReadOptionalArrayField(const base::Json& object, std::string_view key) {
  const base::Json* member = base::FindMember(object, key);
  if (member == nullptr || !member->is_array()) return std::nullopt;
  // Returns a copy, not a reference into `object`.
  return *member;
}

std::optional<base::Json> ReadOptionalObjectField(const base::Json& object, std::string_view key) {
  const base::Json* member = base::FindMember(object, key);
  if (member == nullptr || !member->is_object()) return std::nullopt;
  return *member;
}

}  // namespace vorn_policy::resources
