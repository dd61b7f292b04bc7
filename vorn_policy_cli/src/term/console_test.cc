/*
 * Tests TextConsole against real outputs. A pseudo-terminal covers terminal detection, size,
 * colour and neutralised controls. A temporary file covers the unstyled path, a string covers
 * capture, and a pipe with its read end closed covers write failure. Tests that depend on COLUMNS,
 * LINES, TERM or NO_COLOR set them through ScopedEnv, which restores them afterwards.
 */
#include "term/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "support/scoped_env.h"

namespace vorn_cli {
namespace {

using testing::ScopedEnv;

// A pseudo-terminal whose slave side a console draws on; what it drew is
// read back from the master side.
class Pty {
 public:
  // The window size given to openpty is what TIOCGWINSZ reports on the slave side, so the
  // console's size() can be checked against it.
  Pty(unsigned short columns, unsigned short rows) {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = rows;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) ADD_FAILURE() << "openpty";
    // Output exactly as written: no newline translation.
    termios modes{};
    ::tcgetattr(slave_, &modes);
    ::cfmakeraw(&modes);
    ::tcsetattr(slave_, TCSANOW, &modes);
    // The console writes through this stream; closing it also closes the slave descriptor.
    stream_ = ::fdopen(slave_, "w");
    ::fcntl(master_, F_SETFL, O_NONBLOCK);
  }
  // The slave is closed through its stream, and the master separately.
  ~Pty() {
    if (stream_ != nullptr) std::fclose(stream_);
    ::close(master_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  std::FILE* stream() { return stream_; }
  std::string drain() {
    std::string out;
    char buf[4096];
    // The master is non-blocking, so once every written byte is read, read returns -1 and the loop
    // ends instead of waiting.
    for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::FILE* stream_ = nullptr;
};

TEST(TextConsoleTest, OnATerminalStylesAndNeutralisesControls) {
  ScopedEnv env;
  // COLUMNS and LINES are removed so the size must come from the ioctl on the pty, and TERM and
  // NO_COLOR are set so colour is on.
  env.unset("COLUMNS").unset("LINES").set("TERM", "xterm").unset("NO_COLOR");
  Pty pty(50, 12);
  TextConsole console(pty.stream());
  EXPECT_TRUE(console.is_terminal());
  EXPECT_EQ(console.size().width, 50);
  EXPECT_EQ(console.size().height, 12);

  // The OSC command with its BEL and the two-byte UTF-8 control must all appear as visible escapes
  // inside the bold-red SGR pair, followed by a line end.
  console.print(
      "ERROR X: \x1b]0;title\x07 \xc2\x9b"
      "31m",
      Style::kBoldRed);
  EXPECT_EQ(pty.drain(), "\x1b[1;31mERROR X: \\x1b]0;title\\x07 \\x9b31m\x1b[0m\n");

  Table table("t", {"c"});
  table.add_row({"\x1b[2J"});
  console.print(table);
  const std::string drawn = pty.drain();
  EXPECT_NE(drawn.find("\\x1b[2J"), std::string::npos);
  // The clear-screen sequence reaches the terminal only as visible text, never as a live escape.
  EXPECT_EQ(drawn.find("\x1b[2J"), std::string::npos);
  // The box takes the terminal's width.
  EXPECT_NE(drawn.find("╭" +
                       [] {
                         std::string rule;
                         // A one-column table on 50 columns has a frame of 3*1+1=4, so the column
                         // gets 46 and the top rule draws 46+2=48 dashes between its corners.
                         for (int i = 0; i < 48; ++i) rule += "─";
                         return rule;
                       }() +
                       "╮"),
            std::string::npos);

  // Even on a terminal, write_raw adds no style and no line end.
  console.write_raw("prompt [y/N] ");
  EXPECT_EQ(pty.drain(), "prompt [y/N] ");
}

TEST(TextConsoleTest, NoColorAndADumbTerminalTurnColourOff) {
  struct Case {
    const char* name;
    std::optional<std::string> no_color;
    std::optional<std::string> term;
    bool coloured;
  };
  // An empty NO_COLOR counts as unset, TERM is compared without regard to case, and a missing TERM
  // keeps colour.
  const Case cases[] = {
      {"a terminal", std::nullopt, "xterm-256color", true},
      {"no TERM at all", std::nullopt, std::nullopt, true},
      {"NO_COLOR empty", "", "xterm", true},
      {"NO_COLOR set", "1", "xterm", false},
      {"NO_COLOR any value", "false", "xterm", false},
      {"dumb", std::nullopt, "dumb", false},
      {"DUMB", std::nullopt, "DUMB", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set_or_unset("NO_COLOR", c.no_color).set_or_unset("TERM", c.term);
    // A fresh pty for each case, so each drain sees only that case's output.
    Pty pty(40, 10);
    TextConsole console(pty.stream());
    console.print("ERROR X: \x1b", Style::kBoldRed);
    EXPECT_EQ(pty.drain(), c.coloured ? "\x1b[1;31mERROR X: \\x1b\x1b[0m\n" : "ERROR X: \\x1b\n");
  }
}

TEST(TextConsoleTest, OffATerminalTextIsUnstyledAndControlsAreText) {
  // A regular file is never a terminal, so nothing is styled.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  {
    // The console is destroyed before the file is read back; it does not own the stream, which is
    // closed below.
    TextConsole console(file);
    EXPECT_FALSE(console.is_terminal());
    console.print("line \x1b[31m", Style::kBoldRed);
    console.write_text("text \x1b]0;t\x07\n");
    console.write_raw("raw \x1b\n");
  }
  std::rewind(file);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf, file);
  std::fclose(file);
  // print and write_text show ESC as text; write_raw passes it through unchanged.
  EXPECT_EQ(std::string(buf, n), "line \\x1b[31m\ntext \\x1b]0;t\\x07\nraw \x1b\n");
}

TEST(TextConsoleTest, SizeComesFromColumnsAndLinesThenTheTerminal) {
  // One pty serves every case: each case makes a new console, and size is read at each call
  // anyway.
  Pty pty(90, 30);
  struct Case {
    const char* name;
    std::optional<std::string> columns;
    std::optional<std::string> lines;
    int width;
    int height;
  };
  // "0" and "abc" are both rejected, so both dimensions fall back to the terminal's 90 by 30. With
  // only COLUMNS set, the height still comes from the terminal.
  const Case cases[] = {
      {"terminal", std::nullopt, std::nullopt, 90, 30},
      {"both variables", "120", "40", 120, 40},
      {"columns only", "100", std::nullopt, 100, 30},
      {"not positive numbers are ignored", "0", "abc", 90, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.set_or_unset("COLUMNS", c.columns).set_or_unset("LINES", c.lines);
    TextConsole console(pty.stream());
    EXPECT_EQ(console.size().width, c.width);
    EXPECT_EQ(console.size().height, c.height);
  }
}

TEST(TextConsoleTest, CaptureDrawsAtItsWidthUncolouredWithControlsAsText) {
  std::string plain;
  TextConsole capture(&plain, {44});
  EXPECT_FALSE(capture.is_terminal());
  EXPECT_EQ(capture.size().width, 44);
  capture.print("a\x1b[1m", Style::kBold);
  capture.print(Panel("p", "x"));
  // The first nine bytes are the escaped line and its line end, with no SGR around them, because a
  // capture is never coloured.
  EXPECT_EQ(plain.substr(0, 9), "a\\x1b[1m\n");
  // No raw ESC appears anywhere in the capture, from the line or from the panel.
  EXPECT_EQ(plain.find('\x1b'), std::string::npos);
}

TEST(TextConsoleTest, WriteFailureIsRememberedNotRaised) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  std::FILE* stream = ::fdopen(fds[1], "w");
  // SIGPIPE is ignored while the console writes, so the write fails with an error instead of
  // ending the test process; the old handler is put back afterwards.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  {
    TextConsole console(stream);
    // Whether fwrite buffers or not, the flush after it fails, so the failure is seen by this
    // call.
    console.print("lost");
    EXPECT_TRUE(console.write_failed());
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  std::fclose(stream);
}

}  // namespace
}  // namespace vorn_cli
