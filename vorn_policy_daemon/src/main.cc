/*
 * Starts the daemon: it refuses any command-line argument with exit code 2, exits 1 with the
 * status code and message on standard error when the configuration at its fixed path fails to
 * load, and otherwise returns RunDaemon's result.
 */
#include <string>

#include <fmt/format.h>

#include "logging/logging.h"
#include "service/config.h"
#include "service/daemon.h"

int main(int argc, char** /*argv*/) {
  using namespace vorn_policy;
  if (argc > 1) {
    logging::WriteStandardErrorLine("argument error: vorn_policy_daemon does not accept command-line arguments.\n");
    return 2;
  }
  service::DaemonConfigResult config = service::ObtainDaemonConfig(std::string(service::kDaemonConfigPath));
  if (!config.ok()) {
    logging::WriteStandardErrorLine(
        fmt::format("config error: {}: {}\n", config.status().code(), config.status().message()));
    return 1;
  }
  return service::RunDaemon(*config);
}
