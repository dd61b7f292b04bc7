#pragma once

// Where a daemon keeps the run directories of its scripts, and how it makes
// sure that no script outlives the daemon that started it.
//
// The runs root is a directory of the daemon's own (root-owned, 0700, never
// a link), under /run/vorn-policy-core unless a test says otherwise; a shared
// temporary directory is never used, since anybody could prepare a name
// there first. Each daemon process works in an instance directory of its
// own inside it, which it holds locked for as long as it lives. A directory
// whose lock is free belongs to a daemon that is gone: whatever its scripts
// left running (every process whose VORN_RUN_DIR lies inside it) is ended
// before the new daemon serves, and the directory is removed.
//
// A finished run directory is moved aside at once, into a directory the
// daemon keeps next to its instance, and removed while the next script runs:
// on a file system that discards freed blocks on the spot, removing a
// directory can cost more than starting a script. For the same reason the
// next run's directory is made while a script runs, in another directory
// kept next to the instance, and moved into the instance under its fresh
// name when that run starts: every run still gets a directory nobody has
// used before.
//
// While a daemon runs, the process group of each script it has started is
// tracked; a daemon told to stop (SIGTERM, SIGINT) ends those groups before it
// dies of the signal. A daemon killed outright takes the script itself along
// (its parent-death signal); what the script left in its group is ended by
// the next daemon's start, as above.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/status.h"

namespace vorn_policy::policy {

// The default runs root of the daemon.
inline constexpr char kDefaultScriptRunsRoot[] = "/run/vorn-policy-core/runs";

class ScriptRunRoot {
 public:
  ScriptRunRoot() = default;
  ~ScriptRunRoot();
  ScriptRunRoot(ScriptRunRoot&& other) noexcept;
  ScriptRunRoot& operator=(ScriptRunRoot&& other) noexcept;
  ScriptRunRoot(const ScriptRunRoot&) = delete;
  ScriptRunRoot& operator=(const ScriptRunRoot&) = delete;

  // Prepares `root` (created 0700 when missing; refused when it is a link,
  // not a directory, owned by another user or writable by group or others),
  // ends what daemons that are gone left running, and makes and locks this
  // daemon's instance directory. Failure: IO_ERROR "script runs root: ...".
  static base::Result<ScriptRunRoot> Open(const std::filesystem::path& root);

  // The instance directory run directories are made in; removed when the
  // object goes away.
  const std::filesystem::path& dir() const { return dir_; }
  // How many leftover script processes Open ended.
  int ended_leftovers() const { return ended_leftovers_; }

 private:
  std::filesystem::path dir_;
  // Where finished run directories wait for removal; empty when it could
  // not be made (they are then removed at once).
  std::filesystem::path retired_;
  // Where the next run's directory waits; empty when it could not be made
  // (each run then makes its own).
  std::filesystem::path spare_;
  base::UniqueFd lock_;
  int ended_leftovers_ = 0;
};

// The instance directory of the ScriptRunRoot opened last in this process
// and not yet gone; empty when there is none. The script runner makes its
// run directories there and runs nothing without one.
std::filesystem::path CurrentScriptRunsDir();

// Moves a finished run directory of the current instance out of its way
// (its paths stop resolving at once) for RemoveRetiredRunDirectories to
// remove; removes it on the spot when it cannot be moved. `files` names
// what the run may have left in it; whatever else is found there is removed
// too, only more slowly.
void RetireRunDirectory(const std::filesystem::path& run_dir, std::vector<std::string> files = {});

// Removes the run directories retired so far. Called while a script runs,
// when the caller would only be waiting.
void RemoveRetiredRunDirectories();

enum class PreparedRunDirectory {
  kTaken,      // the prepared directory is now `run_dir`
  kNameTaken,  // something is at `run_dir` already; it stays prepared
  kNone,       // none is prepared (the caller makes `run_dir` itself)
};

// Moves the directory prepared for the next run of the instance that
// `run_dir` names to `run_dir`, a fresh name in that instance.
PreparedRunDirectory TakePreparedRunDirectory(const std::filesystem::path& run_dir);

// Makes the next run's directory for the current instance, unless one is
// ready. Called while a script runs, when the caller would only be waiting.
void PrepareNextRunDirectory();

// Ends (SIGKILL) every process whose VORN_RUN_DIR lies inside `dir` and
// waits, boundedly, until they are gone. Returns how many were ended.
int EndScriptProcessesUnder(const std::filesystem::path& dir);

// The process groups of running scripts, for the stop signal handler. Both
// calls are async-signal-safe and lock-free; a group is tracked from its
// start until it has been ended and reaped.
void TrackScriptGroup(pid_t group);
void UntrackScriptGroup(pid_t group);

// Installs the handler that, on SIGTERM or SIGINT, kills every tracked group
// and then lets the signal end the daemon as it would have without it.
void InstallScriptGroupStopHandler();

}  // namespace vorn_policy::policy
