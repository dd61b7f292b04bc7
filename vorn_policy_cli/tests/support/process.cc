/*
 * Runs child processes for tests. run_process forks, connects three pipes to the child's standard
 * streams and execs it with the parent's environment plus changes. The parent then polls, feeding
 * stdin and draining stdout and stderr until both end or the deadline kills the child, and finally
 * reaps it. PtyProcess starts the child on a 40-row, 120-column pseudo-terminal instead, and
 * collects its output in output_ as wait_for and wait_exit read. Both decode a death by signal as
 * 128 plus the signal number.
 */
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <stdexcept>

extern char** environ;

namespace vorn_cli::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Any variable named in `changes` is dropped from the inherited set whatever its value, and is
// added back only when it has one. Inherited entries keep their order and the changes follow in
// name order.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value.has_value()) env.push_back(name + "=" + *value);
  }
  return env;
}

// The pointers point into the strings' buffers, so they hold only while `strings` is alive and
// unchanged. The trailing nullptr ends the array as execve requires.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // For example, SIGKILL gives 137; a status that is neither an exit nor a signal gives -1.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

// VPC_CLI_BINARY is a macro defined at build time.
std::string cli_binary() { return VPC_CLI_BINARY; }

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  // A child that exits without reading its input must not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // The dup2 copies in the child do not inherit O_CLOEXEC, so the standard streams survive exec
  // while the original pipe ends close. Other children do not inherit these ends either, which
  // would hold the pipes open.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything exec needs is built before the fork so the child only has to call execve. execve
  // does no PATH search, so argv[0] must be a path.
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(options.env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  const std::string cwd = options.cwd.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ignored signals stay ignored across exec; the child gets the default.
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The child exits with 126 when the directory cannot be entered and 127 when exec fails.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Closing the only read end at once means the child's writes to stdout fail with EPIPE or kill
  // it with SIGPIPE.
  if (options.stdout_closed) ::close(out_pipe[0]);
  ProcessResult result;
  // With no input, or close_stdin_early, the write end is closed before the loop so the child
  // reads EOF at once.
  std::string_view pending = options.close_stdin_early ? std::string_view() : std::string_view(options.stdin_text);
  int in_fd = in_pipe[1];
  if (pending.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  int out_fd = options.stdout_closed ? -1 : out_pipe[0];
  int err_fd = err_pipe[0];
  const auto deadline = Clock::now() + options.timeout;
  // The loop ends when stdout and stderr have both ended; unsent input does not keep it going.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // On time-out the child is killed and its remaining output is left unread. The waitpid below
    // then reaps it with status 137.
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, n, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // Only the part the pipe accepts is removed from `pending`. A failed write, such as EPIPE
      // after the child closed stdin, closes the end and drops the rest.
      if (fds[i].fd == in_fd) {
        const ssize_t w = ::write(in_fd, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<std::size_t>(w));
        if (w < 0 || pending.empty()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t r = ::read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      // A read of 0 is end of file, which also follows POLLHUP; that or an error closes the end
      // and takes it out of the poll set.
      if (r > 0) {
        sink.append(buffer, static_cast<std::size_t>(r));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  // This closes whatever ends a time-out or a poll failure left open.
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) ::close(fd);
  }
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  result.status = decode_status(raw);
  return result;
}

ProcessResult run_cli(const std::vector<std::string>& args, const ProcessOptions& options) {
  std::vector<std::string> argv = {cli_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, options);
}

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const EnvChanges& env_changes) {
  std::vector<std::string> args = argv;
  std::vector<std::string> env = child_environment(env_changes);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(env);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 120;
  // forkpty makes the pty's slave side the child's stdin, stdout and stderr and returns the master
  // side in master_.
  pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ < 0) throw std::runtime_error("forkpty failed");
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);
    ::execve(arg_ptrs[0], arg_ptrs.data(), env_ptrs.data());
    ::_exit(127);
  }
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

// wait_exit sets pid_ to -1, so only a child that was never reaped is killed here.
PtyProcess::~PtyProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) ::close(master_);
}

termios PtyProcess::modes() const {
  // On Linux the master side reads the modes of its terminal.
  termios modes{};
  if (::tcgetattr(master_, &modes) != 0) throw std::runtime_error("tcgetattr failed");
  return modes;
}

void PtyProcess::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(master_, text.data(), text.size());
    // A failed or zero-byte write drops the rest of the text.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool PtyProcess::read_some(std::chrono::milliseconds timeout) {
  pollfd fd{master_, POLLIN, 0};
  if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(master_, buffer, sizeof buffer);
  if (n <= 0) return false;  // EIO once the child has closed its side
  output_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

bool PtyProcess::wait_for(std::string_view needle, std::chrono::milliseconds timeout, std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  // Output before `from` is ignored; if the output is still shorter than `from`, reading continues
  // until it is not.
  while (output_.size() < from || output_.find(needle, from) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !read_some(left)) return false;
  }
  return true;
}

int PtyProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Reading stops at the end of output or at the deadline, so whatever the child printed last is
    // in output_.
    if (left.count() <= 0 || !read_some(left)) break;
  }
  int raw = 0;
  // A result of 0 from the WNOHANG wait means the child is still running; it is then killed and
  // reaped, giving 137.
  if (::waitpid(pid_, &raw, WNOHANG) == 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &raw, 0);
  }
  pid_ = -1;
  return decode_status(raw);
}

}  // namespace vorn_cli::testing
