/*
 * Tests for LoadResources, which walks a resource root's policies, profiles and targets
 * subdirectories and returns either a catalog or a list of issues. Each test builds a fresh
 * temporary tree through the ResourceTree fixture, loads it, and compares either catalog fields or
 * issue lines written relative to the root. The cases cover bad roots, a table of tree shapes,
 * independence from creation order, permission failures seen from an unprivileged child,
 * concurrent loads, edits that keep size and time, the same bytes at other places, and loads
 * racing with whole-file replacement.
 */
#include "resources/tree_walk.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "resource_tree_fixture.h"

namespace vorn_policy::resources {
namespace {

namespace fs = std::filesystem;
using testing::IssueLines;
using Lines = std::vector<std::string>;

// Judging by the expected lines, IssueLines gives each issue as its path relative to the root,
// code and message joined by '|', with "." for the root itself.
Lines LoadLines(const fs::path& root) { return IssueLines(LoadResources(root).issues, root); }

// A bad root yields exactly one issue and no catalog; an empty root yields one MISSING_DIR per
// subdirectory, in the order policies, profiles, targets.
TEST(LoadResourcesTest, RootCases) {
  testing::TempDir dir;
  const fs::path missing = dir / "absent";
  LoadResourcesResult result = LoadResources(missing);
  ASSERT_EQ(result.issues.size(), 1u);
  EXPECT_EQ(result.issues[0].path, missing);
  EXPECT_EQ(result.issues[0].code, "MISSING_DIR");
  EXPECT_EQ(result.issues[0].message, "配置目录不存在");
  EXPECT_FALSE(result.catalog);
  // FormatIssues writes each issue as "<path>: <code>: <message>" followed by a newline, with the
  // path as passed in, not shortened.
  EXPECT_EQ(FormatIssues(result), missing.string() + ": MISSING_DIR: 配置目录不存在\n");

  testing::WriteFile(dir / "file", "x");
  EXPECT_EQ(LoadLines(dir / "file"), Lines{".|INVALID_DIR|配置目录不是一个目录"});
  // A path below a regular file fails with ENOTDIR, which ProbePath counts as missing, so this
  // gives MISSING_DIR rather than INVALID_DIR.
  EXPECT_EQ(LoadLines(dir / "file" / "below"), Lines{".|MISSING_DIR|配置目录不存在"});

  fs::create_directories(dir / "empty");
  EXPECT_EQ(LoadLines(dir / "empty"), (Lines{"policies|MISSING_DIR|缺少 policies/ 目录",
                                             "profiles|MISSING_DIR|缺少 profiles/ 目录",
                                             "targets|MISSING_DIR|缺少 targets/ 目录"}));
}

// A fixture tree with nothing added loads clean, so the fixture creates all three subdirectories
// empty.
TEST(LoadResourcesTest, EmptyDirectoriesGiveCleanEmptyCatalog) {
  testing::ResourceTree tree;
  LoadResourcesResult result = LoadResources(tree.root());
  EXPECT_TRUE(result.issues.empty());
  ASSERT_TRUE(result.clean());
  EXPECT_EQ(result.catalog->root, tree.root());
  EXPECT_TRUE(result.catalog->policies.empty());
  EXPECT_TRUE(result.catalog->profiles.empty());
  EXPECT_TRUE(result.catalog->targets.empty());
}

TEST(LoadResourcesTest, RelativeRootStaysRelative) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  const fs::path old = fs::current_path();
  fs::current_path(tree.root().parent_path());
  const fs::path relative = tree.root().filename();
  LoadResourcesResult result = LoadResources(relative);
  // The working directory is restored before ASSERT_TRUE, because a failed ASSERT returns from the
  // test and would leave later tests running in the wrong directory.
  fs::current_path(old);
  ASSERT_TRUE(result.clean()) << FormatIssues(result);
  EXPECT_EQ(result.catalog->root, relative);
  // The catalog keeps the root as given, so paths derived from it stay relative too.
  EXPECT_EQ(result.catalog->policies.at("fw").policy_dir, relative / "policies" / "fw");
}

// One table row: a label for SCOPED_TRACE, a builder that captureless lambdas convert to, and the
// expected issue lines in order.
struct TreeCase {
  const char* name;
  void (*build)(testing::ResourceTree&);
  Lines issues;
};

TEST(LoadResourcesTest, WalkTable) {
  const TreeCase cases[] = {
      {"full clean tree",
       [](testing::ResourceTree& t) {
         t.AddPolicy("fw");
         t.AddPolicy("ssh");
         t.AddProfile("base.toml", testing::ProfileToml("base", {"fw", "ssh"}));
         // A target that lists the same profile twice is still clean.
         t.AddTarget("web.toml", testing::TargetToml("web", {"base", "base"}));
       },
       {}},
      {"policy directory with neither file reports policy.toml only",
       [](testing::ResourceTree& t) { fs::create_directories(t.root() / "policies" / "empty"); },
       {"policies/empty/policy.toml|MISSING_FILE|缺少 policy.toml"}},
      {"missing schema file",
       [](testing::ResourceTree& t) {
         t.AddPolicy("fw");
         fs::remove(t.root() / "policies" / "fw" / "params.schema.toml");
       },
       {"policies/fw/params.schema.toml|MISSING_FILE|缺少 params.schema.toml"}},
      {"files and dangling links in policies are passed over, dot directories are not",
       [](testing::ResourceTree& t) {
         // A regular file, a dangling link and a self-referring link inside policies are skipped
         // silently, while a dot directory is walked like any other policy directory.
         testing::WriteFile(t.root() / "policies" / "README", "hello");
         fs::create_symlink("nowhere", t.root() / "policies" / "dangling");
         fs::create_symlink("loop", t.root() / "policies" / "loop");
         fs::create_directories(t.root() / "policies" / ".git");
       },
       {"policies/.git/policy.toml|MISSING_FILE|缺少 policy.toml"}},
      {"a link to a policy directory is a policy directory",
       [](testing::ResourceTree& t) {
         t.AddPolicy("real", testing::PolicyToml("linked"));
         // Names are sorted by bytes, so "linked" (a link to "real", whose policy_id is "linked")
         // is loaded first and claims the id; "real" then fails both the name check and the
         // duplicate check.
         fs::create_symlink("real", t.root() / "policies" / "linked");
         t.AddProfile("p.toml", testing::ProfileToml("p", {"linked"}));
       },
       {"policies/real/policy.toml|POLICY_ID_MISMATCH|policy_id 必须与目录名一致",
        "policies/real/policy.toml|DUPLICATE_POLICY_ID|policy_id 重复: linked"}},
      {"policy.toml that is a directory or a FIFO is an issue, never opened",
       [](testing::ResourceTree& t) {
         t.AddPolicy("dir");
         fs::remove(t.root() / "policies" / "dir" / "policy.toml");
         fs::create_directories(t.root() / "policies" / "dir" / "policy.toml");
         t.AddPolicy("fifo");
         fs::remove(t.root() / "policies" / "fifo" / "params.schema.toml");
         // A FIFO must be refused from the probe alone, since opening it for reading would block
         // until a writer appeared.
         ASSERT_EQ(::mkfifo((t.root() / "policies" / "fifo" / "params.schema.toml").c_str(), 0644), 0);
       },
       {"policies/dir/policy.toml|IO_ERROR|*", "policies/fifo/params.schema.toml|IO_ERROR|*"}},
      {"documents that do not convert",
       [](testing::ResourceTree& t) {
         t.AddPolicy("fw", "when = 07:32:00\n" + testing::PolicyToml("fw"));
         // A local time has no converted form, and nan is rejected as a number, each reported with
         // its own code.
         t.AddPolicy("ssh", testing::PolicyToml("ssh"), "type = \"object\"\nx = nan\n");
       },
       {"policies/fw/policy.toml|UNSUPPORTED_TOML_TYPE|unsupported TOML type at root.when (type=local_time)",
        "policies/ssh/params.schema.toml|INVALID_NUMBER|NaN/Inf is not allowed"}},
      {"references to missing or rejected records",
       [](testing::ResourceTree& t) {
         // policy_id = 3 gives two MISSING_FIELD issues because api_version is also absent, and
         // the rejected fw then counts as missing for profile b.
         t.AddPolicy("fw", "policy_id = 3\n");
         t.AddProfile("b.toml", testing::ProfileToml("b", {"fw", "zz"}));
         t.AddProfile("a.toml", testing::ProfileToml("a", {"yy"}));
         // Profile a is kept despite its bad reference, since "a" raises nothing; "nope" listed
         // twice is reported twice.
         t.AddTarget("t.toml", testing::TargetToml("t", {"a", "nope", "nope"}));
       },
       {"policies/fw/policy.toml|MISSING_FIELD|缺少 api_version 或类型不正确",
        "policies/fw/policy.toml|MISSING_FIELD|缺少 policy_id 或类型不正确",
        "profiles|MISSING_REFERENCE|profile 引用了不存在的 policy_id: yy",
        "profiles|MISSING_REFERENCE|profile 引用了不存在的 policy_id: fw",
        "profiles|MISSING_REFERENCE|profile 引用了不存在的 policy_id: zz",
        "targets|MISSING_REFERENCE|target 引用了不存在的 profile_id: nope",
        "targets|MISSING_REFERENCE|target 引用了不存在的 profile_id: nope"}},
      {"missing policies directory does not stop the walk",
       [](testing::ResourceTree& t) {
         fs::remove(t.root() / "policies");
         // Without a policies directory the walk still loads profiles, so every policy reference
         // becomes a missing reference.
         t.AddProfile("a.toml", testing::ProfileToml("a", {"fw"}));
       },
       {"policies|MISSING_DIR|缺少 policies/ 目录", "profiles|MISSING_REFERENCE|profile 引用了不存在的 policy_id: fw"}},
      {"resource directories that are not directories",
       [](testing::ResourceTree& t) {
         fs::remove(t.root() / "profiles");
         testing::WriteFile(t.root() / "profiles", "x");
         fs::remove(t.root() / "targets");
         // A regular file and a FIFO in place of a subdirectory are both INVALID_DIR, and neither
         // is opened.
         ASSERT_EQ(::mkfifo((t.root() / "targets").c_str(), 0644), 0);
       },
       {"profiles|INVALID_DIR|profiles/ 不是一个目录", "targets|INVALID_DIR|targets/ 不是一个目录"}},
      {"deeply nested and huge values are issues",
       [](testing::ResourceTree& t) {
         // 100000 nested '[' tests the nesting limit, the 23-digit integer exceeds the 64-bit
         // range, and the bytes 0xff 0xfe are not valid UTF-8; each is reported as INVALID_TOML.
         t.AddPolicy("fw", "deep = " + std::string(100000, '[') + "\n" + testing::PolicyToml("fw"));
         t.AddPolicy("ssh", testing::PolicyToml("ssh"), "type = \"object\"\nbig = 99999999999999999999999\n");
         t.AddProfile("p.toml", std::string("profile_id = \"p\"\nname = \"\xff\xfe\"\n"));
       },
       {"policies/fw/policy.toml|INVALID_TOML|*", "policies/ssh/params.schema.toml|INVALID_TOML|*",
        "profiles/p.toml|INVALID_TOML|*"}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResourceTree tree;
    c.build(tree);
    Lines got = LoadLines(tree.root());
    // "*" stands for a message whose wording is the reader's own.
    for (std::size_t i = 0; i < got.size() && i < c.issues.size(); ++i) {
      const std::string& want = c.issues[i];
      // A trailing "*" matches any message: the actual line is cut to the length before the star
      // and the star is appended. For want "a|IO_ERROR|*" (12 chars) the first 11 chars of got are
      // kept; std::min keeps substr in range when got is shorter.
      if (!want.empty() && want.back() == '*') got[i] = got[i].substr(0, std::min(got[i].size(), want.size() - 1)) + "*";
    }
    EXPECT_EQ(got, c.issues);
    LoadResourcesResult result = LoadResources(tree.root());
    // A catalog exists exactly when the load raised no issue.
    EXPECT_EQ(result.catalog.has_value(), c.issues.empty());
  }
}

TEST(LoadResourcesTest, SameTreeSameIssueTextWhateverTheCreationOrder) {
  // Listing order of a directory follows creation order on many file
  // systems; the walk must not.
  std::string texts[2];
  for (int round = 0; round < 2; ++round) {
    testing::ResourceTree tree;
    std::vector<std::string> ids = {"a", "b", "c", "d"};
    // Round 1 creates the same files in reverse order, so only sorting can make both rounds' texts
    // equal.
    if (round == 1) std::reverse(ids.begin(), ids.end());
    for (const std::string& id : ids) {
      tree.AddProfile(id + ".toml", testing::ProfileToml("dup", {"p" + id}));
      tree.AddTarget(id + ".toml", testing::TargetToml("t" + id, {"m" + id}));
    }
    std::string text = FormatIssues(LoadResources(tree.root()));
    std::size_t at;
    while ((at = text.find(tree.root().string())) != std::string::npos) text.erase(at, tree.root().string().size());
    texts[round] = text;
  }
  EXPECT_EQ(texts[0], texts[1]);
  // All four profiles claim "dup"; a.toml sorts first and wins, so b.toml is the first duplicate
  // reported.
  EXPECT_NE(texts[0].find("/profiles/b.toml: DUPLICATE_PROFILE_ID"), std::string::npos) << texts[0];
}

// Root reads everything, so permission faults are exercised in a child that
// drops to an unprivileged user first. Returns the issue lines.
Lines LoadLinesUnprivileged(const fs::path& root) {
  // Without root the load runs in-process, since the current user's own permissions already apply.
  if (::geteuid() != 0) return LoadLines(root);
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const passwd* nobody = ::getpwnam("nobody");
    // When no "nobody" entry exists, 65534 is used for both ids.
    uid_t uid = nobody ? nobody->pw_uid : 65534;
    gid_t gid = nobody ? nobody->pw_gid : 65534;
    // Groups and gid are dropped before setuid, because once the uid is unprivileged those calls
    // would fail; any failure exits with 3.
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    std::string out;
    for (const std::string& line : LoadLines(root)) out += line + "\n";
    (void)base::WriteAll(fds[1], out);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  bool truncated = false;
  (void)base::ReadFdLimited(fds[0], 1 << 20, out, truncated);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A nonzero status, including 3 from a failed drop of privileges, yields a single "child failed"
  // line instead of the output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"child failed"};
  Lines lines;
  std::size_t start = 0, end;
  // Each newline ends a line; text after the last newline would be dropped, but the child ends
  // every line with one.
  while ((end = out.find('\n', start)) != std::string::npos) {
    lines.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Everything the walk needs is opened to others except the four targets: fw's policy.toml is
// owner-only, ssh's directory cannot be searched, p.toml is owner-only and targets cannot be
// listed.
TEST(LoadResourcesTest, UnreadableFilesAndDirectoriesAreIssues) {
  testing::ResourceTree tree;
  fs::permissions(tree.root(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"policies", "profiles", "targets"}) {
    fs::permissions(tree.root() / sub, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  tree.AddPolicy("fw");
  fs::permissions(tree.root() / "policies" / "fw", fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(tree.root() / "policies" / "fw" / "policy.toml", fs::perms::owner_read | fs::perms::owner_write);
  tree.AddPolicy("ssh");
  fs::permissions(tree.root() / "policies" / "ssh", fs::perms::owner_all);  // not searchable by others
  tree.AddProfile("p.toml", testing::ProfileToml("p", {}));
  fs::permissions(tree.root() / "profiles" / "p.toml", fs::perms::owner_read);
  fs::permissions(tree.root() / "targets", fs::perms::owner_all);  // not listable by others

  Lines got = LoadLinesUnprivileged(tree.root());
  // Only path and code are compared, cutting at the second '|', since the message carries errno
  // text.
  for (std::string& line : got) line = line.substr(0, line.find('|', line.find('|') + 1));
  EXPECT_EQ(got, (Lines{"policies/fw/policy.toml|IO_ERROR", "policies/ssh/policy.toml|IO_ERROR",
                        "profiles/p.toml|IO_ERROR", "targets|IO_ERROR"}));
}

// Two threads each load the same tree 20 times at once; both must end with the same text,
// consisting only of the bad profile's issue.
TEST(LoadResourcesTest, TwoThreadsAtOnceSeeTheSameTree) {
  testing::ResourceTree tree;
  for (const char* id : {"a", "b", "c"}) tree.AddPolicy(id);
  tree.AddProfile("p.toml", testing::ProfileToml("p", {"a", "b", "c"}));
  tree.AddTarget("t.toml", testing::TargetToml("t", {"p"}));
  tree.AddProfile("bad.toml", testing::ProfileToml("q", {"missing"}));
  std::string texts[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < 20; ++round) texts[i] = FormatIssues(LoadResources(tree.root()));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0], (tree.root() / "profiles").string() + ": MISSING_REFERENCE: profile 引用了不存在的 policy_id: missing\n");
}

std::string ReadText(const fs::path& file) {
  // Reads at most 1 MiB; on failure the EXPECT records it and an empty string is returned.
  base::Result<std::string> text = base::ReadRegularFile(file, 1 << 20);
  EXPECT_TRUE(text.ok()) << file;
  return text.ok() ? *text : std::string();
}

void EditKeepingTime(const fs::path& file, const std::string& from, const std::string& to) {
  std::string text = ReadText(file);
  const std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "fixture edit not found: " << from;
  // The size must not change, so with WriteKeepingTime the file's content is the only thing an
  // edit changes.
  ASSERT_EQ(from.size(), to.size()) << "an edit keeps the size";
  text.replace(at, from.size(), to);
  testing::WriteKeepingTime(file, text);
}

// A clean load as "<policy name>|<schema default>|<profile name>|<target's
// profiles>", anything else as its issue lines.
std::string Show(const fs::path& root) {
  LoadResourcesResult result = LoadResources(root);
  if (!result.clean()) {
    std::string lines;
    for (const std::string& line : IssueLines(result.issues, root)) lines += line + "\n";
    return lines;
  }
  const Catalog& catalog = *result.catalog;
  std::string text = catalog.policies.at("fw").name + "|";
  // The schema default is read through nested indexing of params_schema into
  // properties.mode.default.
  text += catalog.policies.at("fw").params_schema["properties"]["mode"]["default"].get<std::string>() + "|";
  text += catalog.profiles.at("base").name + "|";
  // Every profile is followed by a comma, so a target listing base twice shows as "base,base,".
  for (const std::string& profile : catalog.targets.at("web").profiles) text += profile + ",";
  return text;
}

// What one load keeps for the next stands only for the same bytes at the
// same place, and never for the scripts: each edit keeps the file's size
// and time, is seen by the next load, and undoing it is seen too.
TEST(LoadResourcesTest, EveryEditIsSeenByTheNextLoad) {
  // Policy name, fw's schema default, profile name and the target's two profiles, as Show prints
  // them for the untouched tree.
  const std::string clean = "Policy fw|strict|Profile|base,base,";
  const struct {
    const char* name;
    std::string file;  // relative to the root
    std::string from;
    std::string to;
    std::string shown;
  } cases[] = {
      {"policy field", "policies/fw/policy.toml", "name = \"Policy fw\"", "name = \"Policy fx\"",
       "Policy fx|strict|Profile|base,base,"},
      {"schema default", "policies/fw/params.schema.toml", "\"strict\"", "\"strong\"",
       "Policy fw|strong|Profile|base,base,"},
      {"policy turned invalid", "policies/fw/policy.toml", "vorn.policy/v1", "vorn.policy/v2",
       "policies/fw/policy.toml|INVALID_API_VERSION|api_version 不匹配：期望 vorn.policy/v1，实际 vorn.policy/v2\n"},
      {"profile field", "profiles/base.toml", "name = \"Profile\"", "name = \"Profixe\"",
       "Policy fw|strict|Profixe|base,base,"},
      {"profile turned invalid", "profiles/base.toml", "profile_id", "profile_ix",
       "profiles/base.toml|MISSING_FIELD|缺少 profile_id 或类型不正确\n"
       "targets|MISSING_REFERENCE|target 引用了不存在的 profile_id: base\n"
       "targets|MISSING_REFERENCE|target 引用了不存在的 profile_id: base\n"},
      {"target field", "targets/web.toml", "\"base\"]", "\"bade\"]",
       "targets|MISSING_REFERENCE|target 引用了不存在的 profile_id: bade\n"},
  };
  // Each case edits on a fresh tree, checks the next load, undoes the edit and checks that the
  // clean text returns.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ResourceTree tree;
    tree.AddPolicy("fw");
    tree.AddProfile("base.toml", testing::ProfileToml("base", {"fw"}));
    tree.AddTarget("web.toml", testing::TargetToml("web", {"base", "base"}));
    ASSERT_EQ(Show(tree.root()), clean);
    EditKeepingTime(tree.root() / c.file, c.from, c.to);
    EXPECT_EQ(Show(tree.root()), c.shown);
    EditKeepingTime(tree.root() / c.file, c.to, c.from);
    EXPECT_EQ(Show(tree.root()), clean);
  }
}

TEST(LoadResourcesTest, ScriptsAreJudgedAfreshWhileThePolicyFilesKeepTheirBytes) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  const fs::path apply = tree.root() / "policies" / "fw" / "apply.sh";
  ASSERT_TRUE(LoadResources(tree.root()).clean());
  // policy.toml's bytes never change below, so each script verdict must come from a fresh check,
  // not from the previous load.
  ASSERT_EQ(::chmod(apply.c_str(), 0644), 0);
  EXPECT_EQ(LoadLines(tree.root()),
            Lines{"policies/fw/policy.toml|UNSAFE_SCRIPT|脚本文件不可执行: " + apply.string()});
  fs::remove(apply);
  EXPECT_EQ(LoadLines(tree.root()),
            Lines{"policies/fw/policy.toml|MISSING_FILE|脚本文件不存在: " + apply.string()});
  testing::WriteScript(apply, "exit 0\n");
  EXPECT_TRUE(LoadResources(tree.root()).clean());
}

// The same bytes elsewhere are read as what they are there: under another
// directory name, in another file, under another root or another spelling
// of the same root.
TEST(LoadResourcesTest, SameBytesAtAnotherPlaceAreJudgedThere) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  tree.AddProfile("a.toml", testing::ProfileToml("base", {"fw"}));
  tree.AddTarget("a.toml", testing::TargetToml("web", {"base"}));
  ASSERT_TRUE(LoadResources(tree.root()).clean());

  testing::ResourceTree twin;
  fs::copy(tree.root(), twin.root(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // A copy under another root and the same root spelled with a trailing slash both load clean,
  // with paths built on the root exactly as passed.
  for (const fs::path& root : {twin.root(), fs::path(tree.root().string() + "/")}) {
    SCOPED_TRACE(root.string());
    LoadResourcesResult result = LoadResources(root);
    ASSERT_TRUE(result.clean()) << FormatIssues(result);
    EXPECT_EQ(result.catalog->policies.at("fw").resources_root, root);
    EXPECT_EQ(result.catalog->policies.at("fw").policy_dir, root / "policies" / "fw");
  }

  // Copies keep their ids: fx still declares fw, and each b.toml repeats the id of its a.toml,
  // which sorts first and wins.
  fs::copy(tree.root() / "policies" / "fw", tree.root() / "policies" / "fx", fs::copy_options::recursive);
  fs::copy(tree.root() / "profiles" / "a.toml", tree.root() / "profiles" / "b.toml");
  fs::copy(tree.root() / "targets" / "a.toml", tree.root() / "targets" / "b.toml");
  EXPECT_EQ(LoadLines(tree.root()), (Lines{"policies/fx/policy.toml|POLICY_ID_MISMATCH|policy_id 必须与目录名一致",
                                           "policies/fx/policy.toml|DUPLICATE_POLICY_ID|policy_id 重复: fw",
                                           "profiles/b.toml|DUPLICATE_PROFILE_ID|profile_id 重复: base",
                                           "targets/b.toml|DUPLICATE_TARGET_ID|target_id 重复: web"}));
}

// Loads racing with edits (the file replaced whole each time) each see
// one version of it or the other.
TEST(LoadResourcesTest, LoadsDuringEditsSeeOneVersionOrTheOther) {
  testing::ResourceTree tree;
  tree.AddPolicy("fw");
  const fs::path policy_file = tree.root() / "policies" / "fw" / "policy.toml";
  std::string versions[2] = {testing::PolicyToml("fw"), testing::PolicyToml("fw")};
  // 9 is the length of "Policy fw", replaced by the equally long "Policy fx".
  versions[1].replace(versions[1].find("Policy fw"), 9, "Policy fx");
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      testing::WriteFile(policy_file.string() + ".next", versions[i % 2]);
      // rename replaces the file in one step, so a reader opens either the old or the new file,
      // never a half-written one.
      fs::rename(policy_file.string() + ".next", policy_file);
    }
    done = true;
  });
  std::vector<std::string> seen[2];
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&, i] {
      do {
        LoadResourcesResult result = LoadResources(tree.root());
        // Any issue text is recorded instead of a name and so fails the check below.
        seen[i].push_back(result.clean() ? result.catalog->policies.at("fw").name : FormatIssues(result));
      } while (!done);
    });
  }
  writer.join();
  for (std::thread& t : readers) t.join();
  for (const auto& names : seen) {
    for (const std::string& name : names) {
      if (name != "Policy fw" && name != "Policy fx") ADD_FAILURE() << name;
    }
  }
  LoadResourcesResult last = LoadResources(tree.root());
  ASSERT_TRUE(last.clean());
  // The writer's last pass has i = 49, which is odd, so versions[1] and "Policy fx" remain.
  EXPECT_EQ(last.catalog->policies.at("fw").name, "Policy fx");
}

TEST(LoadResourcesTest, ExampleTreeIsClean) {
  // Three levels up from the directory of this source file, then into examples/resources.
  const fs::path examples = fs::path(__FILE__).parent_path() / ".." / ".." / ".." / "examples" / "resources";
  LoadResourcesResult result = LoadResources(examples);
  EXPECT_TRUE(result.clean()) << FormatIssues(result);
  // Without a catalog there is nothing to count, and dereferencing it would be undefined.
  if (!result.catalog) return;
  EXPECT_GE(result.catalog->policies.size(), 2u);
  EXPECT_EQ(result.catalog->profiles.size(), 1u);
  EXPECT_EQ(result.catalog->targets.size(), 1u);
}

}  // namespace
}  // namespace vorn_policy::resources
