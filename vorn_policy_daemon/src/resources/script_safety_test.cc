/*
 * Builds a small resource tree as root and checks the safety rule through its public entry points:
 * each refusal reason and the subject it names, that one shared ScriptSafetyJudge gives the same
 * verdicts as fresh checks for several spellings of the root, how a root reached through a link
 * names refused files and directories, and the English reason text. Every case starts from a tree
 * rebuilt by MakeTree, so the chmods, chowns and links of one case never reach another.
 */
#include "resources/script_safety.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "test_support.h"

namespace vorn_policy::resources {
namespace {

namespace fs = std::filesystem;

// Any uid other than 0 fails the owner test, so chown to this uid (group 0) is enough to trigger
// the not-owned-by-root refusals.
constexpr uid_t kNobody = 65534;

// root/policies/fw/apply.sh, 0755, root's; each case changes one thing.
class ScriptSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only root can chown files away from itself, and files created by any other user would fail
    // the owner test in every case, the safe ones included.
    if (::geteuid() != 0) GTEST_SKIP() << "ownership rules need root";
    MakeTree();
  }

  // A fresh tree, so that no case sees another's changes.
  void MakeTree() {
    // Removing the whole tree first also drops the links, FIFOs and mode or owner changes left by
    // the previous case.
    fs::remove_all(root());
    fs::create_directories(policy_dir());
    testing::WriteScript(script(), "exit 0\n");
  }

  // Resolved once, so that resolved and written paths of the tree agree
  // even when the temporary directory is reached through a link.
  fs::path root() const { return fs::canonical(dir_.path()) / "resources"; }
  fs::path policy_dir() const { return root() / "policies" / "fw"; }
  fs::path script() const { return policy_dir() / "apply.sh"; }

  testing::TempDir dir_;
};

// One row of the refusal table; `arrange` changes the fresh tree before the check is made.
struct Case {
  const char* name;
  std::function<void(const fs::path& root)> arrange;
  std::string script;  // relative to the policy directory
  ScriptRefusal expected;
  std::string subject;  // relative to the resources root; "" for none
};

TEST_F(ScriptSafetyTest, RefusalsNameTheirReasonAndSubject) {
  auto script_mode = [](mode_t mode) {
    return [mode](const fs::path& root) { ::chmod((root / "policies/fw/apply.sh").c_str(), mode); };
  };
  // A sibling of the resources directory under the temporary directory, so any link into it
  // resolves outside the root.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  testing::WriteScript(outside / "evil.sh", "exit 0\n");
  const Case cases[] = {
      {"plain root-owned 0755 script", [](const fs::path&) {}, "apply.sh", ScriptRefusal::kNone, ""},
      {"owner-only execute bit is enough", script_mode(0700), "apply.sh", ScriptRefusal::kNone, ""},
      {"link to a script in another policy of the tree",
       [](const fs::path& root) {
         testing::WriteScript(root / "policies/shared/run.sh", "exit 0\n");
         fs::create_symlink("../shared/run.sh", root / "policies/fw/link.sh");
       },
       "link.sh", ScriptRefusal::kNone, ""},
      {"mode 0777", script_mode(0777), "apply.sh", ScriptRefusal::kWritableByOthers, "policies/fw/apply.sh"},
      {"mode 0775", script_mode(0775), "apply.sh", ScriptRefusal::kWritableByOthers, "policies/fw/apply.sh"},
      {"not executable", script_mode(0644), "apply.sh", ScriptRefusal::kNotExecutable, "policies/fw/apply.sh"},
      {"owned by another user",
       [](const fs::path& root) { (void)::chown((root / "policies/fw/apply.sh").c_str(), kNobody, 0); },
       "apply.sh", ScriptRefusal::kNotOwnedByRoot, "policies/fw/apply.sh"},
      {"the policy directory itself", [](const fs::path&) {}, ".", ScriptRefusal::kNotRegular, "policies/fw"},
      {"a FIFO", [](const fs::path& root) { ::mkfifo((root / "policies/fw/pipe").c_str(), 0700); }, "pipe",
       ScriptRefusal::kNotRegular, "policies/fw/pipe"},
      {"link leaving the tree",
       [&outside](const fs::path& root) { fs::create_symlink(outside / "evil.sh", root / "policies/fw/out.sh"); },
       "out.sh", ScriptRefusal::kOutsideRoot, "../outside/evil.sh"},
      {"directory link leaving the tree",
       [&outside](const fs::path& root) { fs::create_symlink(outside, root / "policies/fw/lib"); }, "lib/evil.sh",
       ScriptRefusal::kOutsideRoot, "../outside/evil.sh"},
      {"group-writable directory between",
       [](const fs::path& root) {
         // Mode 0775 sets the group-write bit on bin, so the walk from the root to the script
         // stops there and names bin as the subject.
         testing::WriteScript(root / "policies/fw/bin/run.sh", "exit 0\n");
         ::chmod((root / "policies/fw/bin").c_str(), 0775);
       },
       "bin/run.sh", ScriptRefusal::kDirectoryWritableByOthers, "policies/fw/bin"},
      {"policy directory owned by another user",
       [](const fs::path& root) { (void)::chown((root / "policies/fw").c_str(), kNobody, 0); }, "apply.sh",
       ScriptRefusal::kDirectoryNotOwnedByRoot, "policies/fw"},
      {"world-writable policies directory",
       [](const fs::path& root) { ::chmod((root / "policies").c_str(), 01777); }, "apply.sh",
       ScriptRefusal::kDirectoryWritableByOthers, "policies"},
      {"link inside a writable directory on the path as written",
       [](const fs::path& root) {
         fs::create_directories(root / "policies/fw/drop");
         ::chmod((root / "policies/fw/drop").c_str(), 0777);
         // The link leads back to the safe apply.sh, so the resolved path passes every check; only
         // the walk along the path as written, which passes through the world-writable drop,
         // catches it.
         fs::create_symlink("../apply.sh", root / "policies/fw/drop/run.sh");
       },
       "drop/run.sh", ScriptRefusal::kDirectoryWritableByOthers, "policies/fw/drop"},
      {"link to a script in a writable directory of the tree",
       [](const fs::path& root) {
         testing::WriteScript(root / "shared/open/run.sh", "exit 0\n");
         ::chmod((root / "shared/open").c_str(), 0777);
         // The reverse of the case above: the path as written is clean, but the resolved path
         // passes through shared/open, so the walk along the resolved path names that directory.
         fs::create_symlink(root / "shared/open/run.sh", root / "policies/fw/run.sh");
       },
       "run.sh", ScriptRefusal::kDirectoryWritableByOthers, "shared/open"},
      {"dangling link", [](const fs::path& root) { fs::create_symlink("nowhere", root / "policies/fw/gone.sh"); },
       "gone.sh", ScriptRefusal::kMissing, "policies/fw/gone.sh"},
      {"a file used as a directory", [](const fs::path&) {}, "apply.sh/x", ScriptRefusal::kMissing,
       "policies/fw/apply.sh/x"},
      {"link loop", [](const fs::path& root) { fs::create_symlink("loop", root / "policies/fw/loop"); }, "loop",
       ScriptRefusal::kInaccessible, "policies/fw/loop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeTree();
    c.arrange(root());
    // CheckScriptFileSafety builds a new judge on each call, so no verdict cached for one case can
    // leak into the next.
    const ScriptSafety safety = CheckScriptFileSafety(root(), policy_dir() / c.script);
    EXPECT_EQ(static_cast<int>(safety.refusal), static_cast<int>(c.expected)) << DescribeScriptRefusal(safety);
    // Safe verdicts carry an empty subject; others are compared after lexical normalisation, so
    // "../outside/evil.sh" names the outside directory beside resources.
    const fs::path subject = c.subject.empty() ? fs::path() : (root() / c.subject).lexically_normal();
    EXPECT_EQ(safety.subject, subject);
    // Only the self-referencing link is expected to be inaccessible: realpath gives up on it with
    // ELOOP, which Resolve passes through as the error.
    if (c.expected == ScriptRefusal::kInaccessible) {
      EXPECT_EQ(safety.error, ELOOP);
    }
  }
}

// One judge serves a whole load: what it remembers about a directory must
// never stand in for another, and its verdicts must be those of a fresh
// check, however the root is spelled.
TEST_F(ScriptSafetyTest, SharedJudgeAgreesWithFreshChecks) {
  const fs::path r = root();
  testing::WriteScript(r / "policies/fw/second.sh", "exit 0\n");
  testing::WriteScript(r / "policies/fw/bin/run.sh", "exit 0\n");
  ::chmod((r / "policies/fw/bin").c_str(), 0775);
  testing::WriteScript(r / "policies/fw/lib/ok.sh", "exit 0\n");
  testing::WriteScript(r / "policies/shared/run.sh", "exit 0\n");
  fs::create_symlink("../shared/run.sh", r / "policies/fw/link.sh");
  // A directory link: shared/bin/run.sh is written through it, and lstat of shared/bin sees a link
  // rather than a directory, so the walk that skips links declines it and the full rule finds the
  // 0775 bin by stat through the link.
  fs::create_symlink("../fw/bin", r / "policies/shared/bin");
  testing::WriteScript(r / "policies/other/apply.sh", "exit 0\n");
  (void)::chown((r / "policies/other").c_str(), kNobody, 0);
  testing::WriteScript(r / "policies/fw/open.sh", "exit 0\n");
  ::chmod((r / "policies/fw/open.sh").c_str(), 0777);

  const struct {
    std::string script;  // relative to the resources root
    ScriptRefusal expected;
  } scripts[] = {
      {"policies/fw/apply.sh", ScriptRefusal::kNone},
      {"policies/fw/bin/run.sh", ScriptRefusal::kDirectoryWritableByOthers},
      {"policies/fw/second.sh", ScriptRefusal::kNone},
      {"policies/fw/open.sh", ScriptRefusal::kWritableByOthers},
      {"policies/fw/open.sh", ScriptRefusal::kWritableByOthers},
      {"policies/fw/lib/ok.sh", ScriptRefusal::kNone},
      {"policies/fw/link.sh", ScriptRefusal::kNone},
      {"policies/shared/bin/run.sh", ScriptRefusal::kDirectoryWritableByOthers},
      {"policies/shared/run.sh", ScriptRefusal::kNone},
      {"policies/other/apply.sh", ScriptRefusal::kDirectoryNotOwnedByRoot},
      {"policies/fw/./apply.sh", ScriptRefusal::kNone},
      {"policies/fw/missing.sh", ScriptRefusal::kMissing},
      {"policies/fw/apply.sh", ScriptRefusal::kNone},
  };
  // Of these spellings only the first is normal absolute text; a trailing "/", "policies/.." and
  // "." each make the judge skip its lstat-only walk and send every script through the full
  // resolution, which must reach the same verdicts and subjects.
  for (const fs::path& spelled : {r, fs::path(r.string() + "/"), r / "policies" / "..", r / "."}) {
    ScriptSafetyJudge judge(spelled);
    for (const auto& c : scripts) {
      SCOPED_TRACE(spelled.string() + " " + c.script);
      const fs::path script = spelled / c.script;
      // open.sh and apply.sh appear twice in the table, so repeated names are answered from the
      // judge's remembered verdicts and must still match a fresh check.
      const ScriptSafety shared = judge.Check(script);
      const ScriptSafety fresh = CheckScriptFileSafety(spelled, script);
      EXPECT_EQ(static_cast<int>(shared.refusal), static_cast<int>(c.expected)) << DescribeScriptRefusal(shared);
      EXPECT_EQ(static_cast<int>(shared.refusal), static_cast<int>(fresh.refusal));
      EXPECT_EQ(shared.subject, fresh.subject);
      EXPECT_EQ(shared.error, fresh.error);
    }
  }
}

// Through a root that is a link, a refused file is named where it really
// is, and a refused directory as written; a script judged once in a load
// keeps its verdict for the other actions naming it.
TEST_F(ScriptSafetyTest, LinkedRootNamesResolvedFilesAndWrittenDirectories) {
  const fs::path linked = dir_.path() / "linked";
  // The root is reached through this link, while the tree itself lives under root().
  fs::create_symlink(root(), linked);
  ::chmod(script().c_str(), 0777);
  testing::WriteScript(root() / "policies/other/apply.sh", "exit 0\n");
  (void)::chown((root() / "policies/other").c_str(), kNobody, 0);

  ScriptSafetyJudge judge(linked);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The file's own refusal comes from lstat of the script and is named by its resolved path,
    // script(), not by the linked spelling.
    const ScriptSafety file = judge.Check(linked / "policies/fw/apply.sh");
    EXPECT_EQ(static_cast<int>(file.refusal), static_cast<int>(ScriptRefusal::kWritableByOthers));
    EXPECT_EQ(file.subject, script());
    // The refused directory is found while walking the path as written, so it keeps the linked
    // prefix.
    const ScriptSafety dir = judge.Check(linked / "policies/other/apply.sh");
    EXPECT_EQ(static_cast<int>(dir.refusal), static_cast<int>(ScriptRefusal::kDirectoryNotOwnedByRoot));
    EXPECT_EQ(dir.subject, linked / "policies/other");
  }
}

// Fresh checks after each chmod see the new mode; a judge kept across both calls would return its
// first verdict instead.
TEST_F(ScriptSafetyTest, ReasonTextNamesTheSubject) {
  ::chmod(script().c_str(), 0777);
  EXPECT_EQ(DescribeScriptRefusal(CheckScriptFileSafety(root(), script())),
            "writable by group or others: " + script().string());
  ::chmod(script().c_str(), 0755);
  // Once the mode is back to 0755 the verdict is safe, and a safe verdict is described by the
  // empty string.
  EXPECT_EQ(DescribeScriptRefusal(CheckScriptFileSafety(root(), script())), "");
}

}  // namespace
}  // namespace vorn_policy::resources
