#include "policy/script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <cstdint>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "policy/script_run_root.h"
#include "resources/script_safety.h"

extern char** environ;

namespace vorn_policy::policy {

namespace fs = std::filesystem;
using base::ErrnoText;
using base::OkStatus;
using base::Result;
using base::Status;
using base::UniqueFd;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kMaxRunDirAttempts = 50;
constexpr char kDesiredFile[] = "desired.json";
constexpr char kBackupFile[] = "backup.json";
constexpr std::size_t kReadChunk = 4096;
// Without a pidfd the loop falls back to looking for the child's end this often.
constexpr std::chrono::milliseconds kFallbackPollPeriod{50};
constexpr std::size_t kChildStackSize = 64 * 1024;

// Every variable of the script protocol. A run sets some of them; the others
// are removed from the copy of the daemon's environment so that a value the
// daemon itself was started with never reaches a script as if it were meant.
constexpr std::string_view kProtocolVars[] = {
    "VORN_RUN_DIR",          "VORN_DESIRED_JSON_PATH", "VORN_POLICY_ID",      "VORN_ACTION",
    "VORN_BACKUP_JSON_PATH", "VORN_BACKUP_OUT_PATH",   "VORN_QUERY_OUT_PATH",
};

// strerror is not async-signal-safe, so the texts the child may need are
// built once in the parent.
constexpr int kErrnoTextCount = 256;
const std::vector<std::string>& ErrnoTexts() {
  static const std::vector<std::string>* texts = [] {
    auto* v = new std::vector<std::string>();
    v->reserve(kErrnoTextCount);
    for (int e = 0; e < kErrnoTextCount; ++e) v->push_back(ErrnoText(e));
    return v;
  }();
  return *texts;
}

// Everything the child needs, prepared before the clone so that the child only
// makes async-signal-safe calls.
struct ChildPlan {
  int out_write = -1;
  int err_write = -1;
  const char* work_dir = nullptr;
  const char* exec_path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::string_view chdir_prefix;     // "chdir(<dir>) failed: "
  std::string_view exec_prefix;      // "execv(<path>) failed: "
  std::string_view setenv_failure;   // whole line, empty when the environment is valid
  char* line_buf = nullptr;          // scratch for one failure line
  std::size_t line_cap = 0;
  const std::vector<std::string>* errno_texts = nullptr;
  int fd_limit = 0;  // for closing descriptors when close_range is missing
  pid_t parent = 0;  // the daemon; the child must not outlive it
  // Signals whose disposition the child sets back to the default: bit n-1
  // stands for signal n.
  std::uint64_t reset_signals = 0;
};

// The child runs on a borrowed stack in the parent's address space; the
// sanitizers' bookkeeping would write into the parent's state from there.
#define VORN_CHILD_CODE __attribute__((no_sanitize("address", "undefined")))

VORN_CHILD_CODE void ChildWrite(int fd, const char* data, std::size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    len -= static_cast<std::size_t>(n);
  }
}

[[noreturn]] VORN_CHILD_CODE void ChildFail(const ChildPlan& p, std::string_view prefix, int err) {
  // Assembled into one buffer so the line reaches the reader in one write.
  std::size_t pos = 0;
  auto put = [&](const char* s, std::size_t n) {
    n = std::min(n, p.line_cap - pos);
    std::memcpy(p.line_buf + pos, s, n);
    pos += n;
  };
  put(prefix.data(), prefix.size());
  if (err >= 0 && err < static_cast<int>(p.errno_texts->size())) {
    const std::string& t = (*p.errno_texts)[static_cast<std::size_t>(err)];
    put(t.data(), t.size());
  } else {
    constexpr char kUnknown[] = "Unknown error ";
    put(kUnknown, sizeof kUnknown - 1);
    char digits[16];
    int n = 0;
    unsigned v = static_cast<unsigned>(err < 0 ? -err : err);
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0 && n < 15);
    if (err < 0) put("-", 1);
    while (n > 0) put(&digits[--n], 1);
  }
  put("\n", 1);
  ChildWrite(2, p.line_buf, pos);
  ::_exit(127);
}

[[noreturn]] VORN_CHILD_CODE void ChildMain(const ChildPlan& p) {
  if (::dup2(p.out_write, 1) < 0) ChildFail(p, "dup2(stdout) failed: ", errno);
  if (::dup2(p.err_write, 2) < 0) ChildFail(p, "dup2(stderr) failed: ", errno);
  // Every other descriptor (the four pipe ends included, all above 2) is
  // closed: descriptors another daemon thread opened without O_CLOEXEC must
  // not reach scripts.
  if (::close_range(3, ~0U, 0) != 0) {
    for (int fd = 3; fd < p.fd_limit; ++fd) ::close(fd);
  }
  ::setpgid(0, 0);
  // The script dies with the daemon, however the daemon ends; a daemon that
  // is gone already (killed before this line) gets no script either.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != p.parent) ::_exit(127);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG && sig <= 64; ++sig) {
    if ((p.reset_signals >> (sig - 1) & 1) == 0 || sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved signals
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (::chdir(p.work_dir) != 0) ChildFail(p, p.chdir_prefix, errno);
  if (!p.setenv_failure.empty()) {
    ChildWrite(2, p.setenv_failure.data(), p.setenv_failure.size());
    ::_exit(127);
  }
  ::execve(p.exec_path, p.argv, p.envp);
  ChildFail(p, p.exec_prefix, errno);
}

VORN_CHILD_CODE int ChildEntry(void* arg) { ChildMain(*static_cast<const ChildPlan*>(arg)); }

// The environment the script gets: the daemon's own, with the run's protocol
// variables replaced where they already stand and appended in protocol order
// otherwise (what setenv with overwrite does), and stale protocol variables
// that this run does not set removed.
std::vector<std::string> BuildEnvironment(const std::vector<std::pair<std::string, std::string>>& vars) {
  constexpr std::string_view kProtocolPrefix = "VORN_";
  // Every protocol variable has the prefix; when the run sets none without
  // it, an entry without it is kept as it is, unlooked-at.
  const bool all_prefixed = std::all_of(vars.begin(), vars.end(), [&](const auto& var) {
    return std::string_view(var.first).substr(0, kProtocolPrefix.size()) == kProtocolPrefix;
  });
  std::size_t count = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  std::vector<std::string> env;
  env.reserve(count + vars.size());
  std::vector<bool> placed(vars.size(), false);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (all_prefixed && entry.substr(0, kProtocolPrefix.size()) != kProtocolPrefix) {
      env.emplace_back(entry);
      continue;
    }
    std::size_t eq = entry.find('=');
    std::string_view name = entry.substr(0, eq);
    bool handled = false;
    for (std::size_t i = 0; i < vars.size(); ++i) {
      if (vars[i].first == name) {
        if (!placed[i]) {
          env.push_back(vars[i].first + "=" + vars[i].second);
          placed[i] = true;
        }
        handled = true;  // a later duplicate is dropped
        break;
      }
    }
    if (handled) continue;
    if (std::find(std::begin(kProtocolVars), std::end(kProtocolVars), name) != std::end(kProtocolVars)) continue;
    env.emplace_back(entry);
  }
  for (std::size_t i = 0; i < vars.size(); ++i) {
    if (!placed[i]) env.push_back(vars[i].first + "=" + vars[i].second);
  }
  return env;
}

// Sets `name` like setenv with overwrite: a name set twice keeps its first
// position and takes the last value.
void SetVar(std::vector<std::pair<std::string, std::string>>& vars, std::string name, std::string value) {
  for (auto& [n, v] : vars) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  vars.emplace_back(std::move(name), std::move(value));
}

// Pipe ends must not be 0, 1 or 2 (possible when the daemon runs with those
// closed): dup2 onto the same number would keep close-on-exec set.
Status MovePipeAboveStdio(int& fd) {
  if (fd > 2) return OkStatus();
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Status(codes::kPipeFailed, ErrnoText(errno));
  ::close(fd);
  fd = moved;
  return OkStatus();
}

Status MakePipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Status(codes::kPipeFailed, ErrnoText(errno));
  read_end.Reset(fds[0]);
  write_end.Reset(fds[1]);
  for (UniqueFd* end : {&read_end, &write_end}) {
    int fd = end->Release();
    Status s = MovePipeAboveStdio(fd);
    end->Reset(fd);
    if (!s.ok()) return s;
  }
  return OkStatus();
}

// A read end fresh from pipe2 has no status flag but its access mode, which
// F_SETFL leaves alone: no need to read the flags first.
Status SetFreshPipeNonBlocking(int fd) {
  if (::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return Status(codes::kFcntlFailed, ErrnoText(errno));
  return OkStatus();
}

// Takes the run directory away when the call leaves, whichever way, naming
// the files the run put there or told its script to write.
class RunDirCleanup {
 public:
  RunDirCleanup(fs::path dir, const ScriptRunOptions& options) : dir_(std::move(dir)) {
    files_.emplace_back(kDesiredFile);
    if (options.backup_json) files_.emplace_back(kBackupFile);
    if (options.output_env_var) files_.push_back(options.output_file_name);
  }
  ~RunDirCleanup() { RetireRunDirectory(dir_, std::move(files_)); }
  RunDirCleanup(const RunDirCleanup&) = delete;
  RunDirCleanup& operator=(const RunDirCleanup&) = delete;

 private:
  fs::path dir_;
  std::vector<std::string> files_;
};

// Blocks every signal, the C library's internal ones included, for the time
// of the clone: no handler of the daemon may run in the child, which shares
// the daemon's memory until its dispositions are reset.
class SignalBlock {
 public:
  SignalBlock() {
    const std::uint64_t all = ~std::uint64_t{0};
    active_ = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old_, sizeof old_) == 0;
  }
  ~SignalBlock() {
    if (active_) ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old_, nullptr, sizeof old_);
  }
  SignalBlock(const SignalBlock&) = delete;
  SignalBlock& operator=(const SignalBlock&) = delete;

 private:
  std::uint64_t old_ = 0;  // the kernel's signal set on x86-64 and arm64
  bool active_ = false;
};

int PollTimeoutMs(SteadyClock::time_point now, std::optional<SteadyClock::time_point> wake_at) {
  if (!wake_at) return -1;
  if (*wake_at <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wake_at - now).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

void SignalGroup(pid_t pid, int sig) {
  if (pid <= 0) return;
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

}  // namespace

void EndScriptGroup(pid_t pid) {
  SignalGroup(pid, SIGKILL);
  UntrackScriptGroup(pid);
}

namespace {

// What a run prepares before the clone: the run directory's input files,
// the command, its working directory and environment, and the texts the
// child writes when it cannot start.
struct PreparedRun {
  std::optional<fs::path> output_path;
  std::string exec_path;
  std::string work_dir;
  std::vector<std::string> environment;  // "NAME=value"
  std::string chdir_prefix;              // "chdir(<dir>) failed: "
  std::string exec_prefix;               // "execv(<path>) failed: "
  std::string setenv_failure;            // whole line; empty when the environment is valid
};

// desired.json always, backup.json when the run restores one.
Status WriteRunFiles(const fs::path& run_dir, std::string_view desired_json, const ScriptRunOptions& options) {
  VORN_RETURN_IF_ERROR(WriteFileBytes(run_dir / kDesiredFile, desired_json));
  if (options.backup_json) VORN_RETURN_IF_ERROR(WriteFileBytes(run_dir / kBackupFile, *options.backup_json));
  return base::OkStatus();
}

// The protocol variables in protocol order, then the whole environment.
void PrepareEnvironment(const fs::path& run_dir, std::string_view policy_id, std::string_view action,
                        const ScriptRunOptions& options, PreparedRun& run) {
  std::vector<std::pair<std::string, std::string>> vars;
  SetVar(vars, "VORN_RUN_DIR", run_dir.string());
  SetVar(vars, "VORN_DESIRED_JSON_PATH", (run_dir / kDesiredFile).string());
  SetVar(vars, "VORN_POLICY_ID", std::string(policy_id));
  SetVar(vars, "VORN_ACTION", std::string(action));
  if (options.backup_json) SetVar(vars, "VORN_BACKUP_JSON_PATH", (run_dir / kBackupFile).string());
  if (options.output_env_var) {
    run.output_path = run_dir / options.output_file_name;
    const std::string& name = *options.output_env_var;
    // setenv refuses these names; the script is then not started.
    if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) {
      run.setenv_failure = "setenv(" + name + ") failed\n";
    } else {
      SetVar(vars, name, run.output_path->string());
    }
  }
  run.environment = BuildEnvironment(vars);
}

PreparedRun PrepareRun(const fs::path& run_dir, std::string_view policy_id, std::string_view action,
                       const fs::path& working_dir, const fs::path& script_path, const ScriptRunOptions& options) {
  PreparedRun run;
  PrepareEnvironment(run_dir, policy_id, action, options, run);
  // Absolute forms, so that nothing depends on the order of chdir and exec.
  std::error_code ec;
  const fs::path absolute_dir = fs::absolute(working_dir, ec);
  run.work_dir = (ec ? working_dir : absolute_dir).string();
  const fs::path absolute_script = fs::absolute(script_path, ec);
  run.exec_path = (ec ? script_path : absolute_script).string();
  run.chdir_prefix = "chdir(" + run.work_dir + ") failed: ";
  run.exec_prefix = "execv(" + run.exec_path + ") failed: ";
  return run;
}

// A started script: the child (killed and reaped if the run is left early),
// the read ends of its output pipes and, when the kernel gives one, a pidfd
// that wakes the supervisor the moment the child ends.
struct RunningScript {
  pid_t pid = -1;
  ChildProcessGuard guard;
  UniqueFd out_read;
  UniqueFd err_read;
  UniqueFd pidfd;
};

// The child's argument and environment arrays and its scratch for a failure
// line; they point into a PreparedRun and must outlive the child's exec.
struct ChildArrays {
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<char> line_buf;
};

// The signals the child must set back to their default before it
// unblocks them: those the daemon catches (a handler of the daemon must
// never run in the child, which shares its memory) and those it ignores
// (an exec keeps ignored signals ignored). Most are neither, and one
// sigaction per signal would cost the child more than the rest of its
// set-up, so they are read from the kernel's account of this process once
// per run, while no other thread changes them (the daemon installs its
// handlers before it serves). Where that account cannot be read, every
// signal is reset.
std::uint64_t SignalsToReset() {
  constexpr std::uint64_t kAll = ~std::uint64_t{0};
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return kAll;
  // The kernel hands over the whole text in one read; a second read only
  // hears of its end. SigCgt is read last, so a whole SigCgt line is enough.
  char text[8192];
  std::size_t size = 0;
  while (size < sizeof text) {
    const ssize_t n = ::read(fd.get(), text + size, sizeof text - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
    const std::string_view read_so_far(text, size);
    const std::size_t caught = read_so_far.find("\nSigCgt:\t");
    if (caught != std::string_view::npos && read_so_far.find('\n', caught + 1) != std::string_view::npos) break;
  }
  const std::string_view status(text, size);
  std::uint64_t signals = 0;
  for (std::string_view field : {std::string_view("\nSigIgn:\t"), std::string_view("\nSigCgt:\t")}) {
    const std::size_t at = status.find(field);
    if (at == std::string_view::npos) return kAll;
    const char* first = status.data() + at + field.size();
    std::uint64_t mask = 0;
    const auto [end, error] = std::from_chars(first, status.data() + status.size(), mask, 16);
    if (error != std::errc() || end == first) return kAll;
    signals |= mask;
  }
  return signals;
}

// Only a kernel without close_range needs it; read once, not per run.
int FallbackFdLimit() {
  static const int limit = [] {
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    return open_max > 0 && open_max < INT_MAX ? static_cast<int>(open_max) : 1024;
  }();
  return limit;
}

ChildPlan PlanChild(PreparedRun& run, ChildArrays& arrays, int out_write, int err_write) {
  arrays.argv = {run.exec_path.data(), nullptr};
  arrays.envp.reserve(run.environment.size() + 1);
  for (std::string& entry : run.environment) arrays.envp.push_back(entry.data());
  arrays.envp.push_back(nullptr);
  arrays.line_buf.resize(std::max(run.chdir_prefix.size(), run.exec_prefix.size()) + 128);

  ChildPlan plan;
  plan.out_write = out_write;
  plan.err_write = err_write;
  plan.work_dir = run.work_dir.c_str();
  plan.exec_path = run.exec_path.c_str();
  plan.argv = arrays.argv.data();
  plan.envp = arrays.envp.data();
  plan.chdir_prefix = run.chdir_prefix;
  plan.exec_prefix = run.exec_prefix;
  plan.setenv_failure = run.setenv_failure;
  plan.line_buf = arrays.line_buf.data();
  plan.line_cap = arrays.line_buf.size();
  plan.errno_texts = &ErrnoTexts();
  plan.fd_limit = FallbackFdLimit();
  plan.parent = ::getpid();
  plan.reset_signals = SignalsToReset();
  return plan;
}

// The child shares our memory until it execs (like posix_spawn), which
// spares copying the daemon's page tables on every run. It only uses its
// own stack, the prepared plan and the line buffer, and the parent thread
// stays suspended until the exec or _exit.
Status CloneChild(ChildPlan& plan, RunningScript& script) {
  std::unique_ptr<char[]> child_stack(new char[kChildStackSize]);
  void* child_stack_top = reinterpret_cast<void*>(
      (reinterpret_cast<std::uintptr_t>(child_stack.get()) + kChildStackSize) & ~std::uintptr_t{63});
  SignalBlock block;
  script.pid = ::clone(&ChildEntry, child_stack_top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  if (script.pid < 0) return Status(codes::kForkFailed, ErrnoText(errno));
  script.guard.Arm(script.pid);
  // From here on a stop signal ends the script's whole group.
  TrackScriptGroup(script.pid);
  return base::OkStatus();
}

Status Launch(PreparedRun& run, RunningScript& script) {
  UniqueFd out_write, err_write;
  VORN_RETURN_IF_ERROR(MakePipe(script.out_read, out_write));
  VORN_RETURN_IF_ERROR(MakePipe(script.err_read, err_write));
  ChildArrays arrays;
  ChildPlan plan = PlanChild(run, arrays, out_write.get(), err_write.get());
  VORN_RETURN_IF_ERROR(CloneChild(plan, script));
  // CLONE_VFORK: the child has exec'd (or ended) by now, so its own process
  // group already exists for the signals of the supervisor.
  out_write.Reset();
  err_write.Reset();
  VORN_RETURN_IF_ERROR(SetFreshPipeNonBlocking(script.out_read.get()));
  VORN_RETURN_IF_ERROR(SetFreshPipeNonBlocking(script.err_read.get()));
  // Without a pidfd (old kernel, no descriptors left) the supervisor looks
  // for the child's end periodically.
  script.pidfd.Reset(static_cast<int>(::syscall(SYS_pidfd_open, script.pid, 0)));
  return base::OkStatus();
}

// How the script ended.
struct ScriptEnd {
  int wait_status = 0;
  int last_signal = 0;  // the last signal the deadline sent, 0 for none
};

// Follows a started script to its end: reads its output as it comes, reaps
// it, ends its process group when the deadline passes (SIGTERM, then SIGKILL
// after the grace), and keeps reading the pipes a while after the reap for
// background processes that still hold them.
class Supervisor {
 public:
  Supervisor(RunningScript& script, const ScriptRunOptions& options, ScriptRunResult& result)
      : script_(script), options_(options), result_(result), deadline_(SteadyClock::now() + options.timeout) {}

  Result<ScriptEnd> Run() {
    while (!(reaped_ && out_end_ && err_end_)) {
      VORN_RETURN_IF_ERROR(WaitAndRead());
      if (!reaped_) VORN_RETURN_IF_ERROR(Reap());
      const SteadyClock::time_point now = SteadyClock::now();
      if (!reaped_) {
        EnforceDeadline(now);
      } else if (!(out_end_ && err_end_) && now >= drain_until_) {
        // Background processes still hold the pipes; what they wrote so far
        // is kept, the rest is not waited for.
        break;
      }
    }
    script_.out_read.Reset();
    script_.err_read.Reset();
    return end_;
  }

 private:
  // When the loop must look again even if nothing happens.
  std::optional<SteadyClock::time_point> WakeAt(SteadyClock::time_point now) const {
    if (reaped_) return drain_until_;
    std::optional<SteadyClock::time_point> wake_at;
    if (!result_.timed_out) {
      wake_at = deadline_;
    } else if (end_.last_signal == SIGTERM) {
      wake_at = kill_at_;
    }
    if (!script_.pidfd.valid()) {
      const SteadyClock::time_point next = now + kFallbackPollPeriod;
      wake_at = wake_at ? std::min(*wake_at, next) : next;
    }
    return wake_at;
  }

  // One poll over the pipes (and the pidfd), then whatever is readable.
  Status WaitAndRead() {
    pollfd fds[3];
    int nfds = 0;
    int out_idx = -1;
    int err_idx = -1;
    if (!out_end_) {
      out_idx = nfds;
      fds[nfds++] = pollfd{script_.out_read.get(), POLLIN, 0};
    }
    if (!err_end_) {
      err_idx = nfds;
      fds[nfds++] = pollfd{script_.err_read.get(), POLLIN, 0};
    }
    if (!reaped_ && script_.pidfd.valid()) fds[nfds++] = pollfd{script_.pidfd.get(), POLLIN, 0};
    const SteadyClock::time_point now = SteadyClock::now();
    int rc = ::poll(fds, static_cast<nfds_t>(nfds), PollTimeoutMs(now, WakeAt(now)));
    if (rc < 0) {
      if (errno == EINTR) return base::OkStatus();
      return Status(codes::kPollFailed, ErrnoText(errno));
    }
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    if (out_idx >= 0 && (fds[out_idx].revents & kReadable) != 0) {
      DrainPipe(script_.out_read.get(), result_.stdout_text, result_.stdout_truncated, options_.max_capture_bytes,
                out_end_);
    }
    if (err_idx >= 0 && (fds[err_idx].revents & kReadable) != 0) {
      DrainPipe(script_.err_read.get(), result_.stderr_text, result_.stderr_truncated, options_.max_capture_bytes,
                err_end_);
    }
    return base::OkStatus();
  }

  // The script's end is seen before it is reaped: while its exit status is
  // unread its id cannot be reused, so what remains of its process group is
  // killed without any risk of hitting another group.
  Status Reap() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(script_.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return base::OkStatus();
      return Status(codes::kWaitpidFailed, ErrnoText(errno));
    }
    if (info.si_pid != script_.pid) return base::OkStatus();
    EndScriptGroup(script_.pid);
    pid_t w;
    while ((w = ::waitpid(script_.pid, &end_.wait_status, 0)) < 0 && errno == EINTR) {
    }
    if (w != script_.pid) return Status(codes::kWaitpidFailed, ErrnoText(errno));
    reaped_ = true;
    script_.guard.Disarm();
    drain_until_ = SteadyClock::now() + options_.drain_timeout;
    return base::OkStatus();
  }

  void EnforceDeadline(SteadyClock::time_point now) {
    if (!result_.timed_out && now >= deadline_) {
      result_.timed_out = true;
      end_.last_signal = SIGTERM;
      SignalGroup(script_.pid, SIGTERM);
      SignalGroup(script_.pid, SIGCONT);  // a stopped script must see the SIGTERM
      kill_at_ = now + options_.kill_grace;
    } else if (result_.timed_out && end_.last_signal == SIGTERM && now >= kill_at_) {
      end_.last_signal = SIGKILL;
      SignalGroup(script_.pid, SIGKILL);
    }
  }

  RunningScript& script_;
  const ScriptRunOptions& options_;
  ScriptRunResult& result_;
  const SteadyClock::time_point deadline_;
  SteadyClock::time_point kill_at_{};
  SteadyClock::time_point drain_until_{};
  bool reaped_ = false;
  bool out_end_ = false;
  bool err_end_ = false;
  ScriptEnd end_;
};

void RecordExitCode(const ScriptEnd& end, ScriptRunResult& result) {
  if (WIFEXITED(end.wait_status)) {
    result.exit_code = WEXITSTATUS(end.wait_status);
  } else if (WIFSIGNALED(end.wait_status)) {
    result.exit_code = 128 + WTERMSIG(end.wait_status);
  } else {
    result.exit_code = 127;
  }
  if (result.timed_out && !WIFSIGNALED(end.wait_status)) {
    // A script that caught SIGTERM and exited by itself still ran out of time.
    result.exit_code = 128 + end.last_signal;
  }
}

// The output file of a run that exited 0, as compact JSON, or what kept it
// from being one.
void ReadOutputFile(const fs::path& path, const ScriptRunOptions& options, ScriptRunResult& result) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    result.output_json_error = err == ENOENT ? "missing output json file" : "IO_ERROR: " + ErrnoText(err);
    return;
  }
  Result<std::string> bytes = ReadFileLimited(path, options.max_output_bytes);
  if (!bytes.ok()) {
    result.output_json_error = bytes.status().code() + ": " + bytes.status().message();
    return;
  }
  Result<base::Json> parsed = base::ParseJsonStrict(*bytes);
  if (!parsed.ok()) {
    result.output_json_error = "invalid json: " + parsed.status().message();
    return;
  }
  result.output_json = base::DumpCompact(*parsed);
}

Result<ScriptRunResult> RunPolicyScriptImpl(std::string_view policy_id, std::string_view action,
                                            const fs::path& working_dir, const fs::path& script_path,
                                            std::string_view desired_json, const ScriptRunOptions& options) {
  if (options.judged_script != script_path) {
    VORN_RETURN_IF_ERROR(CheckScriptMayRun(options.resources_root, script_path));
  }
  VORN_ASSIGN_OR_RETURN(const fs::path run_dir, CreateRunDirectory());
  RunDirCleanup cleanup(run_dir, options);
  VORN_RETURN_IF_ERROR(WriteRunFiles(run_dir, desired_json, options));
  PreparedRun run = PrepareRun(run_dir, policy_id, action, working_dir, script_path, options);

  RunningScript script;
  VORN_RETURN_IF_ERROR(Launch(run, script));
  // The next run's directory is made, and earlier runs' go, while this
  // script runs, not between scripts.
  PrepareNextRunDirectory();
  RemoveRetiredRunDirectories();
  ScriptRunResult result;
  VORN_ASSIGN_OR_RETURN(const ScriptEnd end, Supervisor(script, options, result).Run());
  RecordExitCode(end, result);

  const bool exited_zero = WIFEXITED(end.wait_status) && WEXITSTATUS(end.wait_status) == 0;
  if (run.output_path && !result.timed_out && exited_zero) ReadOutputFile(*run.output_path, options, result);
  return result;
}

}  // namespace

ChildProcessGuard::~ChildProcessGuard() {
  if (!armed_ || pid_ <= 0) return;
  EndScriptGroup(pid_);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

namespace {

// "run_" and 32 hex digits from the platform's non-deterministic source.
Result<std::string> RandomRunName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint8_t bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return Status(codes::kIoError, "create run dir: getrandom: " + ErrnoText(errno));
  }
  std::string name = "run_";
  for (std::uint8_t b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xF]);
  }
  return name;
}

}  // namespace

Status CheckScriptMayRun(const fs::path& resources_root, const fs::path& script) {
  if (resources_root.empty()) return Status(codes::kScriptRefused, "script refused: no resource root to judge it in");
  const resources::ScriptSafety safety = resources::CheckScriptFileSafety(resources_root, script);
  if (safety.safe()) return OkStatus();
  return Status(codes::kScriptRefused, "script refused: " + resources::DescribeScriptRefusal(safety));
}

Result<fs::path> CreateRunDirectory() {
  // Only the daemon's own runs directory is used: in a shared temporary
  // directory anybody could have prepared the names first.
  const fs::path root = CurrentScriptRunsDir();
  if (root.empty()) return Status(codes::kIoError, "create run dir: no script runs directory is open");
  for (int attempt = 0; attempt < kMaxRunDirAttempts; ++attempt) {
    VORN_ASSIGN_OR_RETURN(const std::string name, RandomRunName());
    fs::path dir = root / name;
    const PreparedRunDirectory prepared = TakePreparedRunDirectory(dir);
    if (prepared == PreparedRunDirectory::kTaken) return dir;
    if (prepared == PreparedRunDirectory::kNameTaken) continue;
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return Status(codes::kIoError, "create run dir: " + ErrnoText(errno));
  }
  return Status(codes::kIoError, "failed to create unique run dir");
}

Status WriteFileBytes(const fs::path& path, std::string_view bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return Status(codes::kIoError, ErrnoText(errno));
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Status(codes::kIoError, "short write");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd.Release()) != 0) return Status(codes::kIoError, ErrnoText(errno));
  return OkStatus();
}

Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Status(codes::kFcntlFailed, ErrnoText(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return Status(codes::kFcntlFailed, ErrnoText(errno));
  return OkStatus();
}

void DrainPipe(int fd, std::string& text, bool& truncated, std::uint64_t limit, bool& at_end) {
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      std::uint64_t room = text.size() < limit ? limit - text.size() : 0;
      std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(room, static_cast<std::uint64_t>(n)));
      text.append(buf, keep);
      if (keep < static_cast<std::size_t>(n)) truncated = true;
      continue;
    }
    if (n == 0) {
      at_end = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    at_end = true;
    return;
  }
}

Result<std::string> ReadFileLimited(const fs::path& path, std::uint64_t limit) {
  // The script may have left a link, FIFO or device at the path: links are
  // not followed, opening never blocks, and only a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return base::Status(codes::kIoError, "failed to open output file");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Status(codes::kIoError, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Status(codes::kIoError, "output file is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return base::Status(codes::kOutputTooLarge, "output file too large");
  }
  // The limit holds for the bytes actually read, also if the file grows.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Status(codes::kIoError, "failed to read output file");
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) {
      return base::Status(codes::kOutputTooLarge, "output file too large");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string FormatScriptSummary(const ScriptRunResult& result) {
  std::string s = fmt::format("exit={} stdout_len={} stderr_len={} stdout_truncated={} stderr_truncated={}",
                              result.exit_code, result.stdout_text.size(), result.stderr_text.size(),
                              result.stdout_truncated, result.stderr_truncated);
  if (result.timed_out) s += " timed_out=true";
  return s;
}

Result<ScriptRunResult> RunPolicyScript(std::string_view policy_id, std::string_view action,
                                        const fs::path& working_dir, const fs::path& script_path,
                                        std::string_view desired_json, const ScriptRunOptions& options) {
  try {
    return RunPolicyScriptImpl(policy_id, action, working_dir, script_path, desired_json, options);
  } catch (const std::exception& e) {
    return base::Status(codes::kInternalError, std::string("script runner: ") + e.what());
  }
}

}  // namespace vorn_policy::policy
