// The static scripts complete the command table in the real shells.

#include "cli/static_completion.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "cli/completion_scripts.h"
#include "support/process.h"
#include "support/shells.h"

namespace vorn_cli {
namespace {

using testing::ShellSandbox;
using Words = std::vector<std::string>;

// One test row: the line typed up to the cursor, and every candidate the shell must offer, listed
// in alphabetical order.
struct Case {
  const char* line;
  Words candidates;
};

// The rows cover groups and commands sharing a prefix ("session p"), options and fixed values, a
// command with only a positional (discard, expecting nothing), and completion after the root's
// --version.
const Case kCases[] = {
    {"vorn_policy_cli se", {"session"}},
    {"vorn_policy_cli session p", {"params", "pre-check"}},
    {"vorn_policy_cli session params i", {"import"}},
    {"vorn_policy_cli policy params show X1 --f", {"--format"}},
    {"vorn_policy_cli session close S1 --n", {"--no-rollback"}},
    {"vorn_policy_cli session discard S1 --n", {}},
    {"vorn_policy_cli events list --", {"--help", "--pager", "--policy-id", "--session-id", "--version"}},
    {"vorn_policy_cli completion install --shell ", {"bash", "fish", "zsh"}},
    {"vorn_policy_cli session list --pager a", {"always", "auto"}},
    {"vorn_policy_cli session params show S1 --format j", {"json"}},
    {"vorn_policy_cli --version ta", {"target"}},
};

TEST(StaticCompletionTest, BashCompletesTheCommandTable) {
  ShellSandbox sandbox;
  const std::string script = generate_static_completion("bash", "vorn_policy_cli");
  // All rows share one sandbox; SCOPED_TRACE names the typed line of a failing row.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testing::bash_candidates(sandbox, script, "vorn_policy_cli", c.line), c.candidates);
  }
}

TEST(StaticCompletionTest, FishCompletesTheCommandTable) {
  // Bash runs unconditionally; fish and zsh tests are skipped where the shell is absent.
  if (!testing::shell_available("fish")) GTEST_SKIP() << "fish is not installed";
  ShellSandbox sandbox;
  const std::string script = generate_static_completion("fish", "vorn_policy_cli");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(testing::fish_candidates(sandbox, script, c.line), c.candidates);
  }
}

// Options of the path types must complete file names: the typed prefix must expand to the one
// fixture file, as a full path.
TEST(StaticCompletionTest, FishCompletesFileNamesAfterAFileOption) {
  if (!testing::shell_available("fish")) GTEST_SKIP() << "fish is not installed";
  ShellSandbox sandbox;
  testing::write_file(sandbox.home() / "fixture-file.toml", "");
  const std::string script = generate_static_completion("fish", "vorn_policy_cli");
  const std::string typed = (sandbox.home() / "fixture-fi").string();
  for (const std::string& line : {"vorn_policy_cli session params import S1 --input " + typed,
                                  "vorn_policy_cli policy params export P1 --output " + typed}) {
    SCOPED_TRACE(line);
    EXPECT_EQ(testing::fish_candidates(sandbox, script, line), Words{(sandbox.home() / "fixture-file.toml").string()});
  }
}

TEST(StaticCompletionTest, ZshCompletesACommand) {
  if (!testing::shell_available("zsh")) GTEST_SKIP() << "zsh is not installed";
  ShellSandbox sandbox;
  std::string screen;
  // zsh is checked by pressing Tab and reading the screen, which is printed when the expectation
  // fails.
  EXPECT_TRUE(testing::zsh_tab_shows(sandbox, generate_static_completion("zsh", "vorn_policy_cli"),
                                     "vorn_policy_cli se", "session", &screen))
      << screen;
}

TEST(GenerateCompletionTest, TheModeIsCheckedBeforeTheShell) {
  struct Failure {
    const char* shell;
    const char* mode;
    const char* error;
  };
  // "Dynamic" shows the mode match is case-sensitive. With tcsh, a bad mode is reported instead of
  // the shell, and a valid mode lets the shell error through.
  const Failure failures[] = {
      {"bash", "Dynamic", "unsupported completion mode: Dynamic"},
      {"tcsh", "other", "unsupported completion mode: other"},
      {"tcsh", "dynamic", "unsupported shell: tcsh"},
      {"tcsh", "static", "unsupported shell: tcsh"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.error);
    try {
      generate_completion(f.shell, f.mode, "vorn_policy_cli");
      // Reached only when no exception was thrown.
      ADD_FAILURE() << "generated";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), f.error);
    }
  }
  // rfind with position 0 tests for a prefix: the zsh script must begin with the #compdef line
  // naming the given program.
  EXPECT_EQ(generate_completion("zsh", "static", "mycli").rfind("#compdef mycli\n", 0), 0u);
}

TEST(GenerateCompletionTest, ProgramNamesThatCouldCarryShellCodeAreRefused) {
  EXPECT_THROW(generate_static_completion("bash", "a b"), std::invalid_argument);
  EXPECT_THROW(generate_static_completion("fish", "x';rm -rf ~'"), std::invalid_argument);
}

// Runs the generator program. With only --shell it must print the static script for
// vorn_policy_cli; each refused set of arguments must exit non-zero and print nothing on standard
// output.
TEST(GeneratorCommandLineTest, PrintsTheScriptOrRefusesWithNothingOnStandardOutput) {
  const auto run = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {VPC_COMPLETION_GENERATOR};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing::run_process(argv);
  };
  const testing::ProcessResult zsh = run({"--shell", "zsh", "--mode", "dynamic", "--prog-name", "mycli"});
  EXPECT_EQ(zsh.status, 0);
  EXPECT_EQ(zsh.out, generate_dynamic_completion("zsh", "mycli"));
  EXPECT_EQ(run({"--shell", "fish"}).out, generate_static_completion("fish", "vorn_policy_cli"));
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--shell", "tcsh"}, {"--shell", "bash", "--mode", "other"}, {"--shell", "bash", "--prog-name", "a b"}}) {
    const testing::ProcessResult refused = run(args);
    EXPECT_NE(refused.status, 0);
    EXPECT_EQ(refused.out, "");
  }
}

}  // namespace
}  // namespace vorn_cli
