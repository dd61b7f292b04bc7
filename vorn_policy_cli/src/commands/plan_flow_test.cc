// The two-request flows (session create, parameter import), through the
// client binary against the fake daemon.

#include <sys/stat.h>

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
using testing::PtyProcess;

// The long runs of 'a' in the cases below are this signature.
const std::string kSignature(64, 'a');

// The "marker" text shows where the plan was rendered: present on standard output, on the
// terminal, or absent.
JsonObject plan_data(bool requires_confirmation) {
  return JsonObject{{"requires_confirmation", requires_confirmation},
                    {"plan_signature", kSignature},
                    {"bindings", Json::array()},
                    {"marker", "PLAN-SHOWN"}};
}

// "confirmed,signature" of a create or import request.
std::string consent_of(const JsonObject& request) {
  // The consent part of an execute request, compared as one string such as "true," followed by the
  // signature.
  const JsonObject& data = request["data"];
  return std::string(data["confirmed"].get<bool>() ? "true," : "false,") +
         data["confirmed_plan_signature"].get<std::string>();
}

class SessionCreateTest : public CliTest {
 protected:
  // In a pseudo-terminal both standard input and output are terminals, so the plan and prompt go
  // to standard output and the typed answer is read; the environment points the client at the fake
  // daemon.
  PtyProcess start_in_terminal() {
    return PtyProcess({testing::cli_binary(), "session", "create", "--target", "T1"},
                      {{"VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string()}, {"TERM", "dumb"}});
  }
};

// No confirmation is needed, so there is no prompt and the execution follows at once.
TEST_F(SessionCreateTest, APlanWithoutAdjustmentsIsExecutedAtOnceWithItsSignature) {
  daemon_.add_final(true, "OK", plan_data(false));
  daemon_.add_final(true, "OK", JsonObject{{"session_id", "S-NEW"}});
  const ProcessResult result = cli({"session", "create", "--target", "T1"});
  EXPECT_EQ(result.status, 0) << result.err;
  const std::vector<JsonObject> requests = daemon_.request_objects();
  ASSERT_EQ(requests.size(), 2u);
  // The plan request is unconfirmed and carries no signature.
  EXPECT_EQ(requests[0]["data"].dump(),
            R"({"target_id":"T1","mode":"plan","confirmed":false,"confirmed_plan_signature":""})");
  EXPECT_EQ(requests[1]["data"]["mode"], "execute");
  // Session create's execute request carries the signature even though it is unconfirmed; the
  // imports below send an empty one in that case.
  EXPECT_EQ(consent_of(requests[1]), "false," + kSignature);
  // Each request gets its own id.
  EXPECT_NE(requests[0]["id"], requests[1]["id"]);
  // A plan that needs no confirmation is not rendered; only the execution's answer, with the new
  // session id, is.
  EXPECT_EQ(result.out.find("PLAN-SHOWN"), std::string::npos);
  EXPECT_NE(result.out.find("S-NEW"), std::string::npos);
}

// A rejected plan is rendered as an error on standard error, gives status 1, and no execution is
// sent.
TEST_F(SessionCreateTest, AFailedPlanEndsTheFlow) {
  daemon_.add_final(false, "POLICY_PARAMS_CONFLICT", JsonObject{{"conflicts", JsonObject::array()}});
  const ProcessResult result = cli({"session", "create", "--target", "T1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err.rfind("ERROR POLICY_PARAMS_CONFLICT: ", 0), 0u);
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

// The plan succeeds but the execution fails: both requests were made and the status is 1.
TEST_F(SessionCreateTest, AFailedExecutionExitsOne) {
  daemon_.add_final(true, "OK", plan_data(false));
  daemon_.add_final(false, "PLAN_CHANGED", JsonObject::object());
  EXPECT_EQ(cli({"session", "create", "--target", "T1"}).status, 1);
  EXPECT_EQ(daemon_.requests().size(), 2u);
}

// Piped standard input is no terminal. Session create's flow insists on one, so after the plan is
// shown on standard output it refuses with status 2; the piped "yes" is never read and no
// execution is sent.
TEST_F(SessionCreateTest, ConfirmationOutsideATerminalShowsThePlanAndRefuses) {
  daemon_.add_final(true, "OK", plan_data(true));
  ProcessOptions options;
  options.stdin_text = "yes\n";
  const ProcessResult result = cli({"session", "create", "--target", "T1"}, options);
  EXPECT_EQ(result.status, 2);
  EXPECT_NE(result.out.find("PLAN-SHOWN"), std::string::npos);
  EXPECT_EQ(result.err, "ERROR: session create 需要确认自动参数调整，请在交互式终端中执行\n");
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

// "\r" is Enter at the terminal and "\x04" ends the input. Blanks, ideographic spaces included,
// are trimmed and case is ignored, but only "y" or "yes" consent; "ye", "yes please", an empty
// line and end of input all refuse.
TEST_F(SessionCreateTest, TheAnswerAtTheTerminalPrompt) {
  struct Case {
    const char* name;
    std::string typed;  // what the operator types after the prompt
    bool executes;
  };
  const Case cases[] = {
      {"y", "y\r", true},
      {"YES with blanks", "  YeS \r", true},
      {"ideographic space", "\xE3\x80\x80y\xE3\x80\x80\r", true},
      {"empty line", "\r", false},
      {"no", "no\r", false},
      {"ye", "ye\r", false},
      {"yes and more", "yes please\r", false},
      {"end of input", "\x04", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake daemon keeps requests across cases, so counts are taken relative to this one.
    const std::size_t before = daemon_.requests().size();
    daemon_.add_final(true, "OK", plan_data(true));
    if (c.executes) daemon_.add_final(true, "OK", JsonObject{{"session_id", "S-NEW"}});
    PtyProcess client = start_in_terminal();
    // The plan is shown before the prompt, and the client waits for an answer.
    ASSERT_TRUE(client.wait_for("确认基于自动调整后的参数创建 session？[y/N] ")) << client.output();
    EXPECT_NE(client.output().find("PLAN-SHOWN"), std::string::npos);
    client.write(c.typed);
    // A refusal also ends with status 0.
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    const std::vector<JsonObject> requests = daemon_.request_objects();
    if (c.executes) {
      ASSERT_EQ(requests.size(), before + 2);
      // Consent at the terminal gives confirmed true with the plan's signature.
      EXPECT_EQ(consent_of(requests.back()), "true," + kSignature);
    } else {
      // A refusal sends nothing after the plan and prints the cancel line.
      EXPECT_EQ(requests.size(), before + 1);
      EXPECT_NE(client.output().find("已取消创建 session。"), std::string::npos);
    }
  }
}

// Standard output to a file, standard input and error on a terminal.
using RedirectedOutputTest = CliTest;

// Runs each command through /bin/sh: cd into the temporary directory so "doc.toml" is found, exec
// the binary passed as $0 with the command words, and send standard output to the file passed as
// $2. Standard input and error stay on the pseudo-terminal. The cases cover session create and
// both imports, consent and refusal, and end of input.
TEST_F(RedirectedOutputTest, ThePlanItsPromptAndARefusalAreShownOnStandardError) {
  testing::write_file(dir_.path() / "doc.toml", "[p1]\nlevel = 2\n");
  struct Case {
    const char* name;
    std::string words;
    const char* prompt;
    const char* typed;
    const char* cancelled;  // nullptr: the answer is consent
  };
  const Case cases[] = {
      {"session create", "session create --target T1", "确认基于自动调整后的参数创建 session？[y/N] ", "y\r", nullptr},
      {"session create refused", "session create --target T1", "确认基于自动调整后的参数创建 session？[y/N] ", "n\r",
       "已取消创建 session。"},
      {"session params import", "session params import S1 --input doc.toml", "确认执行 rollback/replay 后导入参数？[y/N] ",
       "yes\r", nullptr},
      {"policy params import refused", "policy params import X1 --input doc.toml",
       "确认执行 rollback/replay 后导入 policy 参数？[y/N] ", "n\r", "已取消参数修改。"},
      {"session params import ended", "session params import S1 --input doc.toml",
       "确认执行 rollback/replay 后导入参数？[y/N] ", "\x04", "已取消参数修改。"},
  };
  const std::filesystem::path out = dir_.path() / "out.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = daemon_.requests().size();
    daemon_.add_final(true, "OK", plan_data(true));
    // One reply serves both command kinds: a session id for create, a changed count for the
    // imports.
    if (c.cancelled == nullptr) daemon_.add_final(true, "OK", JsonObject{{"session_id", "S-NEW"}, {"changed_count", 1}});
    PtyProcess client({"/bin/sh", "-c", "cd \"$1\" && exec \"$0\" " + c.words + " >\"$2\"", testing::cli_binary(),
                       dir_.path().string(), out.string()},
                      {{"VORN_POLICY_CORE_SOCKET_PATH", daemon_.socket_path().string()}, {"TERM", "dumb"}});
    // The prompt must appear on the terminal even though standard output goes to a file.
    ASSERT_TRUE(client.wait_for(c.prompt)) << client.output();
    EXPECT_NE(client.output().find("PLAN-SHOWN"), std::string::npos);
    // The output seen so far, so the cancel line can be looked for only after the answer.
    const std::size_t answered = client.output().size();
    client.write(c.typed);
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    const std::string written = testing::read_file(out);
    // Neither the plan nor the prompt may have gone to the file.
    EXPECT_EQ(written.find("PLAN-SHOWN"), std::string::npos) << written;
    EXPECT_EQ(written.find("[y/N]"), std::string::npos) << written;
    if (c.cancelled == nullptr) {
      EXPECT_EQ(daemon_.requests().size(), before + 2);
      // The execution's answer still goes to standard output, the file.
      EXPECT_NE(written.find("S-NEW"), std::string::npos) << written;
    } else {
      // The operator sees the refusal after their answer; the file the
      // output went to stays empty.
      EXPECT_EQ(daemon_.requests().size(), before + 1);
      EXPECT_NE(client.output().find(c.cancelled, answered), std::string::npos) << client.output();
      EXPECT_EQ(written, "");
    }
  }
}

using ParamsImportTest = CliTest;

// Standard input is piped text, not a terminal. The imports have no terminal requirement, so an
// answer read from it counts, and the plan and prompt go to standard output, where the test can
// find them. Both scopes run every case against one daemon.
TEST_F(ParamsImportTest, WhatTheExecuteRequestCarriesInEachBranch) {
  struct Case {
    const char* name;
    bool requires_confirmation;
    std::vector<std::string> flags;
    std::string answer;        // standard input
    const char* execute;       // "confirmed,signature"; nullptr: nothing executed
    bool prompted;
  };
  const std::string sig = kSignature;
  // Without a needed confirmation, the execution is unconfirmed with an empty signature unless
  // --yes makes it "true" with the signature. An empty line or empty input refuses. --dry-run
  // shows the plan and stops before any prompt, even with --yes.
  const Case cases[] = {
      {"no confirmation needed", false, {}, "", "false,", false},
      {"no confirmation needed, --yes", false, {"--yes"}, "", "true,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"confirmed with yes", true, {}, "yes\n", "true,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"confirmed with --yes", true, {"--yes"}, "", "true,aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"refused with an empty line", true, {}, "\n", nullptr, true},
      {"refused by the end of input", true, {}, "", nullptr, true},
      {"dry run", true, {"--dry-run"}, "yes\n", nullptr, false},
      {"dry run wins over --yes", true, {"--dry-run", "--yes"}, "", nullptr, false},
  };
  testing::write_file(dir_.path() / "doc.toml", "[p1]\nlevel = 2\n");
  for (const bool session_scope : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(session_scope ? "session: " : "policy: ") + c.name);
      const std::size_t before = daemon_.requests().size();
      daemon_.add_final(true, "OK", plan_data(c.requires_confirmation));
      if (c.execute != nullptr) {
        // The execution's reply has a progress packet before its final one, for the flow that
        // shows progress.
        daemon_.add_reply(FakeReply{{progress_packet("rollback", "p1", "ok", "m"),
                                     final_packet(true, "OK", "imported", JsonObject{{"changed_count", 1}})}});
      }
      std::vector<std::string> words = session_scope
                                           ? std::vector<std::string>{"session", "params", "import", "S1"}
                                           : std::vector<std::string>{"policy", "params", "import", "X1"};
      words.insert(words.end(), {"--input", (dir_.path() / "doc.toml").string()});
      words.insert(words.end(), c.flags.begin(), c.flags.end());
      ProcessOptions options;
      options.stdin_text = c.answer;
      const ProcessResult result = cli(words, options);
      EXPECT_EQ(result.status, 0) << result.err;
      const std::vector<JsonObject> requests = daemon_.request_objects();
      ASSERT_GE(requests.size(), before + 1);
      EXPECT_EQ(requests[before]["data"]["mode"], "plan");
      // The document arrives in the plan request exactly as the file holds it.
      EXPECT_EQ(requests[before]["data"]["toml_text"], "[p1]\nlevel = 2\n");
      const char* prompt = session_scope ? "确认执行 rollback/replay 后导入参数？[y/N] "
                                         : "确认执行 rollback/replay 后导入 policy 参数？[y/N] ";
      EXPECT_EQ(result.out.find(prompt) != std::string::npos, c.prompted);
      if (c.execute == nullptr) {
        EXPECT_EQ(requests.size(), before + 1);
        // The cancel line appears only after a prompt; a dry run prints none.
        EXPECT_EQ(result.out.find("已取消参数修改。") != std::string::npos, c.prompted);
      } else {
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before + 1]["data"]["mode"], "execute");
        EXPECT_EQ(consent_of(requests[before + 1]), c.execute);
      }
    }
  }
}

TEST_F(ParamsImportTest, FailedPlanOrExecutionExitsOne) {
  testing::write_file(dir_.path() / "doc.toml", "x = 1\n");
  // A rejected plan: status 1, one request.
  daemon_.add_final(false, "INVALID_TOML", JsonObject::object());
  EXPECT_EQ(cli({"session", "params", "import", "S1", "--input", (dir_.path() / "doc.toml").string()}).status, 1);
  EXPECT_EQ(daemon_.requests().size(), 1u);
  daemon_.add_final(true, "OK", plan_data(false));
  // The plan is accepted, the execution fails: status 1, and the two requests bring the total to
  // three.
  daemon_.add_final(false, "PLAN_CHANGED", JsonObject::object());
  EXPECT_EQ(cli({"policy", "params", "import", "X1", "--input", (dir_.path() / "doc.toml").string()}).status, 1);
  EXPECT_EQ(daemon_.requests().size(), 3u);
}

}  // namespace
}  // namespace vorn_cli
