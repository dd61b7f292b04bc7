/*
 * Tests the logging module from its pure helpers up to live sinks: logfmt formatting and quoting,
 * level parsing, rotation-size saturation and the per-thread context scopes, then InitLogging and
 * ShutdownLogging with stderr captured through std::clog and a log file under a temporary
 * directory. The fixture swaps std::clog's buffer in SetUp and restores it only after
 * ShutdownLogging in TearDown, so each sink test ends with logging off. The rotation tests fill a
 * 1 MiB file to check retention, modes and line counts, and the last test drives
 * RotatedFileCollector's name rule directly.
 */
#include "logging/logging.h"
#include "logging/rotated_file_collector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "test_support.h"

namespace vorn_policy::logging {
namespace {

namespace fs = std::filesystem;
using vorn_policy::testing::ReadFile;
using vorn_policy::testing::Repeated;
using vorn_policy::testing::TempDir;
using vorn_policy::testing::WriteFile;

// Splits on '\n' with getline, so a trailing newline adds no empty element and an empty string
// gives zero lines, which the tests use to mean nothing was written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Uses stat, so a symlink is followed and the target's mode is reported; 0xFFFF marks a failed
// stat and can never equal a value masked by 07777, so a missing path fails any mode expectation.
unsigned Mode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// service defaults to false, which keeps the event off stderr: only service events go there, as
// FileGetsEveryEventStderrOnlyServiceEvents checks.
ServiceEvent Event(std::string component, std::string message, bool service = false) {
  ServiceEvent event;
  event.component = std::move(component);
  event.message = std::move(message);
  event.service_event = service;
  return event;
}

// ---------------------------------------------------------------------------
// Pure parts: line format, levels, rotation size.

TEST(FormatLogfmtLine, WritesTheFieldsInOrderAndOmitsUnsetOnes) {
  // Each expected line has a fixed field order (component, request, module, action, session,
  // policy, event, status, error, errno, elapsed_ms, then message last), and fields left unset do
  // not appear.
  ServiceEvent starting = Event("daemon", "daemon starting");
  starting.status_code = "STARTING";

  ServiceEvent all;
  all.component = "c";
  all.message = "m";
  all.request_id = "r";
  all.module = "mo";
  all.action = "a";
  all.session_id = "s";
  all.policy_id = "p";
  all.event_id = "e";
  all.status_code = "st";
  all.error_code = "er";
  all.errno_value = "13";
  all.duration_ms = "42";

  // An empty component and an explicitly empty module are both omitted, while message is always
  // written and becomes "-" when empty; the next case shows that "-" given as a value behaves the
  // same way.
  ServiceEvent empty_fields = Event("", "");
  empty_fields.module = "";

  struct Case {
    int level;
    ServiceEvent event;
    std::string expected;
  } cases[] = {
      {kLevelInfo, starting,
       R"(timestamp="2026-12-13T17:41:27.123" severity=info component="daemon" status="STARTING" message="daemon starting")"},
      {kLevelDebug, all,
       R"(timestamp="2026-12-13T17:41:27.123" severity=debug component="c" request="r" module="mo" action="a" session="s" policy="p" event="e" status="st" error="er" errno="13" elapsed_ms="42" message="m")"},
      {kLevelFatal, empty_fields, R"(timestamp="2026-12-13T17:41:27.123" severity=fatal message="-")"},
      {kLevelTrace, Event("-", "-"), R"(timestamp="2026-12-13T17:41:27.123" severity=trace message="-")"},
      {kLevelWarning, Event("x", "m"), R"(timestamp="2026-12-13T17:41:27.123" severity=warning component="x" message="m")"},
      {kLevelError, Event("x", "m"), R"(timestamp="2026-12-13T17:41:27.123" severity=error component="x" message="m")"},
  };
  for (const auto& c : cases) {
    // The timestamp is passed in rather than read from the clock, so every expected line is exact.
    EXPECT_EQ(FormatLogfmtLine(c.level, c.event, "2026-12-13T17:41:27.123"), c.expected);
  }
}

TEST(FormatLogfmtLine, QuotesValues) {
  struct Case {
    std::string value;
    std::string quoted;
  } cases[] = {
      {std::string("a\"b\\c\t\x1b"), R"("a\"b\\c\t\u001b")"},
      {"line\nnext\rend", R"("line\nnext\rend")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"del\x7f", "\"del\x7f\""},
      {"策略 ok = \"x\"", "\"策略 ok = \\\"x\\\"\""},
      {"\xff\xfe", "\"\xff\xfe\""},
      // Short values whose only escape is near their end.
      {"abcde\n", R"("abcde\n")"},
      {"abc\"", R"("abc\"")"},
      // Long values, with escapes on either side of each 8-byte boundary.
      {"0123456\"89abcdef\\ghijklmnopq\nrstuvwxyz!#",
       R"("0123456\"89abcdef\\ghijklmnopq\nrstuvwxyz!#")"},
      {"01234567\t9abcdef\x1f~\x7f\xc3\xa9\xe2\x82\xac-\x20\x21 ok\"",
       "\"01234567\\t9abcdef\\u001f~\x7f\xc3\xa9\xe2\x82\xac- ! ok\\\"\""},
      {std::string(17, '"'), R"(")" + Repeated(R"(\")", 17) + R"(")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    ServiceEvent event = Event("-", c.value);
    // The same value goes into policy as well as message, so the quoting is checked on a
    // context-style field too; component "-" is omitted from the expected line.
    event.policy_id = c.value;
    EXPECT_EQ(FormatLogfmtLine(kLevelInfo, event, "T"),
              "timestamp=\"T\" severity=info policy=" + c.quoted + " message=" + c.quoted);
  }
}

TEST(FormatLocalTimestamp, HasMillisecondsAndNoZone) {
  // Local time with millisecond precision and no zone offset, the same shape the sink tests match
  // with their timestamp regex.
  EXPECT_TRUE(std::regex_match(FormatLocalTimestamp(),
                               std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3})")));
}

TEST(ParseLevel, AcceptsOnlyExactNames) {
  struct Case {
    std::string name;
    std::optional<int> level;
  } cases[] = {
      {"trace", 0},          {"debug", 1},          {"info", 2},      {"warning", 3},
      {"error", 4},          {"fatal", 5},          {"INFO", std::nullopt},
      {"warn", std::nullopt}, {"", std::nullopt},    {"info ", std::nullopt},
  };
  // Names are case-sensitive, untrimmed and have no aliases, and map to 0 (trace) up to 5 (fatal)
  // in rising severity.
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.name), c.level) << c.name;
}

// Megabytes are shifted left by 20; with a 64-bit uintmax_t, (2^44 - 1) << 20 equals 2^64 - 2^20
// and still fits, while 2^44 << 20 would be 2^64, so that input and everything above must clamp to
// the maximum.
TEST(RotationSizeBytes, SaturatesInsteadOfOverflowing) {
  constexpr std::uintmax_t kMax = std::numeric_limits<std::uintmax_t>::max();
  constexpr std::int64_t kLargestExact = (std::int64_t{1} << 44) - 1;
  EXPECT_EQ(RotationSizeBytes(1), 1048576u);
  EXPECT_EQ(RotationSizeBytes(20), 20u * 1048576u);
  EXPECT_EQ(RotationSizeBytes(kLargestExact), static_cast<std::uintmax_t>(kLargestExact) << 20);
  EXPECT_EQ(RotationSizeBytes(kLargestExact + 1), kMax);
  EXPECT_EQ(RotationSizeBytes(std::numeric_limits<std::int64_t>::max()), kMax);
}

// ---------------------------------------------------------------------------
// Per-thread context.

TEST(LogContext, ScopesSetAndRestoreTheThreadContext) {
  // Outside any scope every context field reads "-", except component, which reads "daemon" as the
  // later check shows.
  ASSERT_EQ(CurrentLogContext().request_id, "-");
  {
    ScopedLogRequestId outer_id("req-1");
    {
      // The later duplicate "module" wins, giving "policies"; "component" and the wrongly cased
      // "Module" are not accepted as keys; "errno" fills errno_value.
      ScopedLogContext context({{"module", "sessions"},
                                {"component", "ignored"},
                                {"module", "policies"},
                                {"errno", "2"},
                                {"status_code", "OK"},
                                {"Module", "ignored"}});
      EXPECT_EQ(CurrentLogContext().module, "policies");
      EXPECT_EQ(CurrentLogContext().errno_value, "2");
      EXPECT_EQ(CurrentLogContext().status_code, "OK");
      EXPECT_EQ(CurrentLogContext().component, "daemon");
      {
        ScopedLogRequestId inner_id("req-2");
        // A request_id key in a context overrides the ScopedLogRequestId opened just before it.
        ScopedLogContext inner({{"request_id", "req-3"}, {"action", "apply"}});
        EXPECT_EQ(CurrentLogContext().request_id, "req-3");
      }
      // Closing the inner scopes restores the outer request id and resets action to "-", which the
      // inner context had set.
      EXPECT_EQ(CurrentLogContext().request_id, "req-1");
      EXPECT_EQ(CurrentLogContext().action, "-");
    }
    // The context's fields go back to "-" while the outer ScopedLogRequestId still holds, so the
    // two scopes restore independently.
    EXPECT_EQ(CurrentLogContext().request_id, "req-1");
    EXPECT_EQ(CurrentLogContext().module, "-");
    EXPECT_EQ(CurrentLogContext().errno_value, "-");
    EXPECT_EQ(CurrentLogContext().status_code, "-");
  }
  EXPECT_EQ(CurrentLogContext().request_id, "-");
}

// ---------------------------------------------------------------------------
// Sinks. Standard error is captured by swapping std::clog's buffer; the buffer
// counts flushes so the flush rule can be checked.

class CountingBuf : public std::stringbuf {
 public:
  // Counts sync() calls, which an ostream flush makes on its buffer, so a test can tell whether a
  // sink flushed stderr.
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The swap must come before InitLogging so the stderr sink writes into err_.
    old_buf_ = std::clog.rdbuf(&err_);
    // The "log" directory does not exist yet; InitLogging is expected to create it.
    config_.file_path = dir_ / "log" / "daemon.log";
  }
  void TearDown() override {
    // Logging is stopped before the buffer is restored, so no sink writes to err_ after std::clog
    // stops pointing at it.
    ShutdownLogging();
    std::clog.rdbuf(old_buf_);
  }

  std::string Err() const { return err_.str(); }
  std::string File() const { return ReadFile(config_.file_path); }

  TempDir dir_;
  LoggingConfig config_;
  CountingBuf err_;
  std::streambuf* old_buf_ = nullptr;
};

// The checks run in order format, level, flush level, sinks: each case fails one check with every
// later value also wrong, e.g. the second case has both level and flush level invalid and must
// report the level.
TEST_F(LoggingTest, OptionChecksFailInOrderAndLeaveLoggingOff) {
  struct Case {
    std::string format, level, flush_level;
    bool stderr_enabled, file_enabled;
    std::string code, message;
  } cases[] = {
      {"json", "bad", "bad", false, false, "INVALID_LOG_FORMAT", "logging.format must be logfmt"},
      {"logfmt", "INFO", "bad", false, false, "INVALID_LOG_LEVEL",
       "logging.level must be trace/debug/info/warning/error/fatal"},
      {"logfmt", "info", "warn", false, false, "INVALID_LOG_LEVEL",
       "logging.flush_level must be trace/debug/info/warning/error/fatal"},
      {"logfmt", "info", "warning", false, false, "INVALID_LOG_SINK",
       "at least one logging sink must be enabled"},
  };
  for (const auto& c : cases) {
    // A working set-up first: a failed repeat must tear it down.
    ASSERT_TRUE(InitLogging(config_).ok());
    LoggingConfig bad = config_;
    bad.format = c.format;
    bad.level = c.level;
    bad.flush_level = c.flush_level;
    bad.stderr_enabled = c.stderr_enabled;
    bad.file_enabled = c.file_enabled;
    base::Status status = InitLogging(bad);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message(), c.message);
    // Nothing may reach stderr or the file after a failed set-up; the file stays absent because a
    // successful set-up does not create it before the first line.
    EmitError(Event("daemon", "after failure", true));
    LogError("daemon", "after failure", base::Status("X", "y"));
  }
  EXPECT_EQ(Err(), "");
  EXPECT_FALSE(fs::exists(config_.file_path));
}

// "plain" is a regular file, so creating a directory under it fails with ENOTDIR; the first case
// also has invalid rotation values, which shows the directory is made before the rotation settings
// are checked.
TEST_F(LoggingTest, FileSinkSetupFailures) {
  WriteFile(dir_ / "plain", "x");
  struct Case {
    fs::path file_path;
    std::int64_t rotation_size_mb, retained_files;
    std::string code, message;
  } cases[] = {
      {dir_ / "plain" / "sub" / "d.log", 0, 0, "LOG_DIR_CREATE_FAILED",
       "failed to create log directory: Not a directory"},
      {dir_ / "r" / "d.log", 0, 1, "INVALID_LOG_ROTATION",
       "logging.rotation_size_mb must be greater than 0"},
      {dir_ / "r" / "d.log", -3, 1, "INVALID_LOG_ROTATION",
       "logging.rotation_size_mb must be greater than 0"},
      {dir_ / "r" / "d.log", 1, 0, "INVALID_LOG_ROTATION", "logging.retained_files must be at least 1"},
  };
  for (const auto& c : cases) {
    LoggingConfig config = config_;
    config.file_path = c.file_path;
    config.rotation_size_mb = c.rotation_size_mb;
    config.retained_files = c.retained_files;
    base::Status status = InitLogging(config);
    EXPECT_EQ(status.code(), c.code) << c.file_path;
    EXPECT_EQ(status.message(), c.message);
    // The stderr sink made before the failure is gone again.
    LogError("daemon", "after failure", base::Status("X", "y"));
  }
  EXPECT_EQ(Err(), "");
}

TEST_F(LoggingTest, NothingIsWrittenBeforeInitOrAfterShutdown) {
  EmitFatal(Event("daemon", "too early", true));
  ASSERT_TRUE(InitLogging(config_).ok());
  EmitInfo(Event("daemon", "while up", true));
  ShutdownLogging();
  EmitFatal(Event("daemon", "too late", true));
  LogError("daemon", "too late", base::Status("X", "y"));
  ShutdownLogging();  // a second shutdown is harmless

  // Every file in the log directory is read, so a line that ended up in a rotated copy is still
  // counted.
  const std::string rotated_and_active = [&] {
    std::string all;
    for (const auto& entry : fs::directory_iterator(config_.file_path.parent_path())) {
      all += ReadFile(entry.path());
    }
    return all;
  }();
  // Only the "while up" event may be written, once to the file and once to stderr.
  EXPECT_EQ(Lines(rotated_and_active).size(), 1u) << rotated_and_active;
  EXPECT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_EQ(Err().find("too"), std::string::npos);
}

TEST_F(LoggingTest, FileGetsEveryEventStderrOnlyServiceEvents) {
  ASSERT_TRUE(InitLogging(config_).ok());

  ServiceEvent starting = Event("daemon", "daemon starting", true);
  starting.status_code = "STARTING";
  EmitInfo(starting);
  EmitInfo(Event("store", "store initialized"));
  // Debug is below the default level and is dropped even though it is a service event.
  EmitDebug(Event("daemon", "below the level", true));
  LogError("daemon", "server fatal", base::Status("ACCEPT_FAILED", "boom"));

  const auto file = Lines(File());
  ASSERT_EQ(file.size(), 3u) << File();
  const std::string ts = R"(timestamp="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}")";
  EXPECT_TRUE(std::regex_match(
      file[0], std::regex(ts + R"( severity=info component="daemon" status="STARTING" message="daemon starting")")))
      << file[0];
  EXPECT_TRUE(std::regex_match(
      file[1], std::regex(ts + R"( severity=info component="store" message="store initialized")")))
      << file[1];
  // LogError puts the status code in both status and error and appends the status message to the
  // message after ": ".
  EXPECT_TRUE(std::regex_match(
      file[2], std::regex(ts + R"( severity=error component="daemon" status="ACCEPT_FAILED" error="ACCEPT_FAILED" message="server fatal: boom")")))
      << file[2];

  const auto err = Lines(Err());
  ASSERT_EQ(err.size(), 2u) << Err();
  // The stderr copy is the file line with a level prefix, <6> for info and <3> for error; the
  // non-service "store" event is absent.
  EXPECT_EQ(err[0], "<6>" + file[0]);
  EXPECT_EQ(err[1], "<3>" + file[2]);
}

TEST_F(LoggingTest, StderrIsFlushedOnlyFromTheFlushLevel) {
  ASSERT_TRUE(InitLogging(config_).ok());
  // The sync count is read after set-up so that any flush during InitLogging does not count.
  const int before = err_.syncs;
  EmitInfo(Event("daemon", "info", true));
  // Info is below the default flush level, so the line is written to stderr without a flush.
  EXPECT_EQ(err_.syncs, before);
  EXPECT_EQ(Lines(Err()).size(), 1u);
  // A warning flushes both sinks even when stderr does not take the event.
  EmitWarning(Event("daemon", "warning"));
  EXPECT_GT(err_.syncs, before);
  EXPECT_EQ(Lines(Err()).size(), 1u);
  EXPECT_EQ(Lines(File()).size(), 2u);
}

TEST_F(LoggingTest, LevelsAndSinkChoiceAreConfigurable) {
  // With level error, warning and info are dropped, a non-service error is kept off stderr, and
  // the disabled file sink never creates the file.
  config_.level = "error";
  config_.file_enabled = false;
  ASSERT_TRUE(InitLogging(config_).ok());
  EmitWarning(Event("daemon", "dropped", true));
  EmitInfo(Event("daemon", "dropped"));
  EmitError(Event("daemon", "not a service event"));
  EmitFatal(Event("daemon", "kept", true));
  EXPECT_EQ(Lines(Err()).size(), 1u) << Err();
  EXPECT_NE(Err().find("<2>timestamp="), std::string::npos);
  EXPECT_NE(Err().find("message=\"kept\""), std::string::npos);
  EXPECT_FALSE(fs::exists(config_.file_path));

  // A repeated set-up replaces the first one.
  config_.level = "trace";
  config_.stderr_enabled = false;
  config_.file_enabled = true;
  // The second set-up turns stderr off, so the stderr line count stays at the single fatal line
  // from the first set-up.
  ASSERT_TRUE(InitLogging(config_).ok());
  EmitTrace(Event("daemon", "trace", true));
  EXPECT_EQ(Lines(Err()).size(), 1u);
  EXPECT_NE(File().find("severity=trace"), std::string::npos);
}

// The context fills only fields the event never set; a context value of "-", as for policy_id,
// writes nothing.
TEST_F(LoggingTest, ContextFillsUnsetFieldsOnly) {
  ASSERT_TRUE(InitLogging(config_).ok());
  {
    ScopedLogRequestId id("req-7");
    ScopedLogContext context(
        {{"module", "sessions"}, {"action", "apply"}, {"session_id", "s1"}, {"policy_id", "-"}});
    EmitInfo(Event("daemon", "request started"));
    ServiceEvent own = Event("daemon", "own");
    own.module = "policies";
    own.action = "";
    // An explicitly empty action is not replaced by the context's "apply", so the line has no
    // action field at all, and the event's own module wins over the context's.
    EmitInfo(own);
  }
  EmitInfo(Event("daemon", "after"));

  const auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find(
                R"( component="daemon" request="req-7" module="sessions" action="apply" session="s1" message="request started")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"( component="daemon" request="req-7" module="policies" session="s1" message="own")"),
            std::string::npos)
      << lines[1];
  EXPECT_NE(lines[2].find(R"(severity=info component="daemon" message="after")"), std::string::npos)
      << lines[2];
}

// Held lines stay buffered until the outermost HeldLines scope ends, yet keep the timestamp and
// context from the moment they were emitted.
TEST_F(LoggingTest, HeldLinesAreWrittenAtScopeEndInOrderWithTheirOwnTimeAndContext) {
  ASSERT_TRUE(InitLogging(config_).ok());
  std::string logged_by;
  {
    HeldLines held;
    {
      ScopedLogRequestId id("req-1");
      EmitInfo(Event("daemon", "first", true));
    }
    {
      HeldLines inner;  // the outer one still holds when this ends
      EmitWarning(Event("daemon", "second"));
    }
    // logged_by is taken after both emits and before the sleep, so a line stamped when it is
    // written would compare greater.
    logged_by = FormatLocalTimestamp();
    EXPECT_EQ(File(), "");
    EXPECT_EQ(Err(), "");
    // Written at once, the lines would carry a later time than they were
    // logged at.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto lines = Lines(File());
  ASSERT_EQ(lines.size(), 2u) << File();
  EXPECT_NE(lines[0].find(R"( request="req-1" message="first")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(severity=warning component="daemon" message="second")"), std::string::npos) << lines[1];
  for (const std::string& line : lines) {
    // Timestamps have a fixed width, so the value right after the field prefix compares correctly
    // as plain text.
    const std::string timestamp = line.substr(std::string("timestamp=\"").size(), logged_by.size());
    EXPECT_LE(timestamp, logged_by) << line;
  }
  // Only the service event "first" reaches stderr, with its request id from the scope that had
  // already ended.
  EXPECT_EQ(Lines(Err()), std::vector<std::string>{"<6>" + lines[0]});

  // A release writes what is held, and what follows is written at once.
  {
    HeldLines held;
    EmitInfo(Event("daemon", "before release"));
    // Releasing writes the held line at once and stops holding for the rest of this scope, so the
    // scope's end adds nothing.
    ReleaseHeldLines();
    EXPECT_EQ(Lines(File()).size(), 3u);
    EmitInfo(Event("daemon", "after release"));
    EXPECT_EQ(Lines(File()).size(), 4u);
  }
  EXPECT_EQ(Lines(File()).size(), 4u);

  // Lines held when logging stops are dropped, as any line after it.
  {
    HeldLines held;
    EmitInfo(Event("daemon", "dropped"));
    // Stopping logging inside a hold discards the held line instead of writing it.
    ShutdownLogging();
  }
  EXPECT_EQ(File().find("dropped"), std::string::npos);
}

TEST_F(LoggingTest, DirectoryAndFileModes) {
  // An existing file with a wider mode is narrowed at set-up.
  WriteFile(config_.file_path, "");
  ::chmod(config_.file_path.c_str(), 0644);
  ::chmod(config_.file_path.parent_path().c_str(), 0755);
  // Set-up narrows the directory to 0700 and the existing file to 0600.
  ASSERT_TRUE(InitLogging(config_).ok());
  EXPECT_EQ(Mode(config_.file_path.parent_path()), 0700u);
  EXPECT_EQ(Mode(config_.file_path), 0600u);
  ShutdownLogging();

  // A missing directory chain and a file that does not exist yet.
  config_.file_path = dir_ / "a" / "b" / "new.log";
  ASSERT_TRUE(InitLogging(config_).ok());
  EXPECT_EQ(Mode(dir_ / "a" / "b"), 0700u);
  // The file is not created by set-up, only by the first line, and then with 0600.
  EXPECT_FALSE(fs::exists(config_.file_path));
  EmitInfo(Event("daemon", "first"));
  EXPECT_EQ(Mode(config_.file_path), 0600u);
}

// An operator may point the log file at something that is not a file of
// ours, such as a null device. Lines still go there, but its mode belongs to
// everyone who uses it and must stay as it was.
TEST_F(LoggingTest, ALinkedLogFileThatIsNoRegularFileKeepsItsMode) {
  const fs::path device = dir_ / "null-device";
  // Making a device node usually needs privileges, so the test skips rather than fails where that
  // is refused.
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here";
  }
  // A file system mounted without devices keeps the node from opening.
  if (const int fd = ::open(device.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else {
    GTEST_SKIP() << "cannot open a device node here";
  }
  ::chmod(device.c_str(), 0666);
  fs::create_directories(config_.file_path.parent_path());
  fs::create_symlink(device, config_.file_path);
  ASSERT_TRUE(InitLogging(config_).ok());
  EmitInfo(Event("daemon", "to the device"));
  ShutdownLogging();
  // The sink wrote through the symlink to the device, yet the device's 0666 mode is unchanged.
  EXPECT_EQ(Mode(device), 0666u);
}

// Matches any name starting with the active file name and a dot, so daemon.log.old is included;
// the callers allow for that.
std::vector<fs::path> RotatedCopies(const fs::path& active) {
  std::vector<fs::path> files;
  const std::string prefix = active.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(active.parent_path())) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) == 0) files.push_back(entry.path());
  }
  return files;
}

TEST_F(LoggingTest, RotationKeepsRetainedFilesIncludingEarlierRuns) {
  const fs::path log_dir = config_.file_path.parent_path();
  const fs::path earlier = fs::path(config_.file_path.string() + ".20200101_000000");
  const fs::path earlier_suffixed = fs::path(config_.file_path.string() + ".20200101_000000.1");
  WriteFile(earlier, "old run\n");
  WriteFile(earlier_suffixed, "old run\n");
  // The earlier copy is dated a year back so it sorts as oldest and is among the first deleted.
  fs::last_write_time(earlier, fs::file_time_type::clock::now() - std::chrono::hours(24 * 365));
  WriteFile(log_dir / "unrelated.txt", "keep\n");
  WriteFile(log_dir / "daemon.log.old", "keep\n");

  config_.rotation_size_mb = 1;
  config_.retained_files = 2;
  ASSERT_TRUE(InitLogging(config_).ok());
  const ServiceEvent big = Event("daemon", std::string(1000, 'x'));
  // Each line is a little over 1000 bytes, so 4000 lines are about 4 MB, roughly four rotations of
  // a 1 MiB file.
  for (int i = 0; i < 4000; ++i) EmitInfo(big);  // about four rotations

  // daemon.log.old is not a rotated copy and is never counted or removed.
  EXPECT_EQ(RotatedCopies(config_.file_path).size(), 3u);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_FALSE(fs::exists(earlier_suffixed));
  EXPECT_TRUE(fs::exists(log_dir / "unrelated.txt"));
  EXPECT_TRUE(fs::exists(log_dir / "daemon.log.old"));
  for (const auto& file : RotatedCopies(config_.file_path)) {
    if (file.filename() == "daemon.log.old") continue;
    EXPECT_LE(fs::file_size(file), 1048576u) << file;
    EXPECT_EQ(Mode(file), 0600u) << file;
  }
  EXPECT_EQ(Mode(config_.file_path), 0600u);

  // Stopping keeps the active file under the name the operator looks for.
  ShutdownLogging();
  // Stopping does not rotate the active file, so the copy count stays at three and daemon.log
  // remains.
  EXPECT_EQ(RotatedCopies(config_.file_path).size(), 3u);
  EXPECT_TRUE(fs::exists(config_.file_path));
}

// About 3 MB written at once gives several rotations inside one second; each needs a distinct
// suffixed name, and retained_files of 10 keeps every copy, so all 3000 lines must be found across
// the active file and the copies.
TEST_F(LoggingTest, RotationsWithinOneSecondLoseNoLines) {
  config_.rotation_size_mb = 1;
  config_.retained_files = 10;
  ASSERT_TRUE(InitLogging(config_).ok());
  const ServiceEvent big = Event("daemon", std::string(1000, 'y'));
  constexpr int kLines = 3000;
  for (int i = 0; i < kLines; ++i) EmitInfo(big);
  ShutdownLogging();

  const auto copies = RotatedCopies(config_.file_path);
  EXPECT_GE(copies.size(), 3u);
  std::size_t lines = Lines(ReadFile(config_.file_path)).size();
  for (const auto& file : copies) lines += Lines(ReadFile(file)).size();
  EXPECT_EQ(lines, static_cast<std::size_t>(kLines));
}

TEST(RotatedFileCollector, RecognisesOnlyItsOwnCopies) {
  // The directory part is only used for renames and scans, so this test touches no file.
  RotatedFileCollector collector("/var/log/x/daemon.log", 5);
  struct Case {
    std::string name;
    bool rotated;
  } cases[] = {
      {"daemon.log.20261214_133644", true},
      {"daemon.log.20261214_133644.1", true},
      {"daemon.log.20261214_133644.12", true},
      {"daemon.log", false},
      {"daemon.log.", false},
      {"daemon.log.20261214_13364", false},
      {"daemon.log.20261214-133644", false},
      {"daemon.log.20261214_133644.", false},
      {"daemon.log.20261214_133644.x", false},
      {"daemon.log.20261214_133644x", false},
      {"other.log.20261214_133644", false},
      {"xdaemon.log.20261214_133644", false},
  };
  // A copy name is the prefix, eight digits, '_', six digits, then optionally '.' and at least one
  // digit, and nothing more.
  for (const auto& c : cases) EXPECT_EQ(collector.IsRotatedName(c.name), c.rotated) << c.name;
}

}  // namespace
}  // namespace vorn_policy::logging
