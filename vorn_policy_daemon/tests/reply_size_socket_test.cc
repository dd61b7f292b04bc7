// Answers near the size a client reads of one packet, through the real
// socket of an in-process daemon: up to that size they go out whole, above
// it the RESPONSE_TOO_LARGE final goes instead and the request is logged as
// failed.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "daemon_harness.h"
#include "ipc/seqpacket_server.h"
#include "session_tree_fixture.h"

namespace vorn_policy::testing {
namespace {

using base::Json;

constexpr std::size_t kLimit = ipc::kMaxReplyPacketBytes;

class ReplySizeSocketTest : public ::testing::Test {
 protected:
  ReplySizeSocketTest() : tree_(dir_.path()) {
    tree_.AddPolicy({"big", true, true});
    tree_.AddProfile("bp", {{"big", ""}});
    tree_.AddTarget("bt", {"bp"});
    daemon_.emplace(tree_.root());
  }

  // The policy's description is the only part of its show answer that grows.
  void SetDescription(std::size_t length) {
    const std::filesystem::path file = tree_.root() / "policies/big/policy.toml";
    std::string toml = ReadFile(file);
    const std::size_t start = toml.find("description = \"") + 15;
    toml.replace(start, toml.find('"', start) - start, std::string(length, 'd'));
    WriteFile(file, toml);
  }

  DaemonAnswer Call(const std::string& id, const std::string& module, const std::string& action, const Json& data) {
    return daemon_->Call(Json{{"id", id}, {"module", module}, {"action", action}, {"data", data}});
  }

  // The completion line of one request. Lines are written once the request's
  // connection has closed, so one more request makes sure they are there.
  std::string CompletionLine(const std::string& id) {
    daemon_->Request("sessions", "list");
    const std::string log = ReadFile(daemon_->root() / "log/vorn_policy_daemon.log");
    const std::string key = "request=\"" + id + "\"";
    for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
      const std::size_t begin = log.rfind('\n', at) + 1;
      const std::string line = log.substr(begin, log.find('\n', at) - begin);
      if (line.find("elapsed_ms=") != std::string::npos) return line;
    }
    return "";
  }

  // Checked code first, so a regression does not print megabytes of data.
  void ExpectTooLarge(const DaemonAnswer& answer, const std::string& id) {
    ASSERT_EQ(answer.packets.size(), 1u);
    ASSERT_EQ(answer.final["code"], "RESPONSE_TOO_LARGE") << answer.packets[0].size() << " bytes";
    EXPECT_EQ(answer.final["id"], id);
    EXPECT_EQ(answer.final["ok"], false);
    EXPECT_EQ(answer.final["message"].get<std::string>().rfind("response too large: ", 0), 0u);
    EXPECT_EQ(answer.final["data"], Json::object());
    const std::string line = CompletionLine(id);
    EXPECT_NE(line.find("severity=warning"), std::string::npos) << line;
    EXPECT_NE(line.find("status=\"RESPONSE_TOO_LARGE\" error=\"RESPONSE_TOO_LARGE\""), std::string::npos) << line;
    EXPECT_NE(line.find("message=\"request failed: response too large: "), std::string::npos) << line;
  }

  TempDir dir_;
  SessionTree tree_;
  std::optional<InProcessDaemon> daemon_;
};

TEST_F(ReplySizeSocketTest, ShowAnswersUpToTheLimitGoOutAndLongerOnesAreRefused) {
  // The answer's size without a description and without the request id.
  SetDescription(0);
  const std::string calibration_id = "calibrate";
  const DaemonAnswer small = Call(calibration_id, "policies", "show", Json{{"policy_id", "big"}});
  ASSERT_EQ(small.final["code"], "OK");
  const std::size_t base_size = small.packets.back().size() - calibration_id.size();

  struct Case {
    const char* name;
    std::size_t description;
    bool fits;
  } cases[] = {
      {"at-limit", kLimit - base_size - std::string_view("at-limit").size(), true},
      {"one-byte-over", kLimit - base_size - std::string_view("one-byte-over").size() + 1, false},
      {"description-4MiB-plus-20KB", 4u * 1024u * 1024u + 20u * 1024u, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetDescription(c.description);
    const DaemonAnswer answer = Call(c.name, "policies", "show", Json{{"policy_id", "big"}});
    if (!c.fits) {
      ExpectTooLarge(answer, c.name);
      continue;
    }
    ASSERT_EQ(answer.packets.size(), 1u);
    EXPECT_EQ(answer.packets[0].size(), kLimit);
    EXPECT_EQ(answer.final["code"], "OK");
    const std::string line = CompletionLine(c.name);
    EXPECT_NE(line.find("message=\"request completed\""), std::string::npos) << line;
  }
}

// A query script may write an output of the full 4 MiB it is allowed; the
// answer around it is longer still.
TEST_F(ReplySizeSocketTest, QueryOutputOfTheFullAllowanceIsAnsweredTooLarge) {
  const DaemonAnswer created = Call("create", "sessions", "create", Json{{"target_id", "bt"}});
  ASSERT_EQ(created.final["ok"], true) << base::DumpCompact(created.final);
  const std::string wrapper_open = R"({"v":")";
  const std::string wrapper_close = R"("})";
  tree_.SetQueryOutput("big", wrapper_open + std::string(kLimit - wrapper_open.size() - wrapper_close.size(), 'q') +
                                  wrapper_close);

  ExpectTooLarge(Call("query", "policies", "query", Json{{"policy_id", "big"}}), "query");
}

}  // namespace
}  // namespace vorn_policy::testing
