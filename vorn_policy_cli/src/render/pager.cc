/*
 * Decides whether text goes through a pager and runs the pager. VORN_POLICY_PAGER is read, then
 * PAGER, and a value is accepted only if it splits like a simple shell command with no operators,
 * does not name a shell, and resolves to an executable; otherwise less or more is looked up.
 * send_to_pager spawns the pager with a pipe as its stdin, writes the text with invalid UTF-8
 * replaced, and waits. On an interrupt or a failed write it kills the pager and puts the saved
 * terminal modes back, with SIGINT and SIGPIPE handling changed only for that span. Helpers strip
 * ANSI escapes for the plain copy, count lines, and report the terminal size with floors of 40
 * columns and 1 row.
 */
#include "render/pager.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "render/answer_values.h"
#include "text/case_map.h"
#include "text/utf8.h"

extern char** environ;

namespace vorn_cli::render {
namespace {

// These words, standing alone after the split, mark shell syntax; kShellMetaChars then rejects any
// word that contains such a character, backtick included.
constexpr std::array<std::string_view, 11> kShellMetaTokens = {"<", "<<", ">", ">>", "|", "||",
                                                               "&", "&&", ";", "(",  ")"};
constexpr std::string_view kShellMetaChars = "<>|&;()`";
// Compared by base name, so /bin/sh is refused as well as sh.
constexpr std::array<std::string_view, 7> kShellNames = {"sh", "bash", "dash", "zsh", "fish", "csh", "tcsh"};
constexpr std::array<const char*, 2> kPagerEnvNames = {"VORN_POLICY_PAGER", "PAGER"};
// A run of these characters becomes a word of its own, so "less|sh" splits into "less", "|", "sh".
constexpr std::string_view kOperatorChars = "();<>|&";

constexpr char kEsc = '\x1b';
constexpr char kBel = '\x07';

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool in_range(char c, char low, char high) { return c >= low && c <= high; }

// The end of an escape sequence starting at text[pos] == ESC, or pos when
// none starts there. `next_bel` caches the first BEL at or after some
// position so that a text without one is searched only once.
std::size_t escape_end(std::string_view text, std::size_t pos, std::size_t& next_bel, std::size_t last_st) {
  const std::size_t n = text.size();
  if (pos + 1 >= n) return pos;
  const char kind = text[pos + 1];
  // A CSI sequence is parameter bytes 0x30 to 0x3F, intermediates 0x20 to 0x2F, then a final byte
  // 0x40 to 0x7E, so ESC [ 2 J ends after J. Without a final byte it falls through, and because
  // '[' is in neither range below, pos is returned and the ESC is kept as text.
  if (kind == '[') {
    std::size_t i = pos + 2;
    while (i < n && in_range(text[i], 0x30, 0x3F)) ++i;
    while (i < n && in_range(text[i], 0x20, 0x2F)) ++i;
    if (i < n && in_range(text[i], 0x40, 0x7E)) return i + 1;
  } else if (kind == ']') {
    // Ends at the first BEL after it; without one, at the last ESC "\" of
    // the whole text.
    if (next_bel != std::string_view::npos && next_bel < pos + 2) {
      // The search runs only when the cached BEL lies before this command, so each search starts
      // past the previous one; npos is never searched again, because it means no BEL remains.
      next_bel = text.find(kBel, pos + 2);
    }
    if (next_bel != std::string_view::npos) return next_bel + 1;
    // last_st + 2 steps past both the ESC and the backslash.
    if (last_st != std::string_view::npos && last_st >= pos + 2) return last_st + 2;
  }
  // ESC and one of "@".."Z" or "\".."_": "]" too, when no command ends.
  if (in_range(kind, 0x40, 0x5A) || in_range(kind, 0x5C, 0x5F)) return pos + 2;
  return pos;
}

// A directory fails here even though access(X_OK) passes for it.
bool usable_executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The process environment for the pager: less reads UTF-8 unless told
// otherwise, and as root through sudo it must offer no shell escape, which
// would hand the invoking user a root shell.
std::vector<std::string> pager_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) env.emplace_back(*entry);
  // An operator's own LESSCHARSET is left as it is.
  if (std::getenv("LESSCHARSET") == nullptr) env.emplace_back("LESSCHARSET=utf-8");
  const bool root_through_sudo =
      ::geteuid() == 0 && (std::getenv("SUDO_UID") != nullptr || std::getenv("SUDO_USER") != nullptr);
  if (root_through_sudo) {
    // Any inherited LESSSECURE is dropped first, so exactly one entry, set to 1, remains.
    std::erase_if(env, [](const std::string& e) { return e.rfind("LESSSECURE=", 0) == 0; });
    env.emplace_back("LESSSECURE=1");
  }
  return env;
}

// The pointers point into `strings`, which must stay alive and unresized while they are used; the
// trailing nullptr ends the argv or envp array.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Set by the SIGINT handler, cleared when PagerSignals installs it, and read by write_all and
// wait_for to stop their retry loops.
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
  // /dev/tty is opened directly, so the modes are saved even when stdin and stdout are redirected;
  // without a controlling terminal saved_ stays false and restore() does nothing.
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

// posix_spawn takes argv[0] as a path and does no PATH search, so the command must already hold
// the resolved path. The pipe's read end becomes the pager's stdin, and closing every descriptor
// from 3 keeps the write end out of the child, which would otherwise never see end of input.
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
  // Resetting SIGPIPE to its default matters because an ignored signal stays ignored across exec.
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn returns an error number instead of setting errno; pid is meaningful only when rc
  // is 0.
  const int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0;
}

enum class Outcome { kDone, kStopped };

// Loops over partial writes and retries EINTR only while no SIGINT was noted. A zero write, any
// other error (EPIPE once the pager quits, since SIGPIPE is ignored) or an interrupt gives
// kStopped, and so does a SIGINT that arrived during a write that completed.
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

// Gives kStopped when SIGINT interrupts the wait or waitpid fails for any other reason.
Outcome wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR || g_interrupted) return Outcome::kStopped;
  }
  return Outcome::kDone;
}

}  // namespace

// A console reporting a width below 40, zero included, is treated as 40 columns wide.
int terminal_width(const Console& console) { return std::max(console.size().width, 40); }

int terminal_height(const Console& console) { return std::max(console.size().height, 1); }

// A trailing newline does not start another line: "a\nb" and "a\nb\n" both give 2, and "" gives 0.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// Removes CSI, OSC and two-byte escape sequences, so "x" ESC "[1m" "Y" gives "xY"; an ESC that
// starts none of these is kept as a plain character. The last ESC "\" is found once from the end,
// for OSC commands that end without a BEL.
std::string strip_ansi(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t next_bel = 0;  // recomputed on first use
  const std::size_t last_st = [&] {
    for (std::size_t i = text.size(); i >= 2; --i) {
      if (text[i - 2] == kEsc && text[i - 1] == '\\') return i - 2;
    }
    return std::string_view::npos;
  }();
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t esc = text.find(kEsc, pos);
    if (esc == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, esc - pos));
    const std::size_t end = escape_end(text, esc, next_bel, last_st);
    if (end == esc) {
      out += kEsc;
      pos = esc + 1;
    } else {
      pos = end;
    }
  }
  return out;
}

void write_console_text(Console& console, std::string_view text) { console.write_raw(text); }

// Case is ignored; unset, empty, "false", "no" and "0" mean not CI, and any other value, such as
// "true" or "1", means CI.
bool running_in_ci() {
  const std::string value = text::to_lower(env_or_empty("CI"));
  return value != "" && value != "false" && value != "no" && value != "0";
}

// An array under sessions decides even when it is empty, so {"sessions": [], "events": [1, 2, 3]}
// gives 0; events count only when sessions is not an array.
std::size_t page_candidate_rows(const Json& data) {
  const Json& sessions = member(data, "sessions");
  if (sessions.is_array()) return sessions.size();
  const Json& events = member(data, "events");
  return events.is_array() ? events.size() : 0;
}

bool can_page_data(const Json& data) { return page_candidate_rows(data) > 0; }

bool terminal_allows_pager(const Console& console) {
  const std::string term = text::to_lower(env_or_empty("TERM"));
  // TERM unset, "unknown" or "dumb" in any case rules out a pager before CI and the console are
  // checked.
  if (term.empty() || term == "unknown" || term == "dumb") return false;
  if (running_in_ci()) return false;
  return console.is_terminal();
}

// Under kAuto, the text is paged when it has more lines than the height minus two, with at least
// one visible row: height 24 allows 22 lines, so 23 lines page; height 3 allows one.
bool should_page_text(std::string_view text, const Console& console, PagerMode pager) {
  if (pager == PagerMode::kNever) return false;
  if (pager == PagerMode::kAlways) return true;
  const std::size_t visible_rows = static_cast<std::size_t>(std::max(terminal_height(console) - 2, 1));
  return line_count(text) > visible_rows;
}

// A subset of shell word splitting. Blanks separate words, operator runs become words of their
// own, and # ends the current word and skips to the end of the line. Single quotes are literal,
// double quotes honour only \" and \\, and a bare backslash takes the next character literally. An
// unclosed quote or a trailing backslash gives nullopt, and '' yields an empty word because it
// sets in_word.
std::optional<std::vector<std::string>> shell_split(std::string_view raw) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  auto finish_word = [&] {
    if (in_word) words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = raw[i];
    if (is_blank(c)) {
      finish_word();
      ++i;
    } else if (kOperatorChars.find(c) != std::string_view::npos) {
      finish_word();
      const std::size_t end = raw.find_first_not_of(kOperatorChars, i);
      words.emplace_back(raw.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
      i = end == std::string_view::npos ? n : end;
    } else if (c == '#') {
      finish_word();
      const std::size_t lf = raw.find('\n', i);
      i = lf == std::string_view::npos ? n : lf + 1;
    } else if (c == '\'') {
      const std::size_t close = raw.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(raw.substr(i + 1, close - i - 1));
      in_word = true;
      i = close + 1;
    } else if (c == '"') {
      in_word = true;
      ++i;
      while (true) {
        if (i >= n) return std::nullopt;
        if (raw[i] == '"') break;
        if (raw[i] == '\\') {
          if (i + 1 >= n) return std::nullopt;
          // Inside double quotes a backslash escapes only these two.
          if (raw[i + 1] == '"' || raw[i + 1] == '\\') ++i;
        }
        word += raw[i++];
      }
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) return std::nullopt;
      word += raw[i + 1];
      in_word = true;
      i += 2;
    } else {
      word += c;
      in_word = true;
      ++i;
    }
  }
  finish_word();
  return words;
}

// A name with a slash is checked as given, with no PATH search; with PATH unset, /bin and /usr/bin
// are searched, and the first usable match wins.
std::optional<std::string> find_executable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (usable_executable(name)) return name;
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  const std::string path = path_env != nullptr ? path_env : "/bin:/usr/bin";
  std::size_t start = 0;
  // Using <= lets a trailing colon yield a final empty entry, which is skipped below.
  while (start <= path.size()) {
    const std::size_t colon = path.find(':', start);
    const std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry would mean the working directory: a pager is never
    // taken from wherever the operator happens to stand.
    if (!dir.empty()) {
      std::string candidate = dir + "/" + name;
      if (usable_executable(candidate)) return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// Refuses text that does not split, has no words, contains an operator word or a word with a
// metacharacter, names a shell, or names a program that cannot be found. The program word is
// replaced by its resolved path and the rest stay as arguments, so "less -R" becomes
// {"/usr/bin/less", "-R"} when less lives in /usr/bin.
std::optional<PagerCommand> parse_simple_pager_command(std::string_view raw) {
  std::optional<std::vector<std::string>> args = shell_split(raw);
  if (!args || args->empty()) return std::nullopt;
  for (const std::string& word : *args) {
    if (std::find(kShellMetaTokens.begin(), kShellMetaTokens.end(), word) != kShellMetaTokens.end()) {
      return std::nullopt;
    }
  }
  for (const std::string& word : *args) {
    if (word.find_first_of(kShellMetaChars) != std::string::npos) return std::nullopt;
  }
  const std::string& program = args->front();
  const std::string base = program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
  if (std::find(kShellNames.begin(), kShellNames.end(), base) != kShellNames.end()) return std::nullopt;
  std::optional<std::string> executable = find_executable(program);
  if (!executable) return std::nullopt;
  PagerCommand command{*executable};
  command.insert(command.end(), args->begin() + 1, args->end());
  return command;
}

// An unusable VORN_POLICY_PAGER falls through to PAGER, then to less, then to more; nullopt means
// none was found.
std::optional<PagerCommand> choose_pager() {
  for (const char* name : kPagerEnvNames) {
    const std::string configured = env_or_empty(name);
    if (configured.empty()) continue;
    if (std::optional<PagerCommand> command = parse_simple_pager_command(configured)) return command;
  }
  for (const char* candidate : {"less", "more"}) {
    if (std::optional<std::string> executable = find_executable(candidate)) return PagerCommand{*executable};
  }
  return std::nullopt;
}

// Returns false only when nothing was started, so the caller can print the text instead. Once the
// pager has started it returns true even if it was stopped, so the text is never shown twice. The
// modes are saved and the signal handlers installed before the spawn, and their destructors undo
// them when this returns.
bool send_to_pager(std::string_view text, const PagerCommand& command) {
  if (command.empty()) return false;
  int fds[2];
  // Both ends are close-on-exec; the child still gets the read end, because dup2 onto stdin clears
  // that flag on the new descriptor.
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
    // WNOHANG returns 0 only while the pager is still running; a pager that already exited is
    // reaped here and the modes are left alone.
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

// When no pager is found or it cannot be started, the text is written to the console as it is.
void page_or_print_text(std::string_view text, Console& console) {
  if (std::optional<PagerCommand> command = choose_pager()) {
    if (send_to_pager(text, *command)) return;
  }
  write_console_text(console, text);
}

}  // namespace vorn_cli::render
