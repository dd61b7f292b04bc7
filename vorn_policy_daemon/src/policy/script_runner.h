#pragma once

// Running one policy script: the only place the daemon starts a process.
// It owns the script protocol (the run directory with desired.json and
// backup.json, the VORN_* environment, captured output and the optional
// output file), the child's set-up between clone and exec, and the bounds of
// a run (deadline, kill grace, drain, capture limits). Whether a script may
// run at all is judged by resources/script_safety.h; where run directories
// live, by script_run_root.h.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vorn_policy::policy {

// How long one script may run before its process group is ended.
inline constexpr std::chrono::milliseconds kScriptRunTimeout{600'000};
// Time between SIGTERM and SIGKILL once the deadline has passed.
inline constexpr std::chrono::milliseconds kScriptKillGrace{5'000};
// How long the pipes are still read after the script has been reaped, for
// background processes it left holding them.
inline constexpr std::chrono::milliseconds kScriptDrainTimeout{5'000};

inline constexpr std::uint64_t kDefaultMaxCaptureBytes = 65536;
inline constexpr std::uint64_t kDefaultMaxOutputBytes = 4194304;

struct ScriptRunOptions {
  // The resource tree the script belongs to: a script is run only when it
  // is safe to run as root inside it (resources/script_safety.h). Every
  // caller sets it to its catalog's root.
  std::filesystem::path resources_root;
  // The script the caller judged itself (CheckScriptMayRun against
  // resources_root) on its way to this run, so that one run costs one
  // judgment; any other script is judged here.
  std::optional<std::filesystem::path> judged_script;
  // Written to backup.json and named by VORN_BACKUP_JSON_PATH.
  std::optional<std::string> backup_json;
  // Environment variable that tells the script where to write its output
  // file; the file is read only after an exit status of 0.
  std::optional<std::string> output_env_var;
  std::string output_file_name = "output.json";
  std::uint64_t max_capture_bytes = kDefaultMaxCaptureBytes;
  std::uint64_t max_output_bytes = kDefaultMaxOutputBytes;
  // Bounds of one run. Callers keep the defaults; tests shorten them.
  std::chrono::milliseconds timeout = kScriptRunTimeout;
  std::chrono::milliseconds kill_grace = kScriptKillGrace;
  std::chrono::milliseconds drain_timeout = kScriptDrainTimeout;
};

struct ScriptRunResult {
  std::int32_t exit_code = 0;
  std::string stdout_text;
  bool stdout_truncated = false;
  std::string stderr_text;
  bool stderr_truncated = false;
  std::optional<std::string> output_json;
  std::optional<std::string> output_json_error;
  // The deadline passed and the script's process group was ended; exit_code
  // is then 128 + the ending signal.
  bool timed_out = false;
};

// Runs one policy script for one action under the script protocol: a fresh
// run directory with desired.json (and backup.json), the VORN_* environment,
// captured stdout/stderr and the optional output file. A script that fails is
// still an ok result; not ok means the script could not be run or followed,
// or was refused (SCRIPT_REFUSED, see CheckScriptMayRun).
//
// The script never outlives the run: it dies with the daemon (a
// parent-death signal), and whatever is left of its process group when it
// ends is killed. Long-lived services are started through systemd, never
// left behind by a script. Never throws. The caller holds the policy runtime
// mutex.
base::Result<ScriptRunResult> RunPolicyScript(std::string_view policy_id, std::string_view action,
                                              const std::filesystem::path& working_dir,
                                              const std::filesystem::path& script_path,
                                              std::string_view desired_json, const ScriptRunOptions& options);

// "exit=… stdout_len=… stderr_len=… stdout_truncated=… stderr_truncated=…",
// followed by " timed_out=true" for a run that hit its deadline.
std::string FormatScriptSummary(const ScriptRunResult& result);

// SCRIPT_REFUSED "script refused: <reason>" unless `script` may be run as
// root inside `resources_root`.
base::Status CheckScriptMayRun(const std::filesystem::path& resources_root, const std::filesystem::path& script);

// A new, empty, private run directory in this process's script runs
// directory (CurrentScriptRunsDir); IO_ERROR when there is none.
base::Result<std::filesystem::path> CreateRunDirectory();

// Creates or truncates `path` and writes all of `bytes`.
base::Status WriteFileBytes(const std::filesystem::path& path, std::string_view bytes);

// Adds O_NONBLOCK to the descriptor's status flags.
base::Status SetNonBlocking(int fd);

// Reads what is available now into `text`, keeping at most `limit` bytes and
// dropping the rest (so the writer never blocks on a full pipe).
void DrainPipe(int fd, std::string& text, bool& truncated, std::uint64_t limit, bool& at_end);

// The whole regular file at `path` (never a link, FIFO or device), refused
// when larger than `limit`.
base::Result<std::string> ReadFileLimited(const std::filesystem::path& path, std::uint64_t limit);

// Kills (SIGKILL) the process group a script leads, whatever it left there,
// and stops tracking it for the stop signal. `pid` > 0 only.
void EndScriptGroup(pid_t pid);

// The parent's hold on a forked child: while armed, leaving the scope kills
// the child and its process group with SIGKILL and reaps it. Only a real child id (> 0) is ever
// signalled: kill(0) or kill(-1) would hit the daemon's own group or every
// process it may signal.
class ChildProcessGuard {
 public:
  ChildProcessGuard() = default;
  ~ChildProcessGuard();
  ChildProcessGuard(const ChildProcessGuard&) = delete;
  ChildProcessGuard& operator=(const ChildProcessGuard&) = delete;

  void Arm(pid_t pid) {
    pid_ = pid;
    armed_ = true;
  }
  void Disarm() { armed_ = false; }
  bool armed() const { return armed_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool armed_ = false;
};

}  // namespace vorn_policy::policy
