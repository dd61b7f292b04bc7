/*
 * Turns the optional daemon TOML file into a DaemonConfig. ObtainDaemonConfig stats the path
 * first: a missing file yields the defaults, and any other stat error fails. Otherwise
 * LoadDaemonConfig parses the file and refuses any top-level key except the two rotation settings.
 * It then reads each setting through ReadOptionalInt64Field, with fallbacks of 20 and 5, and
 * requires both to be positive. Only the logging rotation fields ever come from the file.
 */
#include "service/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "resources/toml_json.h"

namespace vorn_policy::service {

DaemonConfigResult LoadDaemonConfig(const std::filesystem::path& path) {
  VORN_ASSIGN_OR_RETURN(const base::Json root, resources::LoadTomlFileAsJson(path));
  if (!root.is_object()) return base::Status(codes::kInvalidToml, path.native() + ": root is not a table");

  // Unknown keys are reported before any value is judged.
  for (const auto& [key, value] : root.items()) {
    // A TOML table such as [logging] is a single top-level key here, so it is refused as a whole.
    if (key != "rotation_size_mb" && key != "retained_files") {
      return base::Status(codes::kUnknownField,
                          "daemon config only supports rotation_size_mb and retained_files: " + key);
    }
  }
  // Rotation is read and checked before retained, so a file where both are 0 reports only the
  // rotation error.
  VORN_ASSIGN_OR_RETURN(std::int64_t rotation, ReadOptionalInt64Field(root, "rotation_size_mb", 20));
  VORN_ASSIGN_OR_RETURN(std::int64_t retained, ReadOptionalInt64Field(root, "retained_files", 5));
  if (rotation <= 0) {
    return base::Status(codes::kInvalidFieldValue, "rotation_size_mb must be greater than 0");
  }
  if (retained <= 0) return base::Status(codes::kInvalidFieldValue, "retained_files must be at least 1");

  DaemonConfig config;
  config.logging.rotation_size_mb = rotation;
  config.logging.retained_files = retained;
  return config;
}

base::Result<std::int64_t> ReadOptionalInt64Field(const base::Json& object, std::string_view key,
                                                  std::int64_t fallback) {
  const base::Json* member = base::FindMember(object, key);
  if (member == nullptr) return base::Result<std::int64_t>(fallback);
  // Floats such as 20.0, strings, booleans, null and integers above the int64 range are all
  // refused.
  if (!base::IsInt64(*member)) {
    return base::Status(codes::kInvalidFieldType, "field must be int64: " + std::string(key));
  }
  return base::Result<std::int64_t>(member->get<std::int64_t>());
}

DaemonConfigResult ObtainDaemonConfig(const std::filesystem::path& config_path) {
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) {
    // Only a missing final entry counts as absent; a path through a regular file fails with
    // ENOTDIR instead.
    if (errno == ENOENT) return DaemonConfigResult(DaemonConfig{});
    return base::Status(codes::kConfigStatFailed, base::ErrnoText(errno));
  }
  return LoadDaemonConfig(config_path);
}

}  // namespace vorn_policy::service
