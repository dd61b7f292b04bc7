/*
 * Gives the daemon's socket path: the environment variable's value when set, else the fixed path
 * under /run.
 */
#include "protocol/socket_path.h"

#include <cstdlib>

namespace vorn_cli {

std::string daemon_socket_path() {
  const char* value = std::getenv("VORN_POLICY_CORE_SOCKET_PATH");
  return value != nullptr ? std::string(value) : std::string("/run/vorn-policy-core/vorn-policy-core.sock");
}

}  // namespace vorn_cli
