// The command line as the operator meets it: words to packets, input errors,
// exit statuses and the daemon-unavailable answer, through the real binary.


#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "support/cli_fixture.h"

namespace vorn_cli {
namespace {

using testing::CliTest;
using testing::FakeReply;
using testing::final_packet;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::progress_packet;

using AppTest = CliTest;

// Every command line must send exactly one request, and that request's module, action and data
// must match the expected string.
TEST_F(AppTest, EachCommandSendsItsExactPacket) {
  struct Case {
    std::vector<std::string> words;
    const char* module_action_data;  // "module action data" with data compact in member order
  };
  const Case cases[] = {
      {{"check"}, "resources check {}"},
      {{"resources", "check"}, "resources check {}"},
      {{"list"}, "resources list {}"},
      {{"target", "list"}, "targets list {}"},
      {{"profile", "list"}, "profiles list {}"},
      {{"policy", "list"}, "policies list {}"},
      {{"target", "show", "T1"}, R"(targets show {"target_id":"T1"})"},
      {{"profile", "show", "P1"}, R"(profiles show {"profile_id":"P1"})"},
      {{"policy", "show", "X1"}, R"(policies show {"policy_id":"X1"})"},
      {{"target", "check"}, "targets check {}"},
      {{"target", "check", "T1"}, R"(targets check {"target_id":"T1"})"},
      {{"target", "check", ""}, R"(targets check {"target_id":""})"},
      {{"policy", "check", "X1"}, R"(policies check {"policy_id":"X1"})"},
      {{"session", "list"}, "sessions list {}"},
      {{"session", "status", "S1"}, R"(sessions status {"session_id":"S1"})"},
      {{"session", "pre-check", "S1"}, R"(sessions pre_check {"session_id":"S1"})"},
      {{"session", "backup", "S1"}, R"(sessions backup {"session_id":"S1"})"},
      {{"session", "apply", "S1"}, R"(sessions apply {"session_id":"S1"})"},
      {{"session", "verify", "S1"}, R"(sessions verify {"session_id":"S1"})"},
      {{"session", "commit", "S1"}, R"(sessions commit {"session_id":"S1"})"},
      {{"session", "rollback", "S1"}, R"(sessions rollback {"session_id":"S1"})"},
      {{"session", "monitor", "S1"}, R"(sessions monitor {"session_id":"S1"})"},
      {{"session", "close", "S1"}, R"(sessions close {"session_id":"S1","no_rollback":false})"},
      {{"session", "close", "--no-rollback", "S1"}, R"(sessions close {"session_id":"S1","no_rollback":true})"},
      {{"session", "discard", "S1"}, R"(sessions close {"session_id":"S1","no_rollback":true})"},
      {{"session", "events", "S1"}, R"(events list {"session_id":"S1","after_event_id":0,"page_size":1000})"},
      {{"policy", "status", "X1"}, R"(policies status {"policy_id":"X1"})"},
      {{"policy", "monitor", "X1"}, R"(policies monitor {"policy_id":"X1"})"},
      {{"policy", "events", "X1"}, R"(events list {"policy_id":"X1","after_event_id":0,"page_size":1000})"},
      {{"events", "list", "--session-id", "S1"}, R"(events list {"session_id":"S1","after_event_id":0,"page_size":1000})"},
      {{"events", "list", "--policy-id=X1", "--pager", "never"},
       R"(events list {"policy_id":"X1","after_event_id":0,"page_size":1000})"},
      {{"events", "list", "--policy-id", ""}, R"(events list {"policy_id":"","after_event_id":0,"page_size":1000})"},
      {{"session", "status", "服务-é"}, R"(sessions status {"session_id":"\u670d\u52a1-\u00e9"})"},
  };
  // The cases run one after another against the same daemon_, so each one is checked by the growth
  // of the request log rather than by its total size.
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& word : c.words) trace += word + " ";
    SCOPED_TRACE(trace);
    const std::size_t before = daemon_.requests().size();
    const ProcessResult result = cli(c.words);
    EXPECT_EQ(result.status, 0) << result.err;
    // Exactly one new request is expected, so a command that connected twice or not at all fails
    // here.
    ASSERT_EQ(daemon_.requests().size(), before + 1);
    const JsonObject request = JsonObject::parse(daemon_.requests().back());
    EXPECT_EQ(request["module"].get<std::string>() + " " + request["action"].get<std::string>() + " " +
                  request["data"].dump(-1, ' ', true),
              c.module_action_data);
    // The request id must end in "-1", after two numeric fields.
    EXPECT_TRUE(std::regex_match(request["id"].get<std::string>(), std::regex("ctl-[0-9]+-[0-9]+-1")));
    // Neither the 0x80 byte nor the 0xff byte may appear anywhere in the raw request text.
    EXPECT_EQ(daemon_.requests().back().find_first_of("\x80\xff"), std::string::npos);
  }
}

// Every line here must be refused before any connection is made. Each gets status 2, exactly one
// "ERROR: " line on standard error, and nothing on standard output.
TEST_F(AppTest, InputErrorsExitTwoWithOneErrorLineAndNoConnection) {
  const std::vector<std::vector<std::string>> cases = {
      {"session", "status"},
      {"session", "status", "--session-id", "S1"},
      {"session", "status", "S1", "S2"},
      {"session", "status", "S1", "--pager", "never"},
      {"session", "close", "S1", "--no-no-rollback"},
      {"session", "close", "S1", "--no-rollback=false"},
      {"session", "params", "import", "S1", "--input", "x", "--no-dry-run"},
      {"session", "params", "import", "S1", "--input", "x", "--no-yes"},
      {"session", "params", "show", "S1", "--format", "xml"},
      {"session", "list", "--pager", "sometimes"},
      {"session", "create"},
      {"session", "params", "validate", "S1"},
      {"policy", "params", "export", "X1"},
      {"completion", "install", "--shell", "bash"},
      {"completion", "install", "--shell", "tcsh", "--mode", "static"},
      {"session", "query", "S1"},
      {"target", "query", "T1"},
      {"profile", "query", "P1"},
      {"policy", "query", "X1"},
      {"target", "show"},
      {"events", "list"},
      {"events", "list", "--session-id", "S1", "--policy-id", "X1"},
      {"check", "list"},
      {"session", "list", "list"},
      {"session", "status", "S1", "__complete"},
      {"nosuchgroup"},
      {"session", "status", "S\xff"},
      {"session", "create", "--target", "\xc0\xaf"},
  };
  // The trace joins the words with blanks, so a failing case names itself.
  for (const std::vector<std::string>& words : cases) {
    std::string trace;
    for (const std::string& word : words) trace += word + " ";
    SCOPED_TRACE(trace);
    const ProcessResult result = cli(words);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.err.rfind("ERROR: ", 0), 0u) << result.err;
    // Exactly one newline means input_error printed a single line and nothing else was written
    // after it.
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_EQ(result.out, "");
  }
  // Checked once after all the cases: the daemon received no request from any of them.
  EXPECT_TRUE(daemon_.requests().empty());
}

// input_error passes the message through text::neutralize_controls. The control bytes it quotes,
// whether from a surplus word or a file name, show up as \x escapes.
TEST_F(AppTest, AnInputErrorShowsTheControlCharactersItQuotesAsText) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    const char* shown;
  };
  const Case cases[] = {
      {"a surplus word", {"session", "status", "S1", "\x1b]0;PWNED\x07"}, "\\x1b]0;PWNED\\x07"},
      {"a file name", {"session", "params", "import", "S1", "--input", "/nonexistent/\x1b[2J"}, "/nonexistent/\\x1b[2J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = cli(c.words);
    EXPECT_EQ(result.status, 2);
    EXPECT_NE(result.err.find(c.shown), std::string::npos) << result.err;
    // Neither a raw ESC nor a raw BEL may reach standard error.
    EXPECT_EQ(result.err.find_first_of("\x1b\x07"), std::string::npos) << result.err;
  }
}

// events list without either option must give exactly this one message, which names both
// --session-id and --policy-id.
TEST_F(AppTest, EventsListNamesBothOptionsInItsError) {
  EXPECT_EQ(cli({"events", "list"}).err, "ERROR: 必须且只能提供 --session-id 或 --policy-id 其中一个\n");
}

// --version wins even after a complete command line, and help is shown for an empty command line
// too. Neither one connects to the daemon.
TEST_F(AppTest, VersionAndHelpExitZeroWithoutConnecting) {
  const ProcessResult version = cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "1.1.0\n");
  EXPECT_EQ(cli({"session", "status", "S1", "--version"}).out, "1.1.0\n");
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"session", "-h"}, {"session", "params", "show", "--help"}, {}}) {
    const ProcessResult help = cli(words);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Usage"), std::string::npos);
  }
  // With no words at all, the root help is printed, and it includes the program's description.
  EXPECT_NE(cli({}).out.find("vorn-policy-core 命令行管理工具。"), std::string::npos);
  EXPECT_NE(cli({"completion"}).out.find("install"), std::string::npos);
  EXPECT_TRUE(daemon_.requests().empty());
}

// A failed answer is rendered as "ERROR NOT_FOUND: …" and exits 1. It never takes the "ERROR: "
// input-error form, and nothing goes to standard output.
TEST_F(AppTest, AFailedAnswerIsRenderedThenExitsOneWithoutAnInputErrorLine) {
  daemon_.add_final(false, "NOT_FOUND", JsonObject::object(), "target not found: T9");
  const ProcessResult result = cli({"target", "show", "T9"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("ERROR NOT_FOUND: target not found: T9\n", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find("ERROR: "), std::string::npos);
  EXPECT_EQ(result.out, "");
}

// Progress packets before the final OK packet do not change the exit status.
TEST_F(AppTest, AnOkAnswerAfterProgressExitsZero) {
  daemon_.add_reply(FakeReply{{progress_packet("apply", "p1", "ok", "done"),
                               final_packet(true, "OK", "applied", JsonObject{{"session_id", "S1"}})}});
  const ProcessResult result = cli({"session", "apply", "S1"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("S1"), std::string::npos);
}

// A stage exits 1 when its counts report a failed or skipped policy, yet it still prints its
// summary. monitor and status show the same counts but exit 0.
TEST_F(AppTest, AStageWhosePoliciesFailedOrWereSkippedExitsOneAfterItsSummary) {
  const JsonObject passed = JsonObject::parse(
      R"({"ok":true,"session_id":"S1","failed_policy_id":null,"failed_policy_ids":[],
          "counts":{"policies_total":2,"succeeded":2,"failed":0,"noop":0,"skipped":0}})");
  const JsonObject failed = JsonObject::parse(
      R"({"ok":true,"session_id":"S1","failed_policy_id":"pa","failed_policy_ids":["pa"],
          "counts":{"policies_total":2,"succeeded":1,"failed":1,"noop":0,"skipped":0}})");
  // Verify and the stages before commit count a policy the state machine
  // turned away without listing it.
  const JsonObject skipped = JsonObject::parse(
      R"({"ok":true,"session_id":"S1","failed_policy_id":null,"failed_policy_ids":[],"verify_result":null,
          "counts":{"policies_total":2,"succeeded":1,"failed":0,"unknown":0,"noop":0,"skipped":1,"peek":0}})");
  const JsonObject close_failed = JsonObject::parse(
      R"({"ok":true,"session_id":"S1","failed_policy_id":"pa",
          "counts":{"policies_total":2,"released":0,"closed":1,"rollback_succeeded":1,"rollback_not_needed":0,
                    "no_rollback":0,"failed":1}})");
  struct Case {
    std::vector<std::string> words;
    const JsonObject* data;
    int status;
  };
  const Case cases[] = {
      {{"session", "apply", "S1"}, &passed, 0},
      {{"session", "apply", "S1"}, &failed, 1},
      {{"session", "pre-check", "S1"}, &failed, 1},
      {{"session", "backup", "S1"}, &failed, 1},
      {{"session", "verify", "S1"}, &skipped, 1},
      {{"session", "commit", "S1"}, &skipped, 1},
      {{"session", "rollback", "S1"}, &failed, 1},
      {{"session", "close", "S1"}, &close_failed, 1},
      {{"session", "discard", "S1"}, &close_failed, 1},
      // A policy that cannot be monitored counts as failed there.
      {{"session", "monitor", "S1"}, &failed, 0},
      {{"session", "status", "S1"}, &failed, 0},
  };
  for (const Case& c : cases) {
    // c.words[1] is the session subcommand, so the trace names the stage together with the data it
    // was given.
    SCOPED_TRACE(c.words[1] + " " + c.data->dump());
    // One reply is queued for each case, so the cases use the daemon's answers in order.
    daemon_.add_reply(FakeReply{{final_packet(true, "OK", "done", *c.data)}});
    const ProcessResult result = cli(c.words);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, "");
    // The same summary either way.
    EXPECT_NE(result.out.find("session action"), std::string::npos) << result.out;
  }
}

// Hostile text arrives in every rendered place: the message, a resource field, a list cell, an
// event kind and the params output. The raw bytes must never reach the output, whether it is a
// pipe or standard error.
TEST_F(AppTest, ControlCharactersOfAnAnswerReachAPipeAsText) {
  // A window title, a colour and a C1 control sequence introducer.
  const std::string hostile = "t\x1b]0;PWNED\x07 \x1b[31mred\xc2\x9b" "2J";
  // The two-byte C1 introducer is shown as the single escape \x9b, and ESC and BEL are shown as
  // \x1b and \x07.
  const std::string shown = "t\\x1b]0;PWNED\\x07 \\x1b[31mred\\x9b2J";
  const std::string document = "[pa]\nnote = \"" + hostile + "\"\n";
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool ok;
    JsonObject data;
  };
  const Case cases[] = {
      {"policy show", {"policy", "show", "pa"}, true,
       {{"resource_type", "policy"}, {"resource", {{"policy_id", "pa"}, {"description", hostile}}}}},
      {"error line", {"policy", "show", "pa"}, false, JsonObject::object()},
      {"session list", {"session", "list"}, true,
       {{"sessions", Json::array({{{"session_id", hostile}, {"state", "OPEN"}}})}, {"count", 1}}},
      {"events list", {"events", "list", "--session-id", "S1"}, true,
       {{"session_id", "S1"}, {"events", Json::array({{{"event_id", 1}, {"kind", hostile}}})}}},
      {"params show as toml", {"policy", "params", "show", "pa"}, true,
       {{"toml_text", document}, {"policies_count", 1}}},
      {"params show as json", {"policy", "params", "show", "pa", "--format", "json"}, true,
       {{"toml_text", document}, {"policies", Json::array({{{"note", hostile}}})}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hostile text is also the packet's message, so the failed "error line" case shows it on
    // standard error.
    daemon_.add_reply(FakeReply{{final_packet(c.ok, c.ok ? "OK" : "X", hostile, c.data)}});
    const ProcessResult result = cli(c.words);
    const std::string both = result.out + result.err;
    EXPECT_EQ(both.find_first_of("\x1b\x07"), std::string::npos) << both;
    EXPECT_EQ(both.find("\xc2\x9b"), std::string::npos) << both;
    // Only the raw-byte checks apply to the JSON case; the shown form is not looked for there.
    if (std::string(c.name) != "params show as json") {
      EXPECT_NE(both.find(shown), std::string::npos) << both;
    }
  }
  // A document written out is the daemon's, byte for byte.
  daemon_.add_reply(FakeReply{{final_packet(true, "OK", "m", {{"toml_text", document}, {"policies_count", 1}})}});
  // params export writes the daemon's document unchanged, with no neutralising, so the exported
  // file stays byte for byte what the daemon sent.
  EXPECT_EQ(cli({"policy", "params", "export", "pa", "--output", "-"}).out, document);
}

// Runs the client on a pseudo-terminal, so colour is decided as for an operator's terminal. Colour
// is detected by any "\x1b[" in the output.
TEST_F(AppTest, ColourOnATerminalUnlessNoColorOrADumbTerminal) {
  struct Case {
    const char* name;
    testing::EnvChanges env;
    bool coloured;
  };
  const Case cases[] = {
      {"a terminal", {{"TERM", "xterm"}, {"NO_COLOR", std::nullopt}}, true},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {"TERM=dumb", {{"TERM", "dumb"}, {"NO_COLOR", std::nullopt}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.add_final(false, "NOT_FOUND", JsonObject::object(), "target not found: T9");
    testing::EnvChanges env = c.env;
    // The socket path is added to each case's environment, so every client reaches this fixture's
    // daemon.
    env["VORN_POLICY_CORE_SOCKET_PATH"] = daemon_.socket_path().string();
    testing::PtyProcess client({testing::cli_binary(), "target", "show", "T9"}, env);
    EXPECT_EQ(client.wait_exit(), 1);
    EXPECT_NE(client.output().find("ERROR NOT_FOUND: target not found: T9"), std::string::npos) << client.output();
    EXPECT_EQ(client.output().find("\x1b[") != std::string::npos, c.coloured) << client.output();
  }
}

TEST_F(AppTest, ProtocolAndTransportErrorsEndWithADiagnosticAndStatusOne) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    std::string diagnostic;
  };
  // A packet of the largest size a client reads, cut inside a string: the
  // parser's message quotes the string it read last.
  const std::string cut_string = R"({"kind":"final","data":")" + std::string(4194304 - 24, 'x');
  const std::string cut_fault = "parse error at line 1, column 4194305: syntax error while parsing value - invalid "
                                "string: missing closing quote; last read: '\"" +
                                std::string(4194304, 'x');
  const Case cases[] = {
      {"cut inside a string", {cut_string},
       "vorn_policy_cli: ProtocolError: invalid json packet: " + cut_fault.substr(0, 160) +
           "... (packet of 4194304 bytes)\n"},
      {"closed early", {progress_packet("apply", "p", "ok", "m")},
       "vorn_policy_cli: ProtocolError: daemon closed connection before final packet\n"},
      {"not an object", {"[]"}, "vorn_policy_cli: ProtocolError: packet must be a json object\n"},
      {"nested too deep", {std::string(600, '[') + std::string(600, ']')},
       "vorn_policy_cli: ProtocolError: invalid json packet: nesting depth exceeds 512\n"},
      {"kind holding control sequences", {R"({"id":"x","kind":"\u001b]0;title\u0007\u001b[31mred\u009b2J"})"},
       "vorn_policy_cli: ProtocolError: unknown packet kind: '\\x1b]0;title\\x07\\x1b[31mred\\x9b2J'\n"},
      // Longer than a client reads: its length and a short, neutralised start.
      {"larger than a client reads", {std::string("\x1b]0;PWNED\x07") + std::string(4250000 - 10, ' ')},
       "vorn_policy_cli: ProtocolError: packet too large: 4250000 bytes, more than the 4194304 a client reads; "
       "it begins \\x1b]0;PWNED\\x07" +
           std::string(54, ' ') + "...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.add_reply(FakeReply{c.packets});
    // Every case uses the same session apply command, so only the packets change from case to
    // case.
    const ProcessResult result = cli({"session", "apply", "S1"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, c.diagnostic);
  }
}

// With standard output closed, each write fails with EPIPE, because SIGPIPE is ignored. finish()
// then keeps the command's own status and adds no diagnostic, so only the failed answer's line
// reaches standard error.
TEST_F(AppTest, AReaderThatWentAwayEndsTheClientQuietlyWithItsCommandsStatus) {
  // A single field of 1 << 20 = 1048576 bytes makes the rendered list large.
  const JsonObject long_answer{{"pad", std::string(1 << 20, 'x')}};
  struct Case {
    const char* name;
    bool ok;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {"ok answer", true, 0, ""},
      {"failed answer", false, 1, "ERROR X: message\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daemon_.add_final(c.ok, c.ok ? "OK" : "X", long_answer);
    ProcessOptions options;
    options.stdout_closed = true;
    const ProcessResult result = cli({"list"}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST_F(AppTest, APipelineThatStopsReadingOrAFullDisk) {
  daemon_.add_final(true, "OK", JsonObject{{"pad", std::string(1 << 20, 'x')}});
  struct Case {
    const char* name;
    const char* shell;
    int status;
    const char* err;
  };
  // pipefail makes the pipeline's status that of the client rather than of head. /dev/full fails
  // every write with ENOSPC, which finish() reports as an OSError with status 1.
  const Case cases[] = {
      {"head takes one line", "set -o pipefail; \"$0\" list | head -1 >/dev/null", 0, ""},
      {"a full disk is still an error", "exec \"$0\" list >/dev/full", 1,
       "vorn_policy_cli: OSError: cannot write to standard output: No space left on device\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.env.emplace("VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string());
    // TERM=dumb turns colour off, as the colour test shows, so the output is plain text.
    options.env.emplace("TERM", "dumb");
    // bash -c takes the word after the script as $0, so "$0" in each script runs the client
    // binary.
    const ProcessResult result = testing::run_process({"/bin/bash", "-c", c.shell, testing::cli_binary()}, options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.err, c.err);
  }
}

// Runs the client against a chosen socket path, with no fake daemon behind it. An optional prefix
// such as setpriv wraps the command line.
class DaemonUnavailableTest : public ::testing::Test {
 protected:
  ProcessResult cli_at(const std::string& socket_path, const std::vector<std::string>& prefix = {}) {
    ProcessOptions options;
    options.env.emplace("VORN_POLICY_CORE_SOCKET_PATH", socket_path);
    std::vector<std::string> argv = prefix;
    argv.push_back(testing::cli_binary());
    argv.insert(argv.end(), {"session", "status", "S1"});
    return testing::run_process(argv, options);
  }
  testing::TempDir dir_;
};

TEST_F(DaemonUnavailableTest, EachReasonHasItsLineOnStandardErrorAndStatusOne) {
  const std::string stale = (dir_.path() / "stale.sock").string();
  // A socket file with nothing listening on it makes connect refuse, which is the second reason
  // below.
  testing::make_stale_socket(stale);
  struct Case {
    const char* name;
    std::string path;
    const char* line;
  };
  // A missing socket file, a refused connection and an empty path each have their own line, and
  // all three exit 1 with nothing on standard output.
  const Case cases[] = {
      {"not running", (dir_.path() / "missing.sock").string(),
       "ERROR DAEMON_UNAVAILABLE: vorn-policy-core 服务没有启动，请启动 vorn-policy-core.service\n"},
      {"refused", stale, "ERROR DAEMON_UNAVAILABLE: vorn-policy-core 服务连接被拒绝，请重启 vorn-policy-core.service\n"},
      {"empty path", "", "ERROR DAEMON_UNAVAILABLE: 无法连接 vorn-policy-core 服务，请检查服务状态\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult result = cli_at(c.path);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.line);
  }
}

// Needs root so that setpriv can drop to uid and gid 65534, a user shut out of the directory that
// holds the socket.
TEST_F(DaemonUnavailableTest, PermissionDeniedForAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to switch users";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv";
  // The daemon's layout: a 0700 directory owned by root.
  const std::filesystem::path private_dir = dir_.path() / "private";
  std::filesystem::create_directory(private_dir);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(private_dir.c_str(), 0700);
  // Skips the test when the binary cannot run as that user at all, so a path the user cannot reach
  // is not taken for a denied socket.
  const ProcessResult probe = testing::run_process(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testing::cli_binary(), "--version"});
  if (probe.status != 0) GTEST_SKIP() << "the client binary is not reachable for another user";
  const ProcessResult result = cli_at((private_dir / "d.sock").string(),
                                      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  EXPECT_EQ(result.status, 1);
  // Only the first line of standard error is compared.
  EXPECT_EQ(result.err.substr(0, result.err.find('\n') + 1),
            "ERROR DAEMON_UNAVAILABLE: 没有权限连接 vorn-policy-core 服务，请使用有权限的用户运行\n");
}

}  // namespace
}  // namespace vorn_cli
