/*
 * Tests render_final, which shows a daemon's final answer: error lines and failure summaries, a
 * details panel when no summary fits, the raw packet, the choice of stdout or stderr when no
 * console is given, and whether a list goes through a pager. final_of and session_list build the
 * inputs, and RecordingConsole records what was drawn. CapturedFd points a real file descriptor at
 * a temporary file so output written without a console can be read back. PagingTest installs a
 * shell-script pager that saves its input, so a test can tell whether paging happened. TERM, CI
 * and the pager variables are set through ScopedEnv in each test, so the host environment does not
 * decide the outcome.
 */
#include "render/final.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/recording_console.h"
#include "support/scoped_env.h"
#include "text/width.h"

namespace vorn_cli {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using testing::RecordingConsole;
using testing::ScopedEnv;

// Builds an envelope whose raw member mirrors the parsed fields in the order id, kind, ok, code,
// message, data, so raw-output tests can compare the whole packet text; the id is always "req-1"
// and `data` must be valid JSON text.
FinalEnvelope final_of(bool ok, const std::string& code, const std::string& message, const std::string& data) {
  FinalEnvelope final;
  final.id = "req-1";
  final.ok = ok;
  final.code = code;
  final.message = message;
  final.data = JsonObject::parse(data);
  final.raw = JsonObject::object();
  final.raw["id"] = final.id;
  final.raw["kind"] = "final";
  final.raw["ok"] = ok;
  final.raw["code"] = code;
  final.raw["message"] = message;
  final.raw["data"] = final.data;
  return final;
}

// JSON text with `count` open sessions whose ids are id_prefix plus the index (session-0,
// session-1, ...), all with the same timestamps, and a matching count member; the prefix lets a
// test put unusual characters into the first column.
std::string session_list(int count, const std::string& id_prefix = "session-") {
  JsonObject data = JsonObject::object();
  data["sessions"] = Json::array();
  for (int i = 0; i < count; ++i) {
    data["sessions"].push_back({{"session_id", id_prefix + std::to_string(i)},
                                {"state", "OPEN"},
                                {"stage_goal", "CREATED"},
                                {"created_at", 1709280309},
                                {"updated_at", 1709280309}});
  }
  data["count"] = count;
  return data.dump();
}

// What a file descriptor received while the object lived.
class CapturedFd {
 public:
  // Every C stream is flushed first so text buffered before the swap goes to the old target; a
  // duplicate of fd is kept so restore() can point fd back.
  explicit CapturedFd(int fd) : fd_(fd), file_(std::tmpfile()) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    ::dup2(::fileno(file_), fd_);
  }
  // Restoring before fclose keeps fd from referring to the temporary file after it is closed.
  ~CapturedFd() {
    restore();
    std::fclose(file_);
  }
  // Restores first, so reading ends the capture and later writes reach the original target; the
  // file is then read from its start.
  std::string text() {
    restore();
    std::rewind(file_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  // Runs once at most: saved_ becomes -1, so text() followed by the destructor restores only once.
  // The flush before dup2 pushes buffered output into the capture.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  std::FILE* file_;
  int saved_ = -1;
};

// CONFIRMATION_REQUIRED gets its own text; POLICY_PARAMS_CONFLICT gets its text only when the
// conflicts list has an entry; in every other case the daemon's message is returned unchanged.
TEST(FriendlyErrorMessageTest, ConfirmationFirstThenConflictsThenTheMessage) {
  struct Case {
    const char* code;
    const char* data;
    const char* text;
  };
  const Case cases[] = {
      {"CONFIRMATION_REQUIRED", R"({"conflicts": [{}]})",
       "session create needs confirmation for automatic parameter adjustment"},
      {"POLICY_PARAMS_CONFLICT", R"({"conflicts": [{}]})",
       "session not created because requested parameters conflict with an existing open session"},
      {"POLICY_PARAMS_CONFLICT", R"({"conflicts": []})", "daemon says"},
      {"NOT_FOUND", "{}", "daemon says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    FinalEnvelope final;
    final.code = c.code;
    final.message = "daemon says";
    final.data = Json::parse(c.data);
    EXPECT_EQ(render::detail::friendly_error_message(final), c.text);
  }
}

// Each case fixes what a failed answer draws on a terminal console under PagerMode::kAlways: the
// bold red error line, plus a one-row session table for a missing session. A failed list of 50
// sessions is neither paged nor tabled.
TEST(RenderFinalTest, ErrorLineThenFailureSummary) {
  struct Case {
    const char* name;
    FinalEnvelope final;
    Lines drawn;
  };
  const Case cases[] = {
      {"missing session",
       final_of(false, "NOT_FOUND", "session not found: s9", R"({"session": null, "session_id": "s9"})"),
       {"line(bold red): ERROR NOT_FOUND: session not found: s9",
        "table session [session | status]\n  [s9 | not found]"}},
      {"daemon unavailable shows only its line",
       final_of(false, "DAEMON_UNAVAILABLE", "vorn-policy-core 服务没有启动", R"({"hint": "systemctl start"})"),
       {"line(bold red): ERROR DAEMON_UNAVAILABLE: vorn-policy-core 服务没有启动"}},
      {"confirmation text replaces the message",
       final_of(false, "CONFIRMATION_REQUIRED", "raw message", R"({"conflicts": []})"),
       {"line(bold red): ERROR CONFIRMATION_REQUIRED: session create needs confirmation for automatic parameter "
        "adjustment"}},
      {"a failed list is never paged",
       final_of(false, "INTERNAL_ERROR", "boom", session_list(50)),
       {"line(bold red): ERROR INTERNAL_ERROR: boom"}},
  };
  ScopedEnv env;
  // A real TERM with CI unset would allow paging, so the empty pager output shows that failure
  // alone keeps the list from being paged.
  env.set("TERM", "xterm").unset("CI");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingConsole console(true);
    render_final(c.final, false, &console, nullptr, PagerMode::kAlways);
    EXPECT_EQ(console.dump(), c.drawn);
  }
}

// With no summary, the data goes into a details panel with the hidden keys plan_signature and mode
// removed at every depth; an empty data object draws nothing at all.
TEST(RenderFinalTest, DetailsWhenNoSummaryFits) {
  RecordingConsole console;
  render_final(final_of(true, "OK", "", R"({"answer": {"plan_signature": "s", "value": 1}, "mode": "x"})"), false,
               &console);
  EXPECT_EQ(console.dump(), Lines{"panel details\n{\n  \"answer\": {\n    \"value\": 1\n  }\n}"});
  console.clear();
  render_final(final_of(true, "OK", "", "{}"), false, &console);
  EXPECT_TRUE(console.dump().empty());
}

// With raw set, the raw member is written uncleaned and in member order, so mode and the non-ASCII
// key stay, followed by a newline.
TEST(RenderFinalTest, RawWritesTheWholePacket) {
  RecordingConsole console;
  render_final(final_of(false, "X", "m", R"({"mode": "plan", "中": 1})"), true, &console);
  EXPECT_EQ(console.dump(),
            Lines{"raw: {\n  \"id\": \"req-1\",\n  \"kind\": \"final\",\n  \"ok\": false,\n  \"code\": \"X\",\n"
                  "  \"message\": \"m\",\n  \"data\": {\n    \"mode\": \"plan\",\n    \"中\": 1\n  }\n}\n"});
}

// Without a console, the stream depends on the outcome: raw text and summaries go to stdout, and
// the error line goes to stderr. Each block opens fresh captures whose destructors restore the
// descriptors before the next block.
TEST(RenderFinalTest, ConsoleByOutcomeWhenNoneIsGiven) {
  {
    CapturedFd out(STDOUT_FILENO);
    CapturedFd err(STDERR_FILENO);
    render_final(final_of(false, "X", "m", "{}"), true);
    EXPECT_NE(out.text().find("\"code\": \"X\""), std::string::npos);
    EXPECT_EQ(err.text(), "");
  }
  {
    CapturedFd out(STDOUT_FILENO);
    CapturedFd err(STDERR_FILENO);
    render_final(final_of(false, "X", "m", "{}"), false);
    EXPECT_EQ(err.text(), "ERROR X: m\n");
    EXPECT_EQ(out.text(), "");
  }
  {
    CapturedFd out(STDOUT_FILENO);
    CapturedFd err(STDERR_FILENO);
    render_final(final_of(true, "OK", "", R"({"x": 1})"), false);
    EXPECT_NE(out.text().find("details"), std::string::npos);
    EXPECT_EQ(err.text(), "");
  }
}

// A terminal console with a recording pager configured; the pager keeps
// what it was sent.
class PagingTest : public ::testing::Test {
 protected:
  // Creates a private temporary directory holding an executable script that copies its stdin to
  // dir/paged, and names that script in VORN_POLICY_PAGER. TZ is UTC so the fixed timestamps
  // render the same text on any host.
  void SetUp() override {
    char pattern[] = "/tmp/vorn_render_paging_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const fs::path pager = dir_ / "pager";
    std::ofstream(pager) << "#!/bin/sh\ncat > " << (dir_ / "paged").string() << "\n";
    ::chmod(pager.c_str(), 0755);
    env_.set("TERM", "xterm-256color").unset("CI").set("VORN_POLICY_PAGER", pager.string()).set("TZ", "UTC");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file exists only if the script ran, so "<not paged>" means the pager was never started.
  std::string paged() const {
    std::ifstream in(dir_ / "paged");
    if (!in) return "<not paged>";
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  ScopedEnv env_;
};

// Under kAuto a list is paged when its lines exceed the height minus two (at least one row): 30
// rows on 24 lines pages, 2 rows do not, and 2 rows on a 3-line terminal leave one visible row and
// page. An empty sessions array decides before events, so it counts as zero rows.
TEST_F(PagingTest, DecisionByModeHeightAndData) {
  struct Case {
    const char* name;
    std::string data;
    PagerMode mode;
    int height;
    bool paged;
  };
  const Case cases[] = {
      {"long list, auto", session_list(30), PagerMode::kAuto, 24, true},
      {"short list, auto", session_list(2), PagerMode::kAuto, 24, false},
      {"short list on a low terminal, auto", session_list(2), PagerMode::kAuto, 3, true},
      {"one row, always", session_list(1), PagerMode::kAlways, 24, true},
      {"long list, never", session_list(30), PagerMode::kNever, 24, false},
      {"empty sessions decide over a long event list", R"({"sessions": [], "count": 0, "events": [1, 2, 3]})",
       PagerMode::kAlways, 24, false},
      {"events", R"({"session_id": "s", "events": [{"kind": "k"}]})", PagerMode::kAlways, 24, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the saved output first keeps one case's paging from showing up in the next case.
    fs::remove(dir_ / "paged");
    RecordingConsole console(true, {80, c.height});
    render_final(final_of(true, "OK", "", c.data), false, &console, nullptr, c.mode);
    EXPECT_EQ(paged() != "<not paged>", c.paged);
    // Paged or drawn, never both.
    EXPECT_EQ(console.dump().empty(), c.paged);
  }
}

// A non-terminal console, or a CI value that counts as true, turns paging off even under kAlways;
// the piped console then draws the summary in one item.
TEST_F(PagingTest, NoPagingOffATerminalOrUnderCi) {
  RecordingConsole pipe(false);
  render_final(final_of(true, "OK", "", session_list(30)), false, &pipe, nullptr, PagerMode::kAlways);
  EXPECT_EQ(paged(), "<not paged>");
  EXPECT_EQ(pipe.dump().size(), 1u);

  ScopedEnv ci;
  ci.set("CI", "true");
  RecordingConsole terminal(true);
  render_final(final_of(true, "OK", "", session_list(30)), false, &terminal, nullptr, PagerMode::kAlways);
  EXPECT_EQ(paged(), "<not paged>");
}

// The paged copy is the summary without colour escapes, padded to the terminal width but never
// below 40 columns, so at width 30 every line after the title is 40 wide.
TEST_F(PagingTest, PlainCopyIsTheSummaryUncolouredAtTheTerminalWidth) {
  for (const int width : {30, 120}) {
    SCOPED_TRACE(width);
    RecordingConsole console(true, {width, 24});
    // The session id carries an ESC byte, so the checks below show it became visible text and not
    // a control.
    render_final(final_of(true, "OK", "", session_list(1, "a\x1b[2J")), false, &console, nullptr, PagerMode::kAlways);
    const std::string text = paged();
    std::istringstream lines(text);
    std::string title;
    std::getline(lines, title);
    EXPECT_NE(title.find("sessions"), std::string::npos);
    // Never narrower than 40 columns.
    for (std::string line; std::getline(lines, line);)
      EXPECT_EQ(text::display_width(line), std::max(width, 40)) << line;
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    if (width == 120) {
      // Shown as the terminal would have shown it: the escape as text.
      EXPECT_NE(text.find("a\\x1b[2J0"), std::string::npos);
      EXPECT_NE(text.find("2024-03-01 08:05:09"), std::string::npos);
    }
  }
}

// PATH holds only the temporary directory, which has no less or more, and the named pager does not
// exist, so no pager is found and the plain copy reaches the console as a single raw write.
TEST_F(PagingTest, WithoutAPagerThePlainCopyIsWrittenOnce) {
  ScopedEnv env;
  env.set("VORN_POLICY_PAGER", "missing-pager").unset("PAGER").set("PATH", dir_.string());
  RecordingConsole console(true);
  const FinalEnvelope final = final_of(true, "OK", "", session_list(3));
  render_final(final, false, &console, nullptr, PagerMode::kAlways);
  ASSERT_EQ(console.dump().size(), 1u);
  EXPECT_EQ(console.dump()[0], "raw: " + render::detail::render_final_summary_as_plain_text(final, {}, console));
}

}  // namespace
}  // namespace vorn_cli
