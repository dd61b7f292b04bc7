#pragma once

// A fake daemon in a temporary directory and the client pointed at it.

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace vorn_cli::testing {

class CliTest : public ::testing::Test {
 protected:
  CliTest() : daemon_(dir_.path() / "run" / "d.sock") {}

  // Runs the client against the fake daemon.
  ProcessResult cli(const std::vector<std::string>& args, ProcessOptions options = {}) {
    options.env.emplace("VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string());
    options.env.emplace("TERM", "dumb");
    return run_cli(args, options);
  }

  TempDir dir_;
  FakeDaemon daemon_;
};

}  // namespace vorn_cli::testing
