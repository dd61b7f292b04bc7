// Paging and prompts on a real terminal: a private tmux server runs this
// test binary again as a probe in a pane of known size, and the outer test
// reads what the probe, the pager and the pane saw. Skipped where tmux is
// missing.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "render/final.h"
#include "term/pager_command.h"

namespace vorn_cli {
namespace {

namespace fs = std::filesystem;

// Runs paging and prompt scenarios on a real terminal. The probe run is chosen by the mode in
// kProbeVar and writes what it saw into files in the shared kProbeDirVar directory: "modes",
// "answer" and finally "done". The outer fixture builds that directory, starts the probe in a tmux
// pane through a generated shell script, and polls for "done" under a deadline. It then checks
// those files, files written by a fake pager and the captured pane.
constexpr const char* kProbeVar = "VORN_RENDER_TTY_PROBE";
constexpr const char* kProbeDirVar = "VORN_RENDER_TTY_DIR";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sixty session rows, many more than the pane's 30 lines.
FinalEnvelope long_session_list() {
  FinalEnvelope final;
  final.ok = true;
  final.code = "OK";
  final.data = JsonObject::object();
  final.data["sessions"] = Json::array();
  for (int i = 0; i < 60; ++i) {
    final.data["sessions"].push_back(
        {{"session_id", "session-" + std::to_string(i)}, {"state", "OPEN"}, {"stage_goal", "CREATED"}});
  }
  final.data["count"] = 60;
  return final;
}

// The probe: run in the pane, never on its own.
TEST(TerminalSessionProbe, Run) {
  // Without the variable the probe skips, so an ordinary run of the suite passes over it.
  const char* mode = std::getenv(kProbeVar);
  if (mode == nullptr) GTEST_SKIP() << "runs only inside a terminal session test";
  const fs::path dir = std::getenv(kProbeDirVar);
  if (std::string(mode) == "page") {
    render_final(long_session_list(), false, nullptr, nullptr, PagerMode::kAuto);
    // After paging, the terminal modes of stdin are recorded so the outer test can check that echo
    // and canonical input were left on.
    termios modes{};
    ::tcgetattr(STDIN_FILENO, &modes);
    std::ofstream(dir / "modes") << ((modes.c_lflag & ECHO) ? "echo " : "noecho ")
                                 << ((modes.c_lflag & ICANON) ? "icanon" : "noicanon");
  } else if (std::string(mode) == "prompt") {
    // The prompt is written raw with no newline; the outer test checks it waits on that line and
    // reads the typed answer.
    stdout_console().write_raw("确认基于自动调整后的参数创建 session？[y/N] ");
    std::string answer;
    std::getline(std::cin, answer);
    std::ofstream(dir / "answer") << answer;
  }
  // Written last, so once "done" exists the other result files are complete.
  std::ofstream(dir / "done") << "done";
}

class TerminalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!term::find_executable("tmux")) GTEST_SKIP() << "tmux is not installed";
    // mkdtemp replaces the XXXXXX in place, and the filled pattern becomes the fixture's
    // directory.
    char pattern[] = "/tmp/vorn_render_tty_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    socket_ = (dir_ / "tmux.sock").string();
  }
  void TearDown() override {
    if (dir_.empty()) return;
    // Killing the private server ends the pane and anything still running in it before the
    // directory is removed.
    tmux("kill-server");
    fs::remove_all(dir_);
  }

  int tmux(const std::string& args) const {
    // -f /dev/null ignores any user tmux configuration, and -S keeps the server on a socket inside
    // the temporary directory. The return is std::system's status, 0 on success.
    return std::system(("tmux -f /dev/null -S " + socket_ + " " + args + " >/dev/null 2>&1").c_str());
  }

  std::string pane() const {
    const fs::path out = dir_ / "pane";
    std::system(
        ("tmux -f /dev/null -S " + socket_ + " capture-pane -p -t probe > " + out.string() + " 2>/dev/null").c_str());
    return read_file(out);
  }

  // Starts the probe in a 100x30 pane with `exports` (shell lines).
  void start_probe(const std::string& mode, const std::string& exports) {
    const fs::path script = dir_ / "probe.sh";
    // The script unsets CI, LESS, COLUMNS and LINES so the client sees the pane's own size and
    // settings. It then execs this same binary through /proc/self/exe, filtered to the probe test.
    std::ofstream(script) << "#!/bin/sh\nunset CI LESS COLUMNS LINES\nexport " << kProbeVar << "=" << mode << " "
                          << kProbeDirVar << "=" << dir_.string() << "\n"
                          << exports << "exec " << fs::read_symlink("/proc/self/exe").string()
                          << " --gtest_filter=TerminalSessionProbe.Run\n";
    ::chmod(script.c_str(), 0755);
    ASSERT_EQ(tmux("new-session -d -s probe -x 100 -y 30 " + script.string()), 0);
  }

  template <typename Ready>
  bool wait_for(Ready ready) const {
    // Polls every 10 ms for up to 10 seconds and returns false on timeout, so each caller's
    // assertion prints the pane.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  bool done() const { return fs::exists(dir_ / "done"); }

  fs::path dir_;
  std::string socket_;
};

TEST_F(TerminalSessionTest, LongListGoesToThePagerAsPlainText) {
  const fs::path pager = dir_ / "pager";
  // A fake pager records whether its stdout is a terminal and its environment, then saves
  // everything it was sent.
  std::ofstream(pager) << "#!/bin/sh\n[ -t 1 ] && echo tty > " << (dir_ / "pager_stdout").string() << "\nenv > "
                       << (dir_ / "pager_env").string() << "\ncat > " << (dir_ / "paged").string() << "\n";
  ::chmod(pager.c_str(), 0755);
  // The pager command carries an argument, so this also checks that the command is split into
  // program and arguments.
  start_probe("page", "export VORN_POLICY_PAGER='" + pager.string() + " -R'\n");
  ASSERT_TRUE(wait_for([&] { return done(); })) << pane();

  const std::string paged = read_file(dir_ / "paged");
  EXPECT_NE(paged.find("session-59"), std::string::npos);
  // No escape byte may reach the pager.
  EXPECT_EQ(paged.find('\x1b'), std::string::npos);
  // Drawn at the pane's width.
  EXPECT_NE(paged.find("╮\n"), std::string::npos);
  // The distance from the start of ╭ to ╮ is ╭ plus 98 border dashes, which makes 100 columns: the
  // pane's width.
  EXPECT_EQ(paged.find("╮\n") - paged.find("╭"), std::string("╭").size() + 98 * std::string("─").size());
  EXPECT_EQ(read_file(dir_ / "pager_stdout"), "tty\n");
  // The pager is started with LESSCHARSET set for UTF-8.
  EXPECT_NE(read_file(dir_ / "pager_env").find("LESSCHARSET=utf-8"), std::string::npos);
  // The pager showed the list; the client drew nothing itself.
  EXPECT_EQ(pane().find("session-0"), std::string::npos);
}

// Interrupts a real less while it shows the list. The probe must still finish, and "echo icanon"
// shows the terminal was restored.
TEST_F(TerminalSessionTest, InterruptInLessLeavesAUsableTerminal) {
  if (!term::find_executable("less")) GTEST_SKIP() << "less is not installed";
  start_probe("page", "export VORN_POLICY_PAGER=less\n");
  ASSERT_TRUE(wait_for([&] { return pane().find("session-0") != std::string::npos; })) << pane();
  ASSERT_EQ(tmux("send-keys -t probe C-c"), 0);
  ASSERT_TRUE(wait_for([&] { return done(); })) << pane();
  EXPECT_EQ(read_file(dir_ / "modes"), "echo icanon");
}

// Types "yes" into the pane after the prompt appears and expects the probe to have read exactly
// that line.
TEST_F(TerminalSessionTest, PromptWaitsOnItsLineForTheAnswer) {
  start_probe("prompt", "");
  ASSERT_TRUE(wait_for([&] { return pane().find("[y/N]") != std::string::npos; })) << pane();
  ASSERT_EQ(tmux("send-keys -t probe yes Enter"), 0);
  ASSERT_TRUE(wait_for([&] { return done(); })) << pane();
  EXPECT_EQ(read_file(dir_ / "answer"), "yes");
}

}  // namespace
}  // namespace vorn_cli
