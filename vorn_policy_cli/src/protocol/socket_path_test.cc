/*
 * Checks daemon_socket_path with the variable unset, set to a value with spaces around it, and set
 * empty; each set value comes back unchanged, spaces and emptiness included.
 */
#include "protocol/socket_path.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace vorn_cli {
namespace {

TEST(DaemonSocketPathTest, TheEnvironmentAsItIsElseTheFixedSocket) {
  testing::ScopedEnv env;
  env.unset("VORN_POLICY_CORE_SOCKET_PATH");
  EXPECT_EQ(daemon_socket_path(), "/run/vorn-policy-core/vorn-policy-core.sock");
  env.set("VORN_POLICY_CORE_SOCKET_PATH", " /tmp/d.sock ");
  EXPECT_EQ(daemon_socket_path(), " /tmp/d.sock ");
  env.set("VORN_POLICY_CORE_SOCKET_PATH", "");
  EXPECT_EQ(daemon_socket_path(), "");
}

}  // namespace
}  // namespace vorn_cli
