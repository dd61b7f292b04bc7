#include "ipc/client.h"

#include <errno.h>
#include <unistd.h>


#include <gtest/gtest.h>

#include "models/errors.h"
#include "support/fake_daemon.h"
#include "support/temp_dir.h"

namespace vorn_cli {
namespace {

using testing::FakeDaemon;
using testing::FakeReply;
using testing::final_packet;
using testing::progress_packet;
using testing::TempDir;

const RequestEnvelope kRequest{"ctl-1", "sessions", "list", JsonObject::object()};

void no_progress(const ProgressEnvelope&) { ADD_FAILURE() << "unexpected progress"; }

class ExchangeTest : public ::testing::Test {
 protected:
  std::string socket_path() const { return (dir_.path() / "d.sock").string(); }

  // Exchanges with a daemon that answers with `packets`; returns the error
  // text, or "" when a final came back.
  std::string error_for(const std::vector<std::string>& packets) {
    FakeDaemon daemon(socket_path());
    daemon.add_reply(FakeReply{packets});
    try {
      exchange(socket_path(), kRequest, [](const ProgressEnvelope&) {});
      return "";
    } catch (const ProtocolError& error) {
      return error.what();
    }
  }

  TempDir dir_;
};

TEST_F(ExchangeTest, ConnectFailuresCarryReasonAndMessage) {
  // A socket file nobody listens on any more.
  const std::string stale = (dir_.path() / "stale.sock").string();
  testing::make_stale_socket(stale);
  testing::write_file(dir_.path() / "file", "");

  struct Case {
    const char* name;
    std::string path;
    const char* reason;
    const char* message_prefix;
  };
  const Case cases[] = {
      {"missing socket", (dir_.path() / "missing.sock").string(), "not_running", "daemon service is not running"},
      {"missing directory", (dir_.path() / "no/dir.sock").string(), "not_running", "daemon service is not running"},
      {"nobody listening", stale, "connection_refused", "daemon service refused connection"},
      {"a file as directory", (dir_.path() / "file/d.sock").string(), "unknown",
       "failed to connect daemon service: Not a directory"},
      {"too long for a socket address", "/tmp/" + std::string(120, 'x'), "unknown",
       "failed to connect daemon service: "},
      {"empty path", "", "unknown", "failed to connect daemon service: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      exchange(c.path, kRequest, no_progress);
      ADD_FAILURE() << "connected";
    } catch (const DaemonConnectionError& error) {
      EXPECT_EQ(error.reason(), c.reason);
      EXPECT_EQ(error.socket_path(), c.path);
      EXPECT_EQ(std::string(error.what()).rfind(c.message_prefix, 0), 0u) << error.what();
    }
  }
}

TEST(ConnectionErrorTest, PermissionErrorsAreTheirOwnReason) {
  for (int error : {EACCES, EPERM}) {
    SCOPED_TRACE(error);
    const DaemonConnectionError made = detail::connection_error("/s", error);
    EXPECT_EQ(made.reason(), "permission_denied");
    EXPECT_STREQ(made.what(), "daemon socket permission denied");
    EXPECT_EQ(made.cause().value(), error);
  }
}

TEST_F(ExchangeTest, SendsOnePureAsciiPacketWithMembersInOrder) {
  FakeDaemon daemon(socket_path());
  RequestEnvelope request{"ctl-9", "sessions", "import_params", JsonObject::object()};
  request.data["session_id"] = "s1";
  request.data["toml_text"] = "# 注释 é \xF0\x9F\x98\x80\x7F\t/";
  exchange(socket_path(), request, no_progress);
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0],
            R"({"id":"ctl-9","module":"sessions","action":"import_params","data":{"session_id":"s1",)"
            R"("toml_text":"# \u6ce8\u91ca \u00e9 \ud83d\ude00\u007f\t/"}})");
}

TEST_F(ExchangeTest, TextThatIsNotUtf8IsAnInputErrorAndNothingConnects) {
  FakeDaemon daemon(socket_path());
  RequestEnvelope request{"ctl-9", "sessions", "status", JsonObject::object()};
  request.data["session_id"] = "s\xFF";
  EXPECT_THROW(exchange(socket_path(), request, no_progress), InvalidValueError);
  EXPECT_TRUE(daemon.requests().empty());
}

TEST_F(ExchangeTest, ProgressIsHandedOnInOrderBeforeTheFinal) {
  FakeDaemon daemon(socket_path());
  daemon.add_reply(FakeReply{{progress_packet("apply", "p1", "running", "a"), progress_packet("apply", "p1", "ok", "b"),
                              progress_packet("apply", "p2", "failed", "c"),
                              R"({"id":"other","kind":"final","ok":false,"code":"X","message":"m","data":{"k":1},"extra":[1]})"}});
  std::vector<std::string> seen;
  const FinalEnvelope final =
      exchange(socket_path(), kRequest, [&](const ProgressEnvelope& p) { seen.push_back(p.policy_id + ":" + p.status + ":" + p.message); });
  EXPECT_EQ(seen, (std::vector<std::string>{"p1:running:a", "p1:ok:b", "p2:failed:c"}));
  EXPECT_EQ(final.id, "other");
  EXPECT_FALSE(final.ok);
  EXPECT_EQ(final.code, "X");
  EXPECT_EQ(final.message, "m");
  EXPECT_EQ(final.data.dump(), R"({"k":1})");
  EXPECT_EQ(final.raw.dump(), R"({"id":"other","kind":"final","ok":false,"code":"X","message":"m","data":{"k":1},"extra":[1]})");
}

TEST_F(ExchangeTest, UnusablePacketsAreProtocolErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> packets;
    const char* error;  // exact, or a prefix when it ends in ": "
  };
  const Case cases[] = {
      {"closed before any packet", {}, "daemon closed connection before final packet"},
      {"closed after progress", {progress_packet("apply", "p", "ok", "m")}, "daemon closed connection before final packet"},
      {"not utf-8", {"{\"kind\":\"final\xFF\"}"}, "invalid json packet: "},
      {"not json", {"{nope"}, "invalid json packet: "},
      {"a json array", {"[1]"}, "packet must be a json object"},
      {"kind in another case", {R"({"kind":"Final"})"}, "unknown packet kind: 'Final'"},
      {"kind missing", {R"({"id":"x"})"}, "unknown packet kind: None"},
      {"kind a number", {R"({"kind":3})"}, "unknown packet kind: 3"},
      {"ok a number", {R"({"kind":"final","ok":1,"data":{},"id":"","code":"","message":""})"}, "final.ok must be bool"},
      {"ok a string", {R"({"kind":"final","ok":"true","data":{}})"}, "final.ok must be bool"},
      {"data missing and id missing", {R"({"kind":"final","ok":true})"}, "final.data must be object"},
      {"data null", {R"({"kind":"final","ok":true,"data":null})"}, "final.data must be object"},
      {"data an array", {R"({"kind":"final","ok":true,"data":[]})"}, "final.data must be object"},
      {"code null", {R"({"kind":"final","ok":true,"data":{},"id":"","code":null,"message":""})"}, "field must be string: code"},
      {"message missing", {R"({"kind":"final","ok":true,"data":{},"id":"","code":"OK"})"}, "field must be string: message"},
      {"progress without data or id", {R"({"kind":"progress"})"}, "progress.data must be object"},
      {"progress without status",
       {R"({"kind":"progress","id":"r","data":{"stage":"s","policy_id":"p","message":"m"}})"},
       "field must be string: status"},
      {"byte order mark", {"\xEF\xBB\xBF{\"kind\":\"final\"}"}, "invalid json packet: byte order mark is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string error = error_for(c.packets);
    const std::string expected = c.error;
    if (expected.size() >= 2 && expected.substr(expected.size() - 2) == ": ") {
      EXPECT_EQ(error.rfind(expected, 0), 0u) << error;
      EXPECT_GT(error.size(), expected.size()) << error;
    } else {
      EXPECT_EQ(error, expected);
    }
  }
}

TEST_F(ExchangeTest, AFinalWithAnEmptyIdIsAccepted) {
  EXPECT_EQ(error_for({final_packet(false, "INVALID_JSON", "invalid request: x", JsonObject::object(), "")}), "");
}

// A final packet of exactly `size` bytes: padding inside a string member.
std::string final_of_size(std::size_t size) {
  const std::string head = R"({"id":"r","kind":"final","ok":true,"code":"OK","message":"m","data":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ExchangeTest, APacketOfFourMebibytesArrivesWholeAndALongerOneIsCut) {
  EXPECT_EQ(error_for({final_of_size(kMaxPacketBytes)}), "");
  EXPECT_EQ(error_for({final_of_size(kMaxPacketBytes + 1)}).rfind("invalid json packet: ", 0), 0u);
}

std::string nested_final(std::size_t containers_inside_data) {
  return R"({"id":"r","kind":"final","ok":true,"code":"OK","message":"m","data":{"n":)" +
         std::string(containers_inside_data, '[') + std::string(containers_inside_data, ']') + "}}";
}

TEST_F(ExchangeTest, NestingIsBoundedAt512Levels) {
  // The packet and its data object are two levels already.
  EXPECT_EQ(error_for({nested_final(510)}), "");
  EXPECT_EQ(error_for({nested_final(511)}), "invalid json packet: nesting depth exceeds 512");
  EXPECT_EQ(error_for({nested_final(100000)}), "invalid json packet: nesting depth exceeds 512");
}

TEST_F(ExchangeTest, AnErrorOfTheProgressSinkGoesOutUnchanged) {
  FakeDaemon daemon(socket_path());
  daemon.add_reply(FakeReply{{progress_packet("apply", "p", "ok", "m"), final_packet(true, "OK", "m")}});
  struct SinkError {};
  EXPECT_THROW(exchange(socket_path(), kRequest, [](const ProgressEnvelope&) { throw SinkError{}; }), SinkError);
}

}  // namespace
}  // namespace vorn_cli
