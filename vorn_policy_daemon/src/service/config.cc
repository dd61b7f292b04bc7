#include "service/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "resources/toml_json.h"

namespace vorn_policy::service {

DaemonConfigResult LoadDaemonConfig(const std::filesystem::path& path) {
  resources::TomlJsonResult loaded = resources::LoadTomlFileAsJson(path);
  if (!loaded.IsOk()) return DaemonConfigResult::Fail(loaded.code, loaded.message);
  const base::Json& root = *loaded.value;
  if (!root.is_object()) return DaemonConfigResult::Fail("INVALID_TOML", path.native() + ": root is not a table");

  // Unknown keys are reported before any value is judged.
  for (const auto& [key, value] : root.items()) {
    if (key != "rotation_size_mb" && key != "retained_files") {
      return DaemonConfigResult::Fail("UNKNOWN_FIELD",
                                      "daemon config only supports rotation_size_mb and retained_files: " + key);
    }
  }
  base::Result<std::int64_t> rotation = ReadOptionalInt64Field(root, "rotation_size_mb", 20);
  if (!rotation.IsOk()) return DaemonConfigResult::Fail(rotation.code, rotation.message);
  base::Result<std::int64_t> retained = ReadOptionalInt64Field(root, "retained_files", 5);
  if (!retained.IsOk()) return DaemonConfigResult::Fail(retained.code, retained.message);
  if (*rotation.value <= 0) {
    return DaemonConfigResult::Fail("INVALID_FIELD_VALUE", "rotation_size_mb must be greater than 0");
  }
  if (*retained.value <= 0) return DaemonConfigResult::Fail("INVALID_FIELD_VALUE", "retained_files must be at least 1");

  DaemonConfig config;
  config.logging.rotation_size_mb = *rotation.value;
  config.logging.retained_files = *retained.value;
  return DaemonConfigResult::Ok(std::move(config));
}

base::Result<std::int64_t> ReadOptionalInt64Field(const base::Json& object, std::string_view key,
                                                  std::int64_t fallback) {
  const base::Json* member = base::FindMember(object, key);
  if (member == nullptr) return base::Result<std::int64_t>::Ok(fallback);
  if (!base::IsInt64(*member)) {
    return base::Result<std::int64_t>::Fail("INVALID_FIELD_TYPE", "field must be int64: " + std::string(key));
  }
  return base::Result<std::int64_t>::Ok(member->get<std::int64_t>());
}

DaemonConfigResult ObtainDaemonConfig(const std::filesystem::path& config_path) {
  struct stat st {};
  if (::stat(config_path.c_str(), &st) != 0) {
    if (errno == ENOENT) return DaemonConfigResult::Ok(DaemonConfig{});
    return DaemonConfigResult::Fail("CONFIG_STAT_FAILED", base::ErrnoText(errno));
  }
  return LoadDaemonConfig(config_path);
}

}  // namespace vorn_policy::service
