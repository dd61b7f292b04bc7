#include "term/pager_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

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

// SIGINT noted instead of ending the client, and blocked except while the
// client sleeps in ppoll, so a key pressed at any moment wakes it; SIGPIPE
// ignored so that a pager that stops reading fails the write. All put back
// on leaving.
class PagerSignals {
 public:
  PagerSignals() {
    g_interrupted = 0;
    struct sigaction on_interrupt {};
    on_interrupt.sa_handler = note_interrupt;
    sigemptyset(&on_interrupt.sa_mask);
    ::sigaction(SIGINT, &on_interrupt, &old_interrupt_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, &old_pipe_);
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::sigprocmask(SIG_BLOCK, &interrupt, &old_mask_);
    sleep_mask_ = old_mask_;
    sigdelset(&sleep_mask_, SIGINT);
  }
  ~PagerSignals() {
    // The mask first: an interrupt still pending reaches the noting
    // handler, not the client's own disposition.
    ::sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    ::sigaction(SIGINT, &old_interrupt_, nullptr);
    ::sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  PagerSignals(const PagerSignals&) = delete;
  PagerSignals& operator=(const PagerSignals&) = delete;

  // The mask to sleep with: SIGINT let through.
  const sigset_t* sleep_mask() const { return &sleep_mask_; }

 private:
  struct sigaction old_interrupt_ {};
  struct sigaction old_pipe_ {};
  sigset_t old_mask_{};
  sigset_t sleep_mask_{};
};

// The terminal as it was before the pager started. A pager that does not
// end by its own exit (killed for the interrupt key, or by a signal from
// elsewhere) cannot undo what it set up: no echo, no line editing, the
// alternate screen and keypad-transmit mode.
class SavedTerminal {
 public:
  SavedTerminal() : fd_(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    saved_ = fd_ >= 0 && ::tcgetattr(fd_, &modes_) == 0;
  }
  ~SavedTerminal() {
    if (fd_ >= 0) ::close(fd_);
  }
  SavedTerminal(const SavedTerminal&) = delete;
  SavedTerminal& operator=(const SavedTerminal&) = delete;

  // Never after a pager's own exit: leaving the alternate screen when not
  // in it puts a saved cursor back on some terminals.
  void restore() const {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &modes_);
    // Keypad-transmit off, then back to the normal screen, in the order a
    // pager's own exit does it. They go where the pager drew: standard
    // output when that is a terminal, else the controlling one.
    constexpr std::string_view kLeavePagerScreen = "\x1b[?1l\x1b>\x1b[?1049l";
    const int out = ::isatty(STDOUT_FILENO) ? STDOUT_FILENO : fd_;
    std::string_view rest = kLeavePagerScreen;
    while (out >= 0 && !rest.empty()) {
      const ssize_t n = ::write(out, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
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

// Feeds `text` to the pager through the non-blocking `pipe_fd` (closed
// once all is written, so the pager sees the end) and waits for the pager
// to exit, both in one ppoll loop that the interrupt key wakes. kDone with
// the wait status once the pager has exited by itself; kStopped for the
// interrupt key, a pager that stopped reading, or any other error.
Outcome feed_and_wait(int pipe_fd, pid_t pid, std::string_view text, const PagerSignals& signals,
                      std::optional<int>& status) {
  // glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Without pidfds (kernels before 5.3) the exit is looked for each tick.
  const timespec tick{0, 100'000'000};
  Outcome outcome = Outcome::kStopped;
  while (!g_interrupted) {
    if (pipe_fd >= 0 && text.empty()) {
      ::close(pipe_fd);
      pipe_fd = -1;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pidfd >= 0) fds[count++] = {pidfd, POLLIN, 0};
    if (pipe_fd >= 0) fds[count++] = {pipe_fd, POLLOUT, 0};
    if (::ppoll(fds, count, pidfd >= 0 ? nullptr : &tick, signals.sleep_mask()) < 0 && errno != EINTR) break;
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) {
      status = raw;
      outcome = Outcome::kDone;
      break;
    }
    if (pipe_fd < 0) continue;
    const ssize_t n = ::write(pipe_fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      break;  // EPIPE: the pager stopped reading
    }
  }
  if (pipe_fd >= 0) ::close(pipe_fd);
  if (pidfd >= 0) ::close(pidfd);
  return outcome;
}

// Ends a pager that still runs (SIGKILL) and returns its wait status, or
// nothing when it cannot be had. Reaped before the modes go back, so it
// cannot change them after that.
std::optional<int> end_pager(pid_t pid) {
  int raw = 0;
  const pid_t reaped = ::waitpid(pid, &raw, WNOHANG);
  if (reaped == pid) return raw;
  if (reaped < 0) return std::nullopt;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return raw;
}

}  // namespace

bool send_to_pager(std::string_view text, const PagerCommand& command) {
  if (command.empty()) return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  const SavedTerminal terminal;
  const PagerSignals signals;
  pid_t pid = 0;
  if (!spawn(command, fds[0], pid)) {
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  ::close(fds[0]);
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  const std::string encoded = text::replace_invalid_utf8(text, '?');
  std::optional<int> status;
  if (feed_and_wait(fds[1], pid, encoded, signals, status) == Outcome::kStopped) status = end_pager(pid);
  // Only a pager that exited by itself has put the terminal back.
  if (!status.has_value() || !WIFEXITED(*status)) terminal.restore();
  return true;
}

void page_or_print_text(std::string_view text, Console& console) {
  if (std::optional<PagerCommand> command = choose_pager()) {
    if (send_to_pager(text, *command)) return;
  }
  console.write_raw(text);
}

}  // namespace vorn_cli::term
