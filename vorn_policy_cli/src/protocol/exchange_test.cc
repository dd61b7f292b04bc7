/*
 * Tests exchange and exchange_packets against a FakeDaemon that listens on a socket in a fresh
 * temporary directory for each test and answers with queued FakeReply packets. They cover how
 * connect failures map to reasons, the exact ASCII request text, UTF-8 refusal before connecting,
 * progress order and the decoded final, connections that end early, the size limit decided by the
 * real packet length, the raw reader, sink exceptions and time-outs. error_for gathers the
 * ProtocolError text of one exchange, so the cases can be compared as strings.
 */
#include "protocol/exchange.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/temp_dir.h"

namespace vorn_cli {
namespace {

using testing::FakeDaemon;
using testing::FakeReply;
using testing::final_packet;
using testing::progress_packet;
using testing::TempDir;

// The request most tests send; its data is an empty object.
const RequestEnvelope kRequest{"ctl-1", "sessions", "list", JsonObject::object()};

// Records a failure without throwing, so the exchange still runs to its end.
void no_progress(const ProgressEnvelope&) { ADD_FAILURE() << "unexpected progress"; }

class ExchangeTest : public ::testing::Test {
 protected:
  std::string socket_path() const { return (dir_.path() / "d.sock").string(); }

  // Exchanges with a daemon that answers with `packets`; returns the error
  // text, or "" when a final came back.
  std::string error_for(const std::vector<std::string>& packets) {
    // Only ProtocolError is caught; any other exception escapes and fails the test.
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
  // A socket file that nobody listens on, so connect fails with ECONNREFUSED.
  testing::make_stale_socket(stale);
  // A regular file, so the path "file/d.sock" fails with ENOTDIR and falls under "unknown".
  testing::write_file(dir_.path() / "file", "");

  struct Case {
    const char* name;
    std::string path;
    const char* reason;
    const char* message_prefix;
  };
  // The long path is 125 bytes, too long for sun_path, and the empty path passes only the family
  // to connect. For both only the message prefix is checked, because the strerror text after it
  // may vary.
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
      // A connect that succeeded is reported by ADD_FAILURE; an exception of another type would
      // escape the loop and fail the test.
      exchange(c.path, kRequest, no_progress);
      ADD_FAILURE() << "connected";
    } catch (const DaemonConnectionError& error) {
      EXPECT_EQ(error.reason(), c.reason);
      EXPECT_EQ(error.socket_path(), c.path);
      // rfind with position 0 succeeds only at the start, so this is a starts-with check.
      EXPECT_EQ(std::string(error.what()).rfind(c.message_prefix, 0), 0u) << error.what();
    }
  }
}

TEST(ConnectionErrorTest, PermissionErrorsAreTheirOwnReason) {
  for (int error : {EACCES, EPERM}) {
    SCOPED_TRACE(error);
    // These errnos are hard to provoke with a real socket, so the mapping is called directly.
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
  // \xFF can start no UTF-8 sequence, so encoding fails; the empty request list shows nothing
  // reached the daemon.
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
  // The final's id differs from the request's and is still accepted, because exchange does not
  // match ids.
  EXPECT_EQ(final.id, "other");
  EXPECT_FALSE(final.ok);
  EXPECT_EQ(final.code, "X");
  EXPECT_EQ(final.message, "m");
  EXPECT_EQ(final.data.dump(), R"({"k":1})");
  // raw keeps the unread "extra" member and the decoding order of all members.
  EXPECT_EQ(final.raw.dump(), R"({"id":"other","kind":"final","ok":false,"code":"X","message":"m","data":{"k":1},"extra":[1]})");
}

TEST_F(ExchangeTest, AConnectionThatEndsBeforeTheFinalIsAProtocolError) {
  // An empty reply list means the daemon closes at once, so the first receive reads zero bytes.
  EXPECT_EQ(error_for({}), "daemon closed connection before final packet");
  EXPECT_EQ(error_for({progress_packet("apply", "p", "ok", "m")}), "daemon closed connection before final packet");
  // What the decoder refuses ends the exchange too.
  EXPECT_EQ(error_for({"[1]"}), "packet must be a json object");
}

// A final packet of exactly `size` bytes: padding inside a string member.
std::string final_of_size(std::size_t size) {
  const std::string head = R"({"id":"r","kind":"final","ok":true,"code":"OK","message":"m","data":{"pad":")";
  const std::string tail = R"("}})";
  // `size` must be at least head plus tail, or the subtraction wraps around.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ExchangeTest, APacketOfFourMebibytesArrivesWholeAndALongerOneIsRefusedByItsLength) {
  // A packet of exactly the limit is not cut: its length equals the capacity.
  EXPECT_EQ(error_for({final_of_size(kMaxPacketBytes)}), "");
  for (const std::size_t size : {kMaxPacketBytes + 1, kMaxPacketBytes + 60000}) {
    SCOPED_TRACE(size);
    // The message gives the real length from MSG_TRUNC, not the buffer size, and quotes the first
    // 64 characters followed by "...".
    EXPECT_EQ(error_for({final_of_size(size)}), "packet too large: " + std::to_string(size) +
                                                     " bytes, more than the 4194304 a client reads; it begins " +
                                                     final_of_size(size).substr(0, 64) + "...");
  }
}

TEST_F(ExchangeTest, ARawReaderGetsEveryPacketUndecodedUntilItIsDone) {
  FakeDaemon daemon(socket_path());
  const std::vector<std::string> packets = {"not json", "[1]", R"({"kind":"hello"})", "done", "never read"};
  daemon.add_reply(FakeReply{packets});
  std::vector<std::string> seen;
  exchange_packets(socket_path(), kRequest, [&](std::string_view packet) {
    seen.emplace_back(packet);
    return packet == "done";
  });
  // "never read" comes after "done", so the reader never receives it.
  EXPECT_EQ(seen, std::vector<std::string>(packets.begin(), packets.end() - 1));

  // Its own packet limit, refused by length as the commands' is.
  daemon.add_reply(FakeReply{{"0123456789abcdef", "0123456789abcdefg"}});
  ExchangeOptions small;
  small.max_packet_bytes = 16;
  seen.clear();
  try {
    exchange_packets(socket_path(), kRequest, [&](std::string_view packet) {
      seen.emplace_back(packet);
      return false;
    }, small);
    ADD_FAILURE() << "read a packet over the limit";
  } catch (const ProtocolError& error) {
    EXPECT_EQ(seen, std::vector<std::string>{"0123456789abcdef"});
    // With a 16-byte buffer the head quoted is the whole stored part, and it is not followed by
    // "...".
    EXPECT_EQ(std::string(error.what()),
              "packet too large: 17 bytes, more than the 16 a client reads; it begins 0123456789abcdef");
  }
}

TEST_F(ExchangeTest, AnErrorOfTheProgressSinkGoesOutUnchanged) {
  FakeDaemon daemon(socket_path());
  daemon.add_reply(FakeReply{{progress_packet("apply", "p", "ok", "m"), final_packet(true, "OK", "m")}});
  // Not derived from std::exception, which shows that nothing on the way out catches and rewraps
  // it.
  struct SinkError {};
  EXPECT_THROW(exchange(socket_path(), kRequest, [](const ProgressEnvelope&) { throw SinkError{}; }), SinkError);
}

TEST_F(ExchangeTest, WithTimeOutsASilentOrChattyPeerIsLeftAfterTheBound) {
  using Clock = std::chrono::steady_clock;
  // 50 ms per step, 300 ms for the whole exchange. The silent reply makes a receive time out after
  // 50 ms. The chatty reply keeps each receive short, so only the overall deadline in
  // before_receive ends the exchange.
  const ExchangeOptions bounded{std::chrono::milliseconds(50), std::chrono::milliseconds(300)};
  FakeReply silent{{final_packet(true, "OK", "late")}};
  silent.delay = std::chrono::milliseconds(2000);
  FakeReply chatty{{progress_packet("s", "p", "running", "m")}};
  chatty.repeat_first = std::chrono::milliseconds(10);
  for (const FakeReply& reply : {silent, chatty}) {
    FakeDaemon daemon(socket_path());
    daemon.add_reply(reply);
    const auto start = Clock::now();
    EXPECT_THROW(exchange(socket_path(), kRequest, [](const ProgressEnvelope&) {}, bounded), std::system_error);
    // Bounded, not a performance figure: an unbounded wait would hang here.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  }
}

}  // namespace
}  // namespace vorn_cli
