#include "term/pager_process.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/bin_dir.h"
#include "support/fake_daemon.h"
#include "support/process.h"
#include "support/recording_console.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "term/pager_command.h"

namespace vorn_cli::term {
namespace {

using testing::BinDir;
using testing::FakeDaemon;
using testing::PtyProcess;
using testing::RecordingConsole;
using testing::ScopedEnv;
using testing::TempDir;

// A pager that keeps its arguments, its environment and what it was sent.
std::string recording_pager(const BinDir& dir) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.path() + "/args\nenv > " + dir.path() + "/env\ncat > " +
         dir.path() + "/text\n";
}

TEST(SendToPagerTest, SendsTheTextWithTheEnvironment) {
  BinDir bin;
  const std::string pager = bin.add("pager", recording_pager(bin));
  {
    ScopedEnv env;
    env.unset("LESSCHARSET").unset("SUDO_USER").unset("SUDO_UID");
    EXPECT_TRUE(send_to_pager("第一行\nline two\n", {pager, "-R", "a b"}));
    EXPECT_EQ(bin.read("text"), "第一行\nline two\n");
    EXPECT_EQ(bin.read("args"), "-R\na b\n");
    EXPECT_NE(bin.read("env").find("LESSCHARSET=utf-8\n"), std::string::npos);
    EXPECT_EQ(bin.read("env").find("LESSSECURE="), std::string::npos);
  }
  {
    ScopedEnv env;
    env.set("LESSCHARSET", "");
    EXPECT_TRUE(send_to_pager("x", {pager}));
    EXPECT_NE(bin.read("env").find("LESSCHARSET=\n"), std::string::npos);
  }
  if (::geteuid() == 0) {
    // Root through sudo: the pager must offer no shell escape.
    ScopedEnv env;
    env.set("SUDO_USER", "operator").set("LESSSECURE", "0");
    EXPECT_TRUE(send_to_pager("x", {pager}));
    EXPECT_NE(bin.read("env").find("LESSSECURE=1\n"), std::string::npos);
    EXPECT_EQ(bin.read("env").find("LESSSECURE=0"), std::string::npos);
  }
}

TEST(SendToPagerTest, PagerThatStopsReadingOrCannotStart) {
  BinDir bin;
  const std::string quitter = bin.add("quitter", "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(send_to_pager(std::string(4 << 20, 'x'), {quitter}));
  EXPECT_FALSE(send_to_pager("x", {bin.path() + "/missing"}));
  EXPECT_FALSE(send_to_pager("x", {bin.add("plain", "text", 0644)}));
}

TEST(SendToPagerTest, InterruptEndsThePagerAndTheClientGoesOn) {
  BinDir bin;
  // The interrupt key reaches the client while the pager shows the text.
  const std::string pager = bin.add("pager", "#!/bin/sh\ncat > /dev/null\nkill -INT $PPID\nexec sleep 30\n");
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  EXPECT_TRUE(send_to_pager("text\n", {pager}));
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(PageOrPrintTest, WithoutAPagerTheTextIsWrittenOnce) {
  BinDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path()).unset("VORN_POLICY_PAGER").unset("PAGER");
  RecordingConsole console(true);
  page_or_print_text("plain copy\n", console);
  EXPECT_EQ(console.dump(), std::vector<std::string>{"raw: plain copy\n"});
}

// The client paging a long session list through the real less on a
// pseudo-terminal, as an operator sees it: however less ends, the terminal
// is left in the modes and on the screen it had before, and the command
// ends with its own status.
class PagerOnATerminalTest : public ::testing::Test {
 protected:
  enum class End { kInterruptKey, kKilledFromOutside, kQuitKey };

  void SetUp() override {
    if (!find_executable("less")) GTEST_SKIP() << "less is not installed";
  }

  static JsonObject session_list(int count) {
    JsonObject data{{"sessions", Json::array()}, {"count", count}};
    for (int i = 0; i < count; ++i) {
      data["sessions"].push_back({{"session_id", "session-" + std::to_string(i)},
                                  {"state", "OPEN"},
                                  {"stage_goal", "CREATED"},
                                  {"target_id", "demo-host"}});
    }
    return data;
  }

  PtyProcess start_session_list() {
    const std::optional<std::string> unset;
    return PtyProcess({testing::cli_binary(), "session", "list"},
                      {{"VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string()},
                       {"TERM", "xterm-256color"},
                       {"PATH", "/usr/bin:/bin"},
                       {"LESSHISTFILE", "-"},
                       {"PAGER", unset},
                       {"VORN_POLICY_PAGER", unset},
                       {"CI", unset},
                       {"LESS", unset},
                       {"LESSOPEN", unset},
                       {"LESSCLOSE", unset},
                       {"COLUMNS", unset},
                       {"LINES", unset}});
  }

  // The pager the client started: its child named less.
  static std::optional<pid_t> pager_of(pid_t client) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line) || line.find("(less) ") == std::string::npos) continue;
      // "pid (comm) state ppid ..."
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      pid_t parent = 0;
      if (rest >> state >> parent && parent == client) return std::stoi(entry.path().filename().string());
    }
    return std::nullopt;
  }

  TempDir dir_;
  FakeDaemon daemon_{dir_.path() / "d.sock"};
};

TEST_F(PagerOnATerminalTest, TheTerminalIsBackHoweverLessEnds) {
  termios fresh{};
  {
    // The modes a new terminal starts with, which the client leaves alone.
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ::tcgetattr(slave, &fresh);
    ::close(master);
    ::close(slave);
  }
  struct Case {
    const char* name;
    int sessions;
    End end;
  };
  const Case cases[] = {
      {"interrupt key while less shows the text", 100, End::kInterruptKey},
      // More than a pipe holds: the client is still writing when the key
      // comes.
      {"interrupt key while the text is still being written", 5000, End::kInterruptKey},
      {"less killed from outside", 100, End::kKilledFromOutside},
      {"less quit with its own key", 100, End::kQuitKey},
  };
  constexpr std::string_view kEnterAlternate = "\x1b[?1049h";
  constexpr std::string_view kLeaveAlternate = "\x1b[?1049l";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.add_final(true, "OK", session_list(c.sessions));
    PtyProcess client = start_session_list();
    ASSERT_TRUE(client.wait_for(kEnterAlternate)) << client.output();
    ASSERT_TRUE(client.wait_for("session-0", std::chrono::milliseconds(5000), client.output().find(kEnterAlternate)))
        << client.output();
    // less has taken the terminal over: the test below is not vacuous.
    EXPECT_EQ(client.modes().c_lflag & (ECHO | ICANON), 0u);
    switch (c.end) {
      case End::kInterruptKey: client.write("\x03"); break;
      case End::kQuitKey: client.write("q"); break;
      case End::kKilledFromOutside: {
        const std::optional<pid_t> pager = pager_of(client.pid());
        ASSERT_TRUE(pager.has_value());
        ASSERT_EQ(::kill(*pager, SIGKILL), 0);
        break;
      }
    }
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    const termios after = client.modes();
    EXPECT_EQ(after.c_lflag, fresh.c_lflag);
    EXPECT_EQ(after.c_iflag, fresh.c_iflag);
    EXPECT_EQ(after.c_oflag, fresh.c_oflag);
    // Back on the normal screen exactly once: by less's own exit, or by the
    // client after it; never a second time, which moves the cursor on some
    // terminals.
    const std::string& out = client.output();
    std::size_t leaves = 0;
    for (std::size_t at = out.find(kLeaveAlternate); at != std::string::npos; at = out.find(kLeaveAlternate, at + 1)) {
      ++leaves;
    }
    EXPECT_EQ(leaves, 1u) << out;
    const std::size_t last_leave = out.rfind(kLeaveAlternate);
    EXPECT_TRUE(last_leave != std::string::npos && last_leave > out.rfind(kEnterAlternate)) << out;
  }
}

}  // namespace
}  // namespace vorn_cli::term
