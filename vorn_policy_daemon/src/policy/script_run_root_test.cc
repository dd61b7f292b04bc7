#include "policy/script_run_root.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorn_policy::policy {
namespace {

namespace fs = std::filesystem;
using testing::ModeOf;
using testing::TempDir;

// A `sleep` started with VORN_RUN_DIR set as a script of `run_dir` would be;
// `own_group` puts it in a process group of its own.
pid_t StartSleeper(const fs::path& run_dir, bool own_group = false) {
  // The environment holds nothing but VORN_RUN_DIR, so the sleeper can only be matched through
  // that variable, never through being a child of the daemon.
  std::string env = "VORN_RUN_DIR=" + run_dir.string();
  char* envp[] = {env.data(), nullptr};
  char arg0[] = "/bin/sleep";
  char arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // With a group id of 0 the child leads a new group whose id equals its pid, so the returned pid
  // can be passed straight to TrackScriptGroup.
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  // EXPECT rather than ASSERT: ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, envp), 0);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// How a child of this process ended: the signal that killed it, 0 when it
// is still running after the wait.
int EndingSignal(pid_t pid, bool wait) {
  int status = 0;
  // A return of 0 covers two cases: a child still running under WNOHANG, and a failed waitpid. A
  // child that exited normally gives -1 and one killed by SIGKILL gives SIGKILL.
  if (::waitpid(pid, &status, wait ? 0 : WNOHANG) != pid) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

TEST(ScriptRunRootTest, InstanceIsPrivateLockedAndRemovedWithItsOwner) {
  TempDir dir;
  // None of the parents exist yet, so Open has to create the whole chain; the mode is only checked
  // on the root itself.
  const fs::path root = dir / "run/vorn/runs";
  base::Result<ScriptRunRoot> first = ScriptRunRoot::Open(root);
  ASSERT_TRUE(first.ok()) << first.status().message();
  const fs::path instance = first->dir();
  EXPECT_EQ(instance.parent_path(), root);
  EXPECT_EQ(ModeOf(root), 0700u);
  EXPECT_EQ(ModeOf(instance), 0700u);

  // A second daemon leaves a live one's instance alone.
  base::Result<ScriptRunRoot> second = ScriptRunRoot::Open(root);
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_NE(second->dir(), instance);
  EXPECT_TRUE(fs::exists(instance));

  // Assigning here destroys the first ScriptRunRoot, whose destructor removes its instance and
  // nothing that belongs to the second.
  first = base::Result<ScriptRunRoot>(base::Status(codes::kInternalError, "gone"));
  EXPECT_FALSE(fs::exists(instance));
  EXPECT_TRUE(fs::exists(second->dir()));
}

TEST(ScriptRunRootTest, RootThatSomeoneElseCouldPrepareIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    std::string reason;
  };
  TempDir dir;
  const Case cases[] = {
      {"a link to a directory", [&dir](const fs::path& root) { fs::create_symlink(dir.path(), root); },
       "is a symbolic link"},
      {"a file", [](const fs::path& root) { testing::WriteFile(root, ""); }, "is not a directory"},
      {"owned by another user",
       [](const fs::path& root) {
         fs::create_directory(root);
         (void)::chown(root.c_str(), 65534, 65534);
       },
       "is owned by another user"},
      {"writable by its group",
       [](const fs::path& root) {
         fs::create_directory(root);
         ::chmod(root.c_str(), 0770);
       },
       "is writable by group or others"},
  };
  // Each case gets its own name, root0 to root3, so what one case arranged cannot change the
  // outcome of the next.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir / ("root" + std::to_string(n++));
    c.arrange(root);
    base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(root);
    EXPECT_EQ(opened.status().code(), codes::kIoError);
    // The expected message is the prefix, the root path and the case's reason, for example "script
    // runs root: <dir>/root1 is not a directory".
    EXPECT_EQ(opened.status().message(), "script runs root: " + root.string() + " " + c.reason);
  }
}

TEST(ScriptRunRootTest, WhatAGoneDaemonLeftIsEndedBeforeTheNextOneWorks) {
  TempDir dir;
  const fs::path root = dir / "runs";
  fs::create_directories(root);
  ::chmod(root.c_str(), 0700);
  // A gone daemon's instance: nobody holds its lock.
  const fs::path gone = root / "daemon-1-0000000000000000";
  fs::create_directories(gone / "run_a");
  testing::WriteFile(gone / "lock", "");
  // A live daemon's instance: its lock is held.
  const fs::path live = root / "daemon-2-0000000000000000";
  fs::create_directories(live / "run_b");
  testing::WriteFile(live / "lock", "");
  base::UniqueFd held(::open((live / "lock").c_str(), O_RDWR | O_CLOEXEC));
  // flock locks belong to an open file description, so Open's own attempt on a separate open of
  // this file fails even though it comes from the same process.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  const pid_t leftover = StartSleeper(gone / "run_a");
  const pid_t running = StartSleeper(live / "run_b");
  // Its directory lies outside the root and is never created; sleep does not need it, since only
  // the variable's value matters.
  const pid_t stranger = StartSleeper(dir / "elsewhere/run_c");

  base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(root);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // Only the process under the gone instance counts: the live instance and the outside path are
  // skipped.
  EXPECT_EQ(opened->ended_leftovers(), 1);
  EXPECT_EQ(EndingSignal(leftover, /*wait=*/true), SIGKILL);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_EQ(EndingSignal(running, /*wait=*/false), 0);
  EXPECT_EQ(EndingSignal(stranger, /*wait=*/false), 0);
  EXPECT_TRUE(fs::exists(live / "run_b"));

  // The survivors would otherwise sleep on for 30 seconds after the test ends.
  for (pid_t pid : {running, stranger}) {
    ::kill(pid, SIGKILL);
    EndingSignal(pid, /*wait=*/true);
  }
}

// The entries of `dir`, by name.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The directory retired run directories of `instance` wait in.
fs::path RetiredHolder(const fs::path& instance) {
  // For example, instance "daemon-7-ab" gives "retired-7-ab" in the same root: the "daemon-"
  // prefix is cut off and "retired-" put in its place.
  return instance.parent_path() / ("retired-" + instance.filename().string().substr(std::string("daemon-").size()));
}

TEST(ScriptRunRootTest, FinishedRunDirectoryLeavesAtOnceAndIsRemovedLaterOrWithItsOwner) {
  TempDir dir;
  base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(dir / "runs");
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  const fs::path instance = opened->dir();
  const fs::path holder = RetiredHolder(instance);
  EXPECT_EQ(ModeOf(holder), 0700u);

  const fs::path run = instance / "run_a";
  fs::create_directories(run / "left_by_script");
  testing::WriteFile(run / "desired.json", "{}");
  RetireRunDirectory(run);
  EXPECT_FALSE(fs::exists(run));
  // Only the lock file remains, so the run directory was moved out of the instance rather than
  // copied.
  EXPECT_EQ(Entries(instance), std::vector<std::string>{"lock"});
  EXPECT_EQ(Entries(holder), std::vector<std::string>{"run_a"});
  RemoveRetiredRunDirectories();
  EXPECT_TRUE(Entries(holder).empty());

  fs::create_directories(instance / "run_b");
  RetireRunDirectory(instance / "run_b");
  // run_b is still waiting in the holder when the root is destroyed; the holder has to go anyway,
  // with its contents.
  opened = base::Result<ScriptRunRoot>(base::Status(codes::kInternalError, "gone"));
  EXPECT_FALSE(fs::exists(holder));
  EXPECT_FALSE(fs::exists(instance));

  // With no root open a run directory is removed on the spot.
  const fs::path stray = dir / "runs/run_c";
  fs::create_directories(stray);
  RetireRunDirectory(stray);
  EXPECT_FALSE(fs::exists(stray));
}

// The directory the next run's directory is prepared in.
fs::path SpareHolder(const fs::path& instance) {
  return instance.parent_path() / ("spare-" + instance.filename().string().substr(std::string("daemon-").size()));
}

// A run directory made while the previous script ran is a fresh one, taken
// once, under the name the run draws; it goes with its owner.
TEST(ScriptRunRootTest, NextRunDirectoryIsMadeAheadAndTakenOnce) {
  TempDir dir;
  // Held in an optional so that the root can be destroyed at a chosen point; emplace relies on the
  // move constructor.
  std::optional<ScriptRunRoot> root;
  {
    base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(dir / "runs");
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    root.emplace(std::move(opened).value());
  }
  const fs::path instance = root->dir();
  const fs::path spare = SpareHolder(instance);
  EXPECT_EQ(ModeOf(spare), 0700u);
  // Nothing has been prepared yet, so the caller would have to make the directory itself.
  EXPECT_EQ(TakePreparedRunDirectory(instance / "run_a"), PreparedRunDirectory::kNone);

  PrepareNextRunDirectory();
  PrepareNextRunDirectory();  // one is ready already
  EXPECT_EQ(Entries(spare), std::vector<std::string>{"next"});
  fs::create_directories(instance / "run_a");
  // run_a is already in use, so the prepared directory stays in the holder and run_b takes it on
  // the next call.
  EXPECT_EQ(TakePreparedRunDirectory(instance / "run_a"), PreparedRunDirectory::kNameTaken);
  EXPECT_EQ(TakePreparedRunDirectory(instance / "run_b"), PreparedRunDirectory::kTaken);
  EXPECT_EQ(ModeOf(instance / "run_b"), 0700u);
  EXPECT_TRUE(Entries(instance / "run_b").empty());
  EXPECT_TRUE(Entries(spare).empty());
  // A take empties the holder; until the next PrepareNextRunDirectory every take reports kNone.
  EXPECT_EQ(TakePreparedRunDirectory(instance / "run_c"), PreparedRunDirectory::kNone);

  // What a take that failed left in the holder is not handed out again:
  // the next run's directory is made afresh.
  PrepareNextRunDirectory();
  // A 300-character name is longer than the usual 255-byte limit for a file name, so the move
  // fails.
  EXPECT_EQ(TakePreparedRunDirectory(instance / std::string(300, 'x')), PreparedRunDirectory::kNone);
  testing::WriteFile(spare / "next/stale", "x");
  PrepareNextRunDirectory();
  EXPECT_EQ(TakePreparedRunDirectory(instance / "run_d"), PreparedRunDirectory::kTaken);
  // The directory is empty, so the stale file written into the holder was not handed out with it.
  EXPECT_TRUE(Entries(instance / "run_d").empty());

  root.reset();
  EXPECT_FALSE(fs::exists(spare));
}

// The files a run names are removed without a listing; whatever else its
// script left, or a named file that is missing or is a directory, must not
// keep the directory from going.
TEST(ScriptRunRootTest, RetiredRunDirectoryGoesWhateverItHolds) {
  struct Case {
    const char* name;
    std::vector<std::string> files;    // written as files
    std::vector<std::string> dirs;     // made as directories, each with a file
    std::vector<std::string> named;    // what the run names
  };
  // Columns: files written, directories made (each with a file inside), names passed to
  // RetireRunDirectory. Each case runs twice, with and without a root open.
  const std::vector<Case> cases = {
      {"only the named files", {"desired.json", "backup.json"}, {}, {"desired.json", "backup.json"}},
      {"a named file missing", {"desired.json"}, {}, {"desired.json", "backup.json"}},
      {"a file of the script's own", {"desired.json", "notes.txt"}, {}, {"desired.json"}},
      {"a named file is a directory", {"desired.json"}, {"backup.json"}, {"desired.json", "backup.json"}},
      {"nothing named", {"desired.json"}, {"left_by_script"}, {}},
  };
  for (const bool with_root : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (with_root ? " (retired)" : " (no root open)"));
      // A fresh TempDir for every case, so no holder carries entries over from an earlier case.
      TempDir dir;
      std::optional<ScriptRunRoot> root;
      fs::path parent = dir / "plain";
      if (with_root) {
        base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(dir / "runs");
        ASSERT_TRUE(opened.ok()) << opened.status().message();
        root.emplace(std::move(opened).value());
        parent = root->dir();
      }
      const fs::path run = parent / "run_x";
      fs::create_directories(run);
      for (const std::string& file : c.files) testing::WriteFile(run / file, "{}");
      for (const std::string& sub : c.dirs) testing::WriteFile(run / sub / "inner", "x");
      RetireRunDirectory(run, c.named);
      EXPECT_FALSE(fs::exists(run));
      RemoveRetiredRunDirectories();
      if (with_root) {
        // An empty holder shows the removal got through everything, named or not.
        EXPECT_TRUE(Entries(RetiredHolder(root->dir())).empty());
      }
    }
  }
}

// A named file is only ever looked for inside the run directory.
TEST(ScriptRunRootTest, RetiredRunDirectoryNamesReachNothingOutsideIt) {
  TempDir dir;
  const fs::path run = dir / "plain/run_x";
  fs::create_directories(run / "sub");
  testing::WriteFile(run / "sub/inner", "x");
  testing::WriteFile(dir / "plain/keep.txt", "x");
  // Names that escape the run directory, point at it or its parent, reach into a subdirectory, or
  // are empty; keep.txt sits beside the run and must survive.
  RetireRunDirectory(run, {"../keep.txt", "..", ".", "sub/inner", ""});
  EXPECT_FALSE(fs::exists(run));
  EXPECT_TRUE(fs::exists(dir / "plain/keep.txt"));
}

TEST(ScriptRunRootTest, GoneDaemonsRunDirectoriesAreRemovedAtTheNextStart) {
  TempDir dir;
  const fs::path root = dir / "runs";
  // Holders are matched to instances by the part after the prefix: suffix 1 has no live instance,
  // while suffix 2 matches the locked daemon-2 instance.
  fs::create_directories(root / "retired-1-0000000000000000/run_a");
  const fs::path live = root / "daemon-2-0000000000000000";
  fs::create_directories(live);
  testing::WriteFile(live / "lock", "");
  base::UniqueFd held(::open((live / "lock").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  fs::create_directories(root / "retired-2-0000000000000000/run_b");
  fs::create_directories(root / "spare-1-0000000000000000/next");
  fs::create_directories(root / "spare-2-0000000000000000/next");
  ::chmod(root.c_str(), 0700);

  base::Result<ScriptRunRoot> opened = ScriptRunRoot::Open(root);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  EXPECT_FALSE(fs::exists(root / "retired-1-0000000000000000"));
  EXPECT_TRUE(fs::exists(root / "retired-2-0000000000000000/run_b"));
  EXPECT_FALSE(fs::exists(root / "spare-1-0000000000000000"));
  EXPECT_TRUE(fs::exists(root / "spare-2-0000000000000000/next"));
}

TEST(ScriptRunRootTest, StopSignalEndsTrackedGroupsAndStillEndsTheDaemon) {
  TempDir dir;
  // The pipe holds the parent back until the script is tracked; a SIGTERM sent any earlier could
  // find no group to end.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    ::close(ready[0]);
    InstallScriptGroupStopHandler();
    const pid_t script = StartSleeper(dir / "runs/run_x", /*own_group=*/true);
    TrackScriptGroup(script);
    (void)::write(ready[1], &script, sizeof script);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  pid_t script = -1;
  ASSERT_EQ(::read(ready[0], &script, sizeof script), static_cast<ssize_t>(sizeof script));
  ::close(ready[0]);
  // The script is the forked daemon's child: watched through a descriptor.
  base::UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, script, 0)));
  ASSERT_TRUE(watch.valid());

  ASSERT_EQ(::kill(daemon, SIGTERM), 0);
  // SIGTERM being the cause of death shows the handler let the signal go on to end the process
  // after killing the groups.
  EXPECT_EQ(EndingSignal(daemon, /*wait=*/true), SIGTERM);
  pollfd gone{watch.get(), POLLIN, 0};
  // A pidfd becomes readable once its process has ended; 5 seconds is the limit on how long the
  // test waits for that.
  EXPECT_EQ(::poll(&gone, 1, 5000), 1) << "the script outlived the daemon";
}

}  // namespace
}  // namespace vorn_policy::policy
