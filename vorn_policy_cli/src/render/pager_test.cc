/*
 * Exercises the pager interface with table-driven cases: escape stripping, the paging inputs,
 * shell-style splitting, pager selection and running a real pager process. BinDir makes a
 * temporary directory of shell scripts that tests put on PATH through ScopedEnv, so program
 * lookups find only those files; the directory is deleted with the object. recording_pager writes
 * a script that saves its arguments, environment and standard input as files in that same
 * directory, and the send_to_pager tests read these files back after the call returns. Each case
 * sets its environment in a fresh ScopedEnv inside the loop.
 */
#include "render/pager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/render_recording_console.h"
#include "support/render_scoped_env.h"

namespace vorn_cli::render {
namespace {

namespace fs = std::filesystem;
using testing::RecordingConsole;
using testing::ScopedEnv;

// A directory of small executables that stands in for PATH.
class BinDir {
 public:
  BinDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable array and
    // not a string literal.
    char pattern[] = "/tmp/vorn_pager_test_XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp";
    path_ = pattern;
  }
  // remove_all also deletes the files that the recording pager wrote.
  ~BinDir() { fs::remove_all(path_); }
  // Copying is deleted so that only one object ever removes the directory.
  BinDir(const BinDir&) = delete;
  BinDir& operator=(const BinDir&) = delete;

  // Returns the absolute path so that expectations can compare it with what lookup resolves; pass
  // mode 0644 to get a file that exists but is not executable.
  std::string add(const std::string& name, const std::string& script, mode_t mode = 0755) {
    const fs::path file = path_ / name;
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(file) << script;
    ::chmod(file.c_str(), mode);
    return file.string();
  }
  std::string path() const { return path_.string(); }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path path_;
};

// A pager that keeps its arguments, its environment and what it was sent.
std::string recording_pager(const BinDir& dir) {
  // printf '%s\n' "$@" writes one argument per line, so an argument holding a space such as "a b"
  // stays on a single line of the args file.
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.path() + "/args\nenv > " + dir.path() + "/env\ncat > " +
         dir.path() + "/text\n";
}

TEST(StripAnsiTest, RemovesEscapeSequences) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // An OSC runs to the first BEL, even past an earlier ESC backslash; with no BEL it runs to the
  // last ESC backslash, and with neither only ESC and ']' are dropped. A lone ESC, an unfinished
  // CSI and ESC followed by a byte below 0x40 are kept.
  const Case cases[] = {
      {"colour around a word", "\x1b[31mred\x1b[0m", "red"},
      {"private parameters", "a\x1b[?25lb", "ab"},
      {"window title ended by BEL", "\x1b]0;title\x07text", "text"},
      {"window title ended by ESC backslash", "\x1b]0;title\x1b\\text", "text"},
      {"command runs to the first BEL across escapes",
       "\x1b]a\x1b\\b\x07"
       "c",
       "c"},
      {"without BEL to the last ESC backslash", "\x1b]a\x1b\\b\x1b\\c", "c"},
      {"command with no end loses ESC and ]", "\x1b]0;title", "0;title"},
      {"lone ESC stays", "a\x1b", "a\x1b"},
      {"ESC [ at the end stays", "a\x1b[12", "a\x1b[12"},
      {"ESC below 0x40 stays", "\x1b(B", "\x1b(B"},
      {"two-character escapes", "\x1bMx\x1b_", "x"},
      {"ESC and a digit stays",
       "\x1b"
       "7x",
       "\x1b"
       "7x"},
      {"plain text", "中文 text", "中文 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_ansi(c.in), c.out);
  }
  // Long inputs without terminators stay linear (no regex, no backtracking
  // over the whole rest for every ESC).
  std::string hostile;
  // Every unterminated ESC ']' 'x' loses its first two bytes, so 200000 repeats leave 200000 'x'
  // bytes.
  for (int i = 0; i < 200000; ++i) hostile += "\x1b]x";
  EXPECT_EQ(strip_ansi(hostile).size(), 200000u);
}

TEST(PagingInputsTest, LineCountCiAndCandidates) {
  // A trailing newline does not start a new line and '\r' is not a separator: "a\r\nb\r" has one
  // '\n' and no final '\n', so it counts 1 + 1 = 2.
  EXPECT_EQ(line_count(""), 0u);
  EXPECT_EQ(line_count("a"), 1u);
  EXPECT_EQ(line_count("a\n"), 1u);
  EXPECT_EQ(line_count("a\n\n"), 2u);
  EXPECT_EQ(line_count("a\nb"), 2u);
  EXPECT_EQ(line_count("a\r\nb\r"), 2u);

  struct Ci {
    std::optional<std::string> value;
    bool ci;
  };
  // Values are lowercased but never trimmed, so " false" counts as CI.
  const Ci cis[] = {{std::nullopt, false}, {"", false}, {"False", false}, {"NO", false},   {"0", false},
                    {"true", true},        {"1", true}, {"yes", true},    {" false", true}};
  for (const Ci& c : cis) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set_or_unset("CI", c.value);
    EXPECT_EQ(running_in_ci(), c.ci);
  }

  struct Rows {
    const char* data;
    std::size_t rows;
  };
  // An array under "sessions" wins even when it is empty (0 rows despite two events); only a
  // non-array "sessions" falls through to "events".
  const Rows rows[] = {
      {R"({"sessions": [], "events": [1, 2]})", 0},
      {R"({"sessions": [1, 2, 3]})", 3},
      {R"({"sessions": {"events": []}, "events": [1, 2]})", 2},
      {R"({"events": null})", 0},
      {"{}", 0},
  };
  for (const Rows& r : rows) {
    SCOPED_TRACE(r.data);
    EXPECT_EQ(page_candidate_rows(Json::parse(r.data)), r.rows);
    EXPECT_EQ(can_page_data(Json::parse(r.data)), r.rows > 0);
  }
}

TEST(PagingInputsTest, TerminalAllowsPager) {
  struct Case {
    std::optional<std::string> term;
    std::optional<std::string> ci;
    bool terminal;
    bool allowed;
  };
  // TERM is compared without regard to case ("DUMB", "Unknown"), and CI set to "False" does not
  // block the pager.
  const Case cases[] = {
      {"xterm", std::nullopt, true, true},   {std::nullopt, std::nullopt, true, false},
      {"DUMB", std::nullopt, true, false},   {"Unknown", std::nullopt, true, false},
      {"xterm", "1", true, false},           {"xterm", "False", true, true},
      {"xterm", std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term.value_or("<unset>") + "/" + c.ci.value_or("<unset>"));
    ScopedEnv env;
    env.set_or_unset("TERM", c.term).set_or_unset("CI", c.ci);
    EXPECT_EQ(terminal_allows_pager(RecordingConsole(c.terminal)), c.allowed);
  }
}

TEST(PagingInputsTest, ShouldPageByModeAndHeight) {
  auto text_of_lines = [](int n) { return std::string(static_cast<std::size_t>(n), '\n'); };
  struct Case {
    PagerMode mode;
    int height;
    int width;
    int lines;
    bool paged;
  };
  // Two rows are kept free: at height 24, 22 rows are visible, so 22 lines print and 23 page.
  // Heights 2 and 3 both give max(h - 2, 1) = 1 row. Height 0 is first raised to 1, which also
  // gives 1 row, so 2 lines page.
  const Case cases[] = {
      {PagerMode::kNever, 24, 80, 500, false}, {PagerMode::kAlways, 24, 80, 1, true},
      {PagerMode::kAuto, 24, 80, 22, false},   {PagerMode::kAuto, 24, 80, 23, true},
      {PagerMode::kAuto, 2, 80, 1, false},     {PagerMode::kAuto, 3, 80, 2, true},
      {PagerMode::kAuto, 0, 80, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.height) + " rows, " + std::to_string(c.lines) + " lines");
    EXPECT_EQ(should_page_text(text_of_lines(c.lines), RecordingConsole(true, {c.width, c.height}), c.mode), c.paged);
  }
  // Widths below 40 are raised to 40 and larger widths pass through unchanged.
  EXPECT_EQ(terminal_width(RecordingConsole(true, {30, 24})), 40);
  EXPECT_EQ(terminal_width(RecordingConsole(true, {120, 24})), 120);
  EXPECT_EQ(terminal_height(RecordingConsole(true, {120, 0})), 1);
}

TEST(PagerCommandTest, ShellSplitting) {
  using Words = std::vector<std::string>;
  struct Case {
    const char* raw;
    std::optional<Words> words;
  };
  // Operator runs become words of their own even without spaces (">&" stays one word). Single
  // quotes keep '|'. Inside double quotes a backslash escapes '"' and '\' but stays before 'd'. ''
  // yields an empty word, and whitespace-only input yields no words.
  const Case cases[] = {
      {"less -R", Words{"less", "-R"}},
      {"  less\t-R \n", Words{"less", "-R"}},
      {"less | cat", Words{"less", "|", "cat"}},
      {"less>out", Words{"less", ">", "out"}},
      {"less >&2", Words{"less", ">&", "2"}},
      {"less '-Pa|b'", Words{"less", "-Pa|b"}},
      {"less \"a\\\"b\\\\c\\d\"", Words{"less", "a\"b\\c\\d"}},
      {"less a\\ b", Words{"less", "a b"}},
      {"less ''", Words{"less", ""}},
      {"less # -R", Words{"less"}},
      {"less#x -R", Words{"less"}},
      {"less 'open", std::nullopt},
      {"less \"open", std::nullopt},
      {"less \\", std::nullopt},
      {"   ", Words{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(shell_split(c.raw), c.words);
  }
}

TEST(PagerCommandTest, RefusesShellSyntaxShellsAndUnknownPrograms) {
  BinDir bin;
  const std::string less = bin.add("less", "#!/bin/sh\n");
  bin.add("zsh", "#!/bin/sh\n");
  bin.add("notexec", "#!/bin/sh\n", 0644);
  ScopedEnv env;
  env.set("PATH", bin.path());
  using Command = std::optional<PagerCommand>;
  // An absolute path is accepted as given and is not looked up in PATH.
  const std::string by_path = less + " -F";
  struct Case {
    std::string raw;
    Command command;
  };
  // A word holding an operator is refused even when it came from quotes, as are backticks and zsh,
  // which here is executable on PATH. A name that is not on PATH, or that names a file without the
  // execute bit, is also refused. An accepted first word is replaced by its resolved path.
  const Case cases[] = {
      {"less -R", PagerCommand{less, "-R"}},
      {"less | cat", std::nullopt},
      {"less >&2", std::nullopt},
      {"less ';'", std::nullopt},
      {"less `id`", std::nullopt},
      {"less a&&b", std::nullopt},
      {"less 'a&&b'", std::nullopt},
      {"zsh", std::nullopt},
      {"/bin/bash", std::nullopt},
      {"sh -c less", std::nullopt},
      {"missing-pager", std::nullopt},
      {"notexec", std::nullopt},
      {"less 'open", std::nullopt},
      {"   ", std::nullopt},
      {by_path, PagerCommand{less, "-F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parse_simple_pager_command(c.raw), c.command);
  }
}

TEST(PagerCommandTest, ChoosesSettingThenFallbacks) {
  BinDir bin;
  const std::string less = bin.add("less", "#!/bin/sh\n");
  const std::string mine = bin.add("mine", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::optional<std::string> vorn;
    std::optional<std::string> pager;
    bool with_less;
    std::optional<PagerCommand> command;
  };
  // PATH holds only the scripts directory, so the last fallback, more, is never found.
  const Case cases[] = {
      {"own setting first", "mine -x", "less", true, PagerCommand{mine, "-x"}},
      {"PAGER when own unset", std::nullopt, "less -R", true, PagerCommand{less, "-R"}},
      {"unusable own setting falls to PAGER", "mine | cat", "mine", true, PagerCommand{mine}},
      {"empty settings skipped", "", "", true, PagerCommand{less}},
      {"shell refused, less used", std::nullopt, "/bin/bash", true, PagerCommand{less}},
      {"nothing usable", std::nullopt, "missing", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the last case removes less; the cases before it can still fall back to it.
    if (!c.with_less) fs::remove(less);
    ScopedEnv env;
    env.set("PATH", bin.path()).set_or_unset("VORN_POLICY_PAGER", c.vorn).set_or_unset("PAGER", c.pager);
    EXPECT_EQ(choose_pager(), c.command);
  }
}

TEST(SendToPagerTest, SendsTheTextWithTheEnvironment) {
  BinDir bin;
  const std::string pager = bin.add("pager", recording_pager(bin));
  {
    ScopedEnv env;
    // With LESSCHARSET unset the pager sees LESSCHARSET=utf-8; with SUDO_USER and SUDO_UID unset,
    // no LESSSECURE is added.
    env.unset("LESSCHARSET").unset("SUDO_USER").unset("SUDO_UID");
    // Arguments reach the program as separate argv entries with no further splitting.
    EXPECT_TRUE(send_to_pager("第一行\nline two\n", {pager, "-R", "a b"}));
    EXPECT_EQ(bin.read("text"), "第一行\nline two\n");
    EXPECT_EQ(bin.read("args"), "-R\na b\n");
    EXPECT_NE(bin.read("env").find("LESSCHARSET=utf-8\n"), std::string::npos);
    EXPECT_EQ(bin.read("env").find("LESSSECURE="), std::string::npos);
  }
  {
    ScopedEnv env;
    // A LESSCHARSET that is set, even to an empty value, is passed through unchanged.
    env.set("LESSCHARSET", "");
    EXPECT_TRUE(send_to_pager("x", {pager}));
    EXPECT_NE(bin.read("env").find("LESSCHARSET=\n"), std::string::npos);
  }
  // This runs only when the tests run as root; SUDO_USER then forces LESSSECURE=1 over the 0 that
  // was set.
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
  // The pager exits without reading, yet 4 << 20 bytes (4 MiB) are written to it; the call still
  // returns true because the pager did start.
  EXPECT_TRUE(send_to_pager(std::string(4 << 20, 'x'), {quitter}));
  // A missing file and a non-executable text file both fail to start, so both calls return false.
  EXPECT_FALSE(send_to_pager("x", {bin.path() + "/missing"}));
  EXPECT_FALSE(send_to_pager("x", {bin.add("plain", "text", 0644)}));
}

TEST(SendToPagerTest, InterruptEndsThePagerAndTheClientGoesOn) {
  BinDir bin;
  // The interrupt key reaches the client while the pager shows the text.
  const std::string pager = bin.add("pager", "#!/bin/sh\ncat > /dev/null\nkill -INT $PPID\nexec sleep 30\n");
  // The SIGINT disposition is saved before the call and compared after it, to check that it was
  // put back.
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
  // With no setting and an empty PATH directory, no pager can be chosen.
  env.set("PATH", bin.path()).unset("VORN_POLICY_PAGER").unset("PAGER");
  RecordingConsole console(true);
  page_or_print_text("plain copy\n", console);
  // Exactly one console entry shows that the text was written once and not paged as well.
  EXPECT_EQ(console.dump(), std::vector<std::string>{"raw: plain copy\n"});
}

}  // namespace
}  // namespace vorn_cli::render
