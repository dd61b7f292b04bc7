#pragma once

// The daemon's settings and the configuration file they may come from. Read
// once, on the main thread before logging or anything else is set up: a
// fault comes back as a status for main to print, and the daemon does not
// start. A key the file may not set is refused rather than ignored, so a
// misspelt setting never silently goes without effect.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "logging/logging.h"

namespace vorn_policy::service {

// The daemon's settings. Everything is fixed except the two rotation numbers
// that the configuration file may change.
struct DaemonConfig {
  std::filesystem::path socket_path = "/run/vorn-policy-core/vorn-policy-core.sock";
  std::filesystem::path resources_dir = "/etc/vorn-policy-core/resources";
  std::filesystem::path data_dir = "/etc/vorn-policy-core/db";
  std::filesystem::path db_path = "/etc/vorn-policy-core/db/vorn_policy.db";
  // Where script run directories are made: root-owned, 0700, never a shared
  // temporary directory. Not settable from the file; tests point it away.
  std::filesystem::path script_runs_dir = "/run/vorn-policy-core/runs";
  logging::LoggingConfig logging;
};

using DaemonConfigResult = base::Result<DaemonConfig>;

inline constexpr std::string_view kDaemonConfigPath = "/etc/vorn-policy-core/config/vorn_policy_daemon.toml";

// Reads the configuration file (which the caller knows to exist).
DaemonConfigResult LoadDaemonConfig(const std::filesystem::path& path);

// The key's value when it is a signed 64-bit integer, `fallback` when absent.
base::Result<std::int64_t> ReadOptionalInt64Field(const base::Json& object, std::string_view key,
                                                  std::int64_t fallback);

// The configuration step of start-up: the defaults, or the file at
// `config_path` applied to them when anything exists at that path.
DaemonConfigResult ObtainDaemonConfig(const std::filesystem::path& config_path);

}  // namespace vorn_policy::service
