#include <cstdio>
#include <string>

#include "service/config.h"
#include "service/daemon.h"

int main(int argc, char** /*argv*/) {
  using namespace vorn_policy::service;
  if (argc > 1) {
    std::fputs("argument error: vorn_policy_daemon does not accept command-line arguments.\n", stderr);
    return 2;
  }
  DaemonConfigResult config = ObtainDaemonConfig(std::string(kDaemonConfigPath));
  if (!config.ok()) {
    std::fprintf(stderr, "config error: %s: %s\n", config.status().code().c_str(), config.status().message().c_str());
    return 1;
  }
  return RunDaemon(*config);
}
