#include "term/pager_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "text/utf8.h"

extern char** environ;

namespace vorn_cli::term {
namespace {

// The process environment for the pager: less reads UTF-8 unless told
// otherwise, and as root through sudo it must offer no shell escape, which
// would hand the invoking user a root shell.
std::vector<std::string> pager_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  if (std::getenv("LESSCHARSET") == nullptr) env.emplace_back("LESSCHARSET=utf-8");
  const bool root_through_sudo =
      ::geteuid() == 0 && (std::getenv("SUDO_UID") != nullptr || std::getenv("SUDO_USER") != nullptr);
  if (root_through_sudo) {
    std::erase_if(env, [](const std::string& e) { return e.rfind("LESSSECURE=", 0) == 0; });
    env.emplace_back("LESSSECURE=1");
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

volatile sig_atomic_t g_interrupted = 0;

void note_interrupt(int) { g_interrupted = 1; }

// SIGINT noted instead of ending the client, SIGPIPE ignored so that a
// pager that stops reading fails the write; both put back on leaving.
class PagerSignals {
 public:
  PagerSignals() {
    g_interrupted = 0;
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = note_interrupt;
    sigemptyset(&on_interrupt.sa_mask);
    // No SA_RESTART: the blocked write or wait must return at once.
    ::sigaction(SIGINT, &on_interrupt, &old_interrupt_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  ~PagerSignals() {
    ::sigaction(SIGINT, &old_interrupt_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  PagerSignals(const PagerSignals&) = delete;
  PagerSignals& operator=(const PagerSignals&) = delete;

 private:
  struct sigaction old_interrupt_ {};
  struct sigaction old_pipe_ {};
};

// The terminal's modes as they were before the pager started; a pager
// killed mid-way leaves its own (no echo, no line editing) behind.
class SavedTerminalModes {
 public:
  SavedTerminalModes() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    saved_ = fd_ >= 0 && ::tcgetattr(fd_, &modes_) == 0;
  }
  ~SavedTerminalModes() {
    if (fd_ >= 0) ::close(fd_);
  }
  SavedTerminalModes(const SavedTerminalModes&) = delete;
  SavedTerminalModes& operator=(const SavedTerminalModes&) = delete;

  void restore() const {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &modes_);
  }

 private:
  int fd_;
  bool saved_ = false;
  termios modes_{};
};

bool spawn(const PagerCommand& command, int stdin_fd, pid_t& pid) {
  std::vector<std::string> argv_strings(command.begin(), command.end());
  std::vector<std::string> env_strings = pager_environment();
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<char*> envp = pointers(env_strings);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, stdin_fd, STDIN_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The client ignores SIGPIPE and notes SIGINT; the pager starts with
  // every signal at its default and none blocked.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, SIGTTIN, SIGTTOU, SIGCHLD}) {
    sigaddset(&defaults, sig);
  }
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

enum class Outcome { kDone, kStopped };

Outcome write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR && !g_interrupted) continue;
    return Outcome::kStopped;
  }
  return g_interrupted ? Outcome::kStopped : Outcome::kDone;
}

Outcome wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR || g_interrupted) return Outcome::kStopped;
  }
  return Outcome::kDone;
}

}  // namespace

bool send_to_pager(std::string_view text, const PagerCommand& command) {
  if (command.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const SavedTerminalModes modes;
  const PagerSignals signals;
  pid_t pid = 0;
  if (!spawn(command, fds[0], pid)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  ::close(fds[0]);
  const std::string encoded = text::replace_invalid_utf8(text, '?');
  Outcome outcome = write_all(fds[1], encoded);
  ::close(fds[1]);
  if (outcome == Outcome::kDone) outcome = wait_for(pid);
  if (outcome == Outcome::kStopped) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      // Reaped before the modes go back, so the pager cannot change them
      // after that.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      modes.restore();
    }
  }
  return true;
}

void page_or_print_text(std::string_view text, Console& console) {
  if (std::optional<PagerCommand> command = choose_pager()) {
    if (send_to_pager(text, *command)) return;
  }
  console.write_raw(text);
}

}  // namespace vorn_cli::term
