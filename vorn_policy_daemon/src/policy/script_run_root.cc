#include "policy/script_run_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn_policy::policy {
namespace {

namespace fs = std::filesystem;
using base::ErrnoText;
using base::Result;
using base::UniqueFd;

constexpr std::string_view kInstancePrefix = "daemon-";
constexpr std::string_view kNewInstancePrefix = "new-";
constexpr std::string_view kRetiredPrefix = "retired-";
constexpr std::string_view kSparePrefix = "spare-";
// The next run's directory, in its holder.
constexpr char kSpareName[] = "next";
constexpr char kLockName[] = "lock";
// A process that SIGKILL does not end within this time is stuck in the
// kernel; the daemon goes on rather than hang its start.
constexpr std::chrono::milliseconds kEndWait{5000};
constexpr std::size_t kMaxEnvironBytes = 1 << 20;

// The root must be ours alone: whoever else could write in it could plant
// the directories our scripts are told to use.
base::Status PrepareRoot(const fs::path& root) {
  std::error_code ec;
  if (root.has_parent_path()) fs::create_directories(root.parent_path(), ec);
  if (ec) return base::Status(codes::kIoError, "script runs root: " + root.parent_path().string() + ": " + ec.message());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Status(codes::kIoError, "script runs root: " + root.string() + ": " + ErrnoText(errno));
  }
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    return base::Status(codes::kIoError, "script runs root: " + root.string() + ": " + ErrnoText(errno));
  }
  const std::string name = "script runs root: " + root.string();
  if (S_ISLNK(st.st_mode)) return base::Status(codes::kIoError, name + " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return base::Status(codes::kIoError, name + " is not a directory");
  if (st.st_uid != ::geteuid()) return base::Status(codes::kIoError, name + " is owned by another user");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return base::Status(codes::kIoError, name + " is writable by group or others");
  return base::OkStatus();
}

std::string RandomHex() {
  std::uint8_t bytes[8] = {};
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    // Uniqueness, not secrecy, is what the name needs.
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(now >> (8 * i));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xf]);
  }
  return text;
}

// Whether the process's initial environment holds an entry starting with
// `entry_prefix`. A process that is gone, or whose environment cannot be
// read, does not.
bool EnvironHas(pid_t pid, std::string_view entry_prefix) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  std::string environ_text;
  bool truncated = false;
  if (!base::ReadFdLimited(fd.get(), kMaxEnvironBytes, environ_text, truncated).ok()) return false;
  std::size_t start = 0;
  while (start < environ_text.size()) {
    std::size_t end = environ_text.find('\0', start);
    if (end == std::string::npos) end = environ_text.size();
    if (std::string_view(environ_text).substr(start, end - start).substr(0, entry_prefix.size()) == entry_prefix) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

std::vector<pid_t> ListProcesses() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
  if (!proc) return pids;
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// Waits until every descriptor reports its process gone, or the bound.
void WaitGone(std::vector<UniqueFd>& pidfds) {
  const auto deadline = std::chrono::steady_clock::now() + kEndWait;
  std::vector<pollfd> waiting;
  for (const UniqueFd& fd : pidfds) waiting.push_back(pollfd{fd.get(), POLLIN, 0});
  while (!waiting.empty()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int rc = ::poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
    if (rc < 0 && errno != EINTR) return;
    std::erase_if(waiting, [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0; });
  }
}

// Instance directories of daemons that are gone: their lock is free. Each is
// returned with its lock taken, so no other starting daemon sweeps it too.
std::vector<std::pair<fs::path, UniqueFd>> TakeAbandonedInstances(const fs::path& root) {
  std::vector<std::pair<fs::path, UniqueFd>> taken;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().rfind(kInstancePrefix, 0) != 0) continue;
    UniqueFd lock(::open((dir / kLockName).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    // An instance is renamed into place only once it is locked, so one
    // without a readable lock file is not a live daemon's.
    if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
    taken.emplace_back(dir, std::move(lock));
  }
  return taken;
}

// Makes the instance under a name the sweep ignores and renames it into
// place once locked, so that no starting daemon ever sees it unlocked.
Result<std::pair<fs::path, UniqueFd>> CreateInstance(const fs::path& root) {
  const std::string suffix = std::to_string(::getpid()) + "-" + RandomHex();
  const fs::path staging = root / (std::string(kNewInstancePrefix) + suffix);
  const fs::path final_dir = root / (std::string(kInstancePrefix) + suffix);
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return base::Status(codes::kIoError, "script runs root: " + staging.string() + ": " + ErrnoText(errno));
  }
  UniqueFd lock(::open((staging / kLockName).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  int err = errno;
  if (lock.valid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 && ::rename(staging.c_str(), final_dir.c_str()) == 0) {
    return std::make_pair(final_dir, std::move(lock));
  }
  if (lock.valid()) err = errno;
  std::error_code ec;
  fs::remove_all(staging, ec);
  return base::Status(codes::kIoError, "script runs root: " + final_dir.string() + ": " + ErrnoText(err));
}

// A holder that goes with an instance directory: `prefix` then the
// instance's own suffix.
fs::path HolderOf(const fs::path& instance, std::string_view prefix) {
  const std::string name = instance.filename().string();
  return instance.parent_path() / (std::string(prefix) + name.substr(kInstancePrefix.size()));
}

// Holders whose instance is gone belong to a daemon that is gone; nothing
// runs inside them, so they are only removed.
void RemoveOrphanedHolders(const fs::path& root) {
  std::vector<fs::path> orphaned;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (std::string_view prefix : {kRetiredPrefix, kSparePrefix}) {
      if (name.rfind(prefix, 0) != 0) continue;
      const fs::path instance = root / (std::string(kInstancePrefix) + name.substr(prefix.size()));
      struct stat st {};
      if (::lstat(instance.c_str(), &st) != 0 && errno == ENOENT) orphaned.push_back(it->path());
    }
  }
  for (const fs::path& holder : orphaned) fs::remove_all(holder, ec);
}

// An instance directory of a root open in this process, with its holders.
struct PublishedRoot {
  fs::path dir;
  fs::path retired;
  fs::path spare;
  // The next run's directory waits in `spare`.
  bool spare_ready = false;
};

// A retired run directory and the files its run knew it could hold.
struct RetiredRun {
  fs::path dir;
  std::vector<std::string> files;
};

// The roots open in this process, latest last, and the run directories
// retired and not yet removed.
std::mutex g_runs_dirs_mutex;
std::vector<PublishedRoot> g_runs_dirs;
std::vector<RetiredRun> g_retired;

void PublishRunsDir(const fs::path& dir, const fs::path& retired, const fs::path& spare) {
  std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
  g_runs_dirs.push_back(PublishedRoot{dir, retired, spare});
}

void WithdrawRunsDir(const fs::path& dir, const fs::path& retired) {
  std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
  std::erase_if(g_runs_dirs, [&dir](const PublishedRoot& root) { return root.dir == dir; });
  if (!retired.empty()) {
    std::erase_if(g_retired, [&retired](const RetiredRun& run) { return run.dir.parent_path() == retired; });
  }
}

// The published root whose instance directory is `runs_dir`, compared as
// text: a run directory's parent is spelled as its root was. Called with
// the mutex held.
PublishedRoot* PublishedRootOf(std::string_view runs_dir) {
  for (PublishedRoot& root : g_runs_dirs) {
    if (root.dir.native() == runs_dir) return &root;
  }
  return nullptr;
}

fs::path RetiredHolderFor(std::string_view runs_dir) {
  std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
  const PublishedRoot* root = PublishedRootOf(runs_dir);
  return root != nullptr ? root->retired : fs::path();
}

// The parent of a path, as text.
std::string_view ParentText(const fs::path& path) {
  const std::string_view text = path.native();
  const std::size_t slash = text.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
}

// A run that left only the files it knew of goes with one unlink per file
// and an rmdir, without listing the directory; anything else in it (a
// script's own files or directories) takes the full walk.
void RemoveRun(const RetiredRun& run) {
  std::string path = run.dir.native();
  const std::size_t base = path.size();
  for (const std::string& file : run.files) {
    // Only a name inside the directory; anything else is left to the walk.
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos) continue;
    path.resize(base);
    path += '/';
    path += file;
    ::unlink(path.c_str());
  }
  if (::rmdir(run.dir.c_str()) == 0 || errno == ENOENT) return;
  std::error_code ec;
  fs::remove_all(run.dir, ec);
}

constexpr int kGroupSlots = 16;
std::atomic<pid_t> g_script_groups[kGroupSlots];

extern "C" void OnStopSignal(int sig) {
  const int saved = errno;
  for (std::atomic<pid_t>& slot : g_script_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
  // The signal then ends the daemon the way it would have without us.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

}  // namespace

ScriptRunRoot::~ScriptRunRoot() {
  if (dir_.empty()) return;
  WithdrawRunsDir(dir_, retired_);
  std::error_code ec;
  if (!retired_.empty()) fs::remove_all(retired_, ec);
  if (!spare_.empty()) fs::remove_all(spare_, ec);
  fs::remove_all(dir_, ec);
}

ScriptRunRoot::ScriptRunRoot(ScriptRunRoot&& other) noexcept
    : dir_(std::exchange(other.dir_, fs::path())),
      retired_(std::exchange(other.retired_, fs::path())),
      spare_(std::exchange(other.spare_, fs::path())),
      lock_(std::move(other.lock_)),
      ended_leftovers_(other.ended_leftovers_) {}

ScriptRunRoot& ScriptRunRoot::operator=(ScriptRunRoot&& other) noexcept {
  if (this != &other) {
    ScriptRunRoot old(std::move(*this));
    dir_ = std::exchange(other.dir_, fs::path());
    retired_ = std::exchange(other.retired_, fs::path());
    spare_ = std::exchange(other.spare_, fs::path());
    lock_ = std::move(other.lock_);
    ended_leftovers_ = other.ended_leftovers_;
  }
  return *this;
}

Result<ScriptRunRoot> ScriptRunRoot::Open(const fs::path& root) {
  VORN_RETURN_IF_ERROR(PrepareRoot(root));
  ScriptRunRoot run_root;
  for (auto& [dir, lock] : TakeAbandonedInstances(root)) {
    run_root.ended_leftovers_ += EndScriptProcessesUnder(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  RemoveOrphanedHolders(root);
  VORN_ASSIGN_OR_RETURN(auto instance, CreateInstance(root));
  run_root.dir_ = std::move(instance.first);
  run_root.lock_ = std::move(instance.second);
  // Made only once the instance is in place, so that no other daemon's
  // start takes them for a gone daemon's. Without them runs still work:
  // their directories are then made and removed on the spot.
  const fs::path retired = HolderOf(run_root.dir_, kRetiredPrefix);
  if (::mkdir(retired.c_str(), 0700) == 0) run_root.retired_ = retired;
  const fs::path spare = HolderOf(run_root.dir_, kSparePrefix);
  if (::mkdir(spare.c_str(), 0700) == 0) run_root.spare_ = spare;
  PublishRunsDir(run_root.dir_, run_root.retired_, run_root.spare_);
  return run_root;
}

fs::path CurrentScriptRunsDir() {
  std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
  return g_runs_dirs.empty() ? fs::path() : g_runs_dirs.back().dir;
}

PreparedRunDirectory TakePreparedRunDirectory(const fs::path& run_dir) {
  fs::path next;
  {
    std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
    PublishedRoot* root = PublishedRootOf(ParentText(run_dir));
    if (root == nullptr || !root->spare_ready) return PreparedRunDirectory::kNone;
    root->spare_ready = false;
    next = root->spare / kSpareName;
  }
  if (::renameat2(AT_FDCWD, next.c_str(), AT_FDCWD, run_dir.c_str(), RENAME_NOREPLACE) == 0) {
    return PreparedRunDirectory::kTaken;
  }
  if (errno != EEXIST) return PreparedRunDirectory::kNone;  // made afresh for the next run
  std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
  if (PublishedRoot* root = PublishedRootOf(ParentText(run_dir))) root->spare_ready = true;
  return PreparedRunDirectory::kNameTaken;
}

void PrepareNextRunDirectory() {
  fs::path holder;
  {
    std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
    if (g_runs_dirs.empty() || g_runs_dirs.back().spare.empty() || g_runs_dirs.back().spare_ready) return;
    holder = g_runs_dirs.back().spare;
  }
  const fs::path next = holder / kSpareName;
  if (::mkdir(next.c_str(), 0700) != 0) {
    if (errno != EEXIST) return;
    // Left by a take that failed half-way: whatever it holds now, the next
    // run gets a fresh one.
    std::error_code ec;
    fs::remove_all(next, ec);
    if (::mkdir(next.c_str(), 0700) != 0) return;
  }
  std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
  for (PublishedRoot& root : g_runs_dirs) {
    if (root.spare == holder) root.spare_ready = true;
  }
}

void RetireRunDirectory(const fs::path& run_dir, std::vector<std::string> files) {
  RetiredRun run{run_dir, std::move(files)};
  // A path without a parent names no published root: no holder.
  const fs::path holder = RetiredHolderFor(ParentText(run_dir));
  if (!holder.empty()) {
    fs::path aside = holder / run_dir.filename();
    if (::renameat2(AT_FDCWD, run_dir.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      run.dir = std::move(aside);
      std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
      g_retired.push_back(std::move(run));
      return;
    }
  }
  RemoveRun(run);
}

void RemoveRetiredRunDirectories() {
  std::vector<RetiredRun> retired;
  {
    std::lock_guard<std::mutex> lock(g_runs_dirs_mutex);
    if (g_retired.empty()) return;
    retired.swap(g_retired);
  }
  for (const RetiredRun& run : retired) RemoveRun(run);
}

int EndScriptProcessesUnder(const fs::path& dir) {
  const std::string prefix = "VORN_RUN_DIR=" + dir.string() + "/";
  std::vector<UniqueFd> ended;
  for (pid_t pid : ListProcesses()) {
    if (!EnvironHas(pid, prefix)) continue;
    // Looked at again through a descriptor that pins the process, so a pid
    // reused in between is never signalled.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid() || !EnvironHas(pid, prefix)) continue;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0) ended.push_back(std::move(pidfd));
  }
  WaitGone(ended);
  return static_cast<int>(ended.size());
}

void TrackScriptGroup(pid_t group) {
  for (std::atomic<pid_t>& slot : g_script_groups) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return;
  }
}

void UntrackScriptGroup(pid_t group) {
  for (std::atomic<pid_t>& slot : g_script_groups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void InstallScriptGroupStopHandler() {
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGTERM, SIGINT}) ::sigaction(sig, &action, nullptr);
}

}  // namespace vorn_policy::policy
