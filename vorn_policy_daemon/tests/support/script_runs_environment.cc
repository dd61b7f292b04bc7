// Test binaries that run policy scripts open a script runs root of their
// own, in a private temporary directory, as the daemon opens its own at
// start-up: the runner runs nothing without one.
#include <gtest/gtest.h>

#include <optional>

#include "policy/script_run_root.h"
#include "test_support.h"

namespace vorn_policy::testing {
namespace {

class ScriptRunsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace();
    base::Result<policy::ScriptRunRoot> opened = policy::ScriptRunRoot::Open(dir_->path() / "runs");
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    root_.emplace(std::move(opened).value());
  }
  void TearDown() override {
    root_.reset();
    dir_.reset();
  }

 private:
  std::optional<TempDir> dir_;
  std::optional<policy::ScriptRunRoot> root_;
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new ScriptRunsEnvironment);

}  // namespace
}  // namespace vorn_policy::testing
