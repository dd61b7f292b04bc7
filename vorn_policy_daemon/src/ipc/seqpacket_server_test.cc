/*
 * Tests RunUnixSeqpacketServer over a real socket in a temporary directory. The fixture runs the
 * server on a thread, waits until it listens, and stops it with the stop flag and one connect. The
 * cases cover file modes, request size limits, packet order, the reply size limit, both time-outs,
 * a vanished client, a throwing handler and paths that fail before listening.
 */
#include "ipc/seqpacket_server.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "seqpacket_client.h"
#include "test_support.h"

namespace vorn_policy::ipc {
namespace {

using vorn_policy::testing::TempDir;
using vorn_policy::testing::WriteFile;
using namespace vorn_policy::testing;

using vorn_policy::testing::ModeOf;

// Runs the server on its own thread; the handler answers "got:<size>" unless
// the test gives its own.
class ServerFixture : public ::testing::Test {
 protected:
  // Any handler or options given are copied into the thread. The stop flag and on_listening are
  // always overwritten, so tests cannot set them.
  void Start(PacketHandler handler = nullptr, ServerOptions options = ServerOptions()) {
    if (!handler) {
      handler = [](std::string_view packet, const SendFunction& send) {
        send("got:" + std::to_string(packet.size()));
      };
    }
    std::promise<void> listening;
    auto ready = listening.get_future();
    // Captured by reference: on_listening fires once, and ready.wait() below keeps `listening`
    // alive until it has fired.
    options.on_listening = [&listening] { listening.set_value(); };
    options.stop_requested = &stop_;
    server_ = std::thread([this, handler, options] { result_ = RunUnixSeqpacketServer(socket_path_, handler, options); });
    ready.wait();
  }

  // Setting stop_ alone would not end the blocked accept4. The extra connect makes it return; the
  // server then sees the flag, closes that connection and returns SERVER_STOPPED.
  void TearDown() override {
    if (!server_.joinable()) return;
    stop_ = true;
    ConnectSeqpacket(socket_path_);  // wakes accept4
    server_.join();
    EXPECT_EQ(result_.code(), "SERVER_STOPPED");
  }

  TempDir dir_;
  // Two directory levels are missing, so the server must create the ancestors too.
  std::string socket_path_ = (dir_ / "run/sub/daemon.sock").string();
  std::atomic<bool> stop_{false};
  std::thread server_;
  base::Status result_;
};

TEST_F(ServerFixture, SocketAndDirectoryGetFixedModesAndStaleFileIsReplaced) {
  // The directory exists with all permission bits, and a regular file sits at the socket path: the
  // server has to narrow the mode to 0700 and unlink the file.
  std::filesystem::create_directories(dir_ / "run/sub");
  std::filesystem::permissions(dir_ / "run/sub", std::filesystem::perms::all);
  WriteFile(socket_path_, "stale");
  Start();
  EXPECT_EQ(ModeOf(dir_ / "run/sub"), 0700u);
  EXPECT_EQ(ModeOf(socket_path_), 0600u);
  auto replies = RoundTrip(socket_path_, "x");
  ASSERT_TRUE(replies.has_value());
  EXPECT_EQ(*replies, std::vector<std::string>{"got:1"});
}

TEST_F(ServerFixture, RequestSizeLimitAndSilentClientsGetNoReplyAndServerGoesOn) {
  Start();
  // Exactly kRequestBufferBytes fits the buffer. One byte more arrives truncated, and the
  // connection is closed with no replies; an empty packet is handled the same way.
  auto at_limit = RoundTrip(socket_path_, std::string(kRequestBufferBytes, 'a'));
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(*at_limit, std::vector<std::string>{"got:262144"});

  auto over_limit = RoundTrip(socket_path_, std::string(kRequestBufferBytes + 1, 'a'));
  ASSERT_TRUE(over_limit.has_value());
  EXPECT_TRUE(over_limit->empty());

  auto empty = RoundTrip(socket_path_, "");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  { base::UniqueFd closed_at_once = ConnectSeqpacket(socket_path_); }

  // After a connection that closed without sending, the server still answers the next client.
  auto next = RoundTrip(socket_path_, "ok");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<std::string>{"got:2"});
}

TEST_F(ServerFixture, EachSendIsOnePacketInOrderAndLargeRepliesArriveWhole) {
  // A 1 MiB reply checks that one large send arrives as a single packet, whole.
  const std::string big(1u << 20, 'z');
  Start([&big](std::string_view, const SendFunction& send) {
    EXPECT_TRUE(send("progress-1").ok());
    EXPECT_TRUE(send("").ok());  // nothing goes out for an empty packet
    EXPECT_TRUE(send("progress-2").ok());
    EXPECT_TRUE(send(big).ok());
  });
  auto replies = RoundTrip(socket_path_, "r");
  ASSERT_TRUE(replies.has_value());
  // Four sends give three packets: the empty one sends nothing, since Send's loop never runs for
  // an empty packet.
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0], "progress-1");
  EXPECT_EQ((*replies)[1], "progress-2");
  EXPECT_EQ((*replies)[2].size(), big.size());
  EXPECT_EQ((*replies)[2], big);
}

// A client reads at most kMaxReplyPacketBytes of a packet: one byte more is
// refused before it reaches the socket, and the connection stays usable for
// the reply that says so.
TEST_F(ServerFixture, RepliesLongerThanAClientReadsAreRefusedUnsent) {
  std::promise<base::Status> over_limit;
  auto refused = over_limit.get_future();
  Start([&over_limit](std::string_view, const SendFunction& send) {
    // The limit itself is accepted. One byte more fails the size check before any send, which
    // leaves the connection free for the next packet.
    EXPECT_TRUE(send(std::string(kMaxReplyPacketBytes, 'a')).ok());
    over_limit.set_value(send(std::string(kMaxReplyPacketBytes + 1, 'b')));
    EXPECT_TRUE(send("after").ok());
  });
  auto replies = RoundTrip(socket_path_, "r");
  ASSERT_TRUE(replies.has_value());
  ASSERT_EQ(replies->size(), 2u);
  EXPECT_EQ((*replies)[0].size(), kMaxReplyPacketBytes);
  EXPECT_EQ((*replies)[1], "after");
  base::Status status = refused.get();
  EXPECT_EQ(status.code(), "SEND_FAILED");
  EXPECT_TRUE(IsPacketTooLargeFailure(status)) << status.message();
}

TEST_F(ServerFixture, ClientThatNeverSendsIsDroppedAfterTheReadTimeout) {
  ServerOptions options;
  options.read_timeout_ms = 100;
  Start(nullptr, options);
  // Kept open for the whole test, so the server sees no close and has to wait out the 100 ms read
  // time-out before it reaches the next client.
  base::UniqueFd silent = ConnectSeqpacket(socket_path_);
  ASSERT_TRUE(silent.valid());
  auto next = RoundTrip(socket_path_, "abc");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<std::string>{"got:3"});
}

// The client reads nothing: once its queue is full, a send waits for the
// send time-out and fails, and the server goes on with the next client.
TEST_F(ServerFixture, ClientThatStopsReadingFailsASendAfterTheSendTimeout) {
  ServerOptions options;
  options.send_timeout_ms = 100;
  std::promise<base::Status> first_failure;
  auto failed = first_failure.get_future();
  Start(
      [&](std::string_view packet, const SendFunction& send) {
        if (packet != "flood") {
          send("served");
          return;
        }
        base::Status status;
        // The client never reads, so its queue fills. The first blocked send sets the 100 ms send
        // time-out, and when it expires the send fails with EAGAIN, which ends the loop.
        for (int i = 0; i < 10000 && status.ok(); ++i) status = send("progress " + std::to_string(i));
        first_failure.set_value(status);
      },
      options);
  base::UniqueFd stalled = ConnectSeqpacket(socket_path_);
  ASSERT_TRUE(SendRaw(stalled.get(), "flood"));
  base::Status status = failed.get();
  EXPECT_EQ(status.code(), "SEND_FAILED");
  EXPECT_EQ(status.message(), base::ErrnoText(EAGAIN));
  EXPECT_FALSE(IsPacketTooLargeFailure(status));
  auto next = RoundTrip(socket_path_, "next");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<std::string>{"served"});
}

TEST_F(ServerFixture, SendToAVanishedClientFailsWithoutKillingTheServer) {
  std::promise<base::Status> late_send;
  auto late = late_send.get_future();
  std::mutex gate;
  // The test holds the gate from the start, so the handler cannot send until the client below has
  // closed.
  std::unique_lock<std::mutex> hold(gate);
  Start([&](std::string_view packet, const SendFunction& send) {
    if (packet == "first") {
      std::lock_guard<std::mutex> wait_for_client_gone(gate);
      late_send.set_value(send("too late"));
      return;
    }
    send("served");
  });
  {
    base::UniqueFd client = ConnectSeqpacket(socket_path_);
    ASSERT_TRUE(SendRaw(client.get(), "first"));
  }
  // Unlocked only after the block closed the client, so the handler's send meets a peer that is
  // gone.
  hold.unlock();
  base::Status status = late.get();
  EXPECT_EQ(status.code(), "SEND_FAILED");
  EXPECT_FALSE(IsPacketTooLargeFailure(status));
  auto next = RoundTrip(socket_path_, "second");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<std::string>{"served"});
}

TEST_F(ServerFixture, AThrowingHandlerDoesNotStopTheServer) {
  Start([](std::string_view packet, const SendFunction& send) {
    if (packet == "boom") throw std::runtime_error("boom");
    send("fine");
  });
  auto thrown = RoundTrip(socket_path_, "boom");
  ASSERT_TRUE(thrown.has_value());
  // Serve catches and logs the exception, so the client sees a close with no reply, and the next
  // request is served.
  EXPECT_TRUE(thrown->empty());
  auto next = RoundTrip(socket_path_, "x");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, std::vector<std::string>{"fine"});
}

TEST(SeqpacketServerSetup, BadPathsFailBeforeServing) {
  PacketHandler handler = [](std::string_view, const SendFunction&) {};
  // A bare file name has an empty parent path.
  base::Status no_parent = RunUnixSeqpacketServer("daemon.sock", handler);
  EXPECT_EQ(no_parent.code(), "INVALID_SOCKET_PATH");
  EXPECT_EQ(no_parent.message(), "socket path has no parent directory");

  TempDir dir;
  // The path is over 107 bytes, so Listen refuses it after the directory has been prepared.
  std::string long_path = (dir / std::string(120, 'l')).string();
  base::Status too_long = RunUnixSeqpacketServer(long_path, handler);
  EXPECT_EQ(too_long.code(), "INVALID_SOCKET_PATH");
  EXPECT_EQ(too_long.message(), "socket path too long for sockaddr_un");

  WriteFile(dir / "file", "");
  // The parent is a regular file, so creating the directory fails with IO_ERROR.
  base::Status under_file = RunUnixSeqpacketServer((dir / "file/daemon.sock").string(), handler);
  EXPECT_EQ(under_file.code(), "IO_ERROR");
}

TEST(SeqpacketServerSetup, PacketTooLargeFailuresAreRecognised) {
  // Only SEND_FAILED carrying the text of EMSGSIZE, ENOBUFS or ENOMEM counts; a gone peer or
  // another code does not.
  EXPECT_TRUE(IsPacketTooLargeFailure(base::Status("SEND_FAILED", base::ErrnoText(EMSGSIZE))));
  EXPECT_TRUE(IsPacketTooLargeFailure(base::Status("SEND_FAILED", base::ErrnoText(ENOBUFS))));
  EXPECT_FALSE(IsPacketTooLargeFailure(base::Status("SEND_FAILED", base::ErrnoText(EPIPE))));
  EXPECT_FALSE(IsPacketTooLargeFailure(base::Status("IO_ERROR", base::ErrnoText(EMSGSIZE))));
}

}  // namespace
}  // namespace vorn_policy::ipc
