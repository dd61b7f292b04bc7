/*
 * A listener thread accepts one seqpacket connection at a time, reads one request packet, records
 * it and picks a reply: the responder, then the queue, then the last reply again, then a default
 * ok final. It sends that reply's packets and closes the connection. The pipe `wake` is the stop
 * signal. The destructor writes one byte that is never read, so its read end stays readable. Every
 * poll in the thread also watches that end, so any wait ends at once.
 */
#include "support/fake_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vorn_cli::testing {

std::string final_packet(bool ok, const std::string& code, const std::string& message, const JsonObject& data,
                         const std::string& id) {
  JsonObject packet = {{"id", id}, {"kind", "final"}, {"ok", ok}, {"code", code}, {"message", message}};
  packet["data"] = data;
  return packet.dump();
}

std::string progress_packet(const std::string& stage, const std::string& policy_id, const std::string& status,
                            const std::string& message, const std::string& id) {
  JsonObject data = {{"stage", stage}, {"policy_id", policy_id}, {"status", status}, {"message", message}};
  JsonObject packet = {{"id", id}, {"kind", "progress"}};
  packet["data"] = data;
  return packet.dump();
}

// The socket is bound and closed without listening, so the file stays on disk but a connect to it
// is refused.
void make_stale_socket(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Paths longer than sun_path are cut short, and the last byte stays zero from the
  // value-initialised address.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("cannot bind " + path.string());
}

struct FakeDaemon::State {
  // One byte more than the client ever sends, so that a longer request
  // would show. Allocated once and left untouched until a request fills
  // it: touching megabytes afresh for each connection can take longer
  // than completion waits for an answer.
  static constexpr std::size_t kReceiveBytes = 4 * 1024 * 1024 + 1;
  std::unique_ptr<char[]> receive_buffer = std::make_unique_for_overwrite<char[]>(kReceiveBytes);
  int listener = -1;
  int wake[2] = {-1, -1};
  mutable std::mutex mutex;
  std::deque<FakeReply> replies;
  std::optional<FakeReply> last;
  std::function<FakeReply(const JsonObject&)> responder;
  std::vector<std::string> requests;
  std::thread thread;

  // The responder runs with the mutex held. It must not call add_reply, set_responder or requests,
  // which lock the same non-recursive mutex. Each queued reply is moved into `last` as it is used.
  // For example, with A and B queued, the requests get A, B, B, B. The parse has its third
  // argument false, so the responder is handed a request that is not JSON instead of an exception.
  FakeReply next_reply(const std::string& request) {
    std::lock_guard lock(mutex);
    if (responder) return responder(JsonObject::parse(request, nullptr, false));
    if (!replies.empty()) {
      last = std::move(replies.front());
      replies.pop_front();
    }
    if (last.has_value()) return *last;
    return FakeReply{{final_packet(true, "OK", "ok")}};
  }

  bool wait_readable(int fd, std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    // This is false on time-out, on a poll error, or when stopping; a pending wake wins over a
    // ready connection.
    if (::poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
    return fds[1].revents == 0 && fds[0].revents != 0;
  }

  void serve(int connection) {
    if (!wait_readable(connection, std::chrono::milliseconds(5000))) return;
    // A seqpacket recv returns one whole message and truncates a longer one to the buffer. A
    // recorded request of exactly kReceiveBytes bytes therefore means the client sent too much.
    const ssize_t n = ::recv(connection, receive_buffer.get(), kReceiveBytes, 0);
    if (n <= 0) return;
    std::string request(receive_buffer.get(), static_cast<std::size_t>(n));
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
    }
    // next_reply takes the lock itself, so the lock above must already be released here.
    const FakeReply reply = next_reply(request);
    if (reply.delay.count() > 0) {
      // A client that gives up while we wait ends the connection at once.
      pollfd fds[2] = {{wake[0], POLLIN, 0}, {connection, POLLRDHUP, 0}};
      // A positive result means the daemon is stopping or the client hung up; the connection is
      // then closed without an answer. A time-out means the delay has passed.
      if (::poll(fds, 2, static_cast<int>(reply.delay.count())) > 0) return;
    }
    // The first packet is resent until a send fails because the client has gone, or until stop.
    // The other packets of this reply are never sent. MSG_NOSIGNAL turns a vanished peer into an
    // error rather than SIGPIPE.
    if (reply.repeat_first.has_value() && !reply.packets.empty()) {
      for (;;) {
        if (::send(connection, reply.packets[0].data(), reply.packets[0].size(), MSG_NOSIGNAL) < 0) return;
        pollfd fd{wake[0], POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(reply.repeat_first->count())) > 0) return;
      }
    }
    for (const std::string& packet : reply.packets) {
      if (::send(connection, packet.data(), packet.size(), MSG_NOSIGNAL) < 0) return;
    }
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{listener, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // An interrupted poll is retried.
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) return;
      const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      // Large answers go out in one message.
      const int size = 8 * 1024 * 1024;
      ::setsockopt(connection, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
      // Serving is inline, so a second client waits in the listen backlog of 64 until this
      // connection closes.
      serve(connection);
      ::close(connection);
    }
  }
};

// Any old socket file is unlinked first so that bind does not fail on an existing path.
FakeDaemon::FakeDaemon(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)), state_(std::make_unique<State>()) {
  std::filesystem::create_directories(socket_path_.parent_path());
  ::unlink(socket_path_.c_str());
  state_->listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(state_->listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state_->listener, 64) != 0 || ::pipe2(state_->wake, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake daemon cannot listen on " + socket_path_.string());
  }
  // The thread starts only after the listener and the wake pipe exist; it captures `this`, and
  // State stays put because it is held by unique_ptr.
  state_->thread = std::thread([this] { state_->run(); });
}

FakeDaemon::~FakeDaemon() {
  (void)!::write(state_->wake[1], "x", 1);
  state_->thread.join();
  ::close(state_->listener);
  ::close(state_->wake[0]);
  ::close(state_->wake[1]);
  ::unlink(socket_path_.c_str());
}

void FakeDaemon::add_reply(FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void FakeDaemon::set_responder(std::function<FakeReply(const JsonObject& request)> respond) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(respond);
}

void FakeDaemon::add_final(bool ok, const std::string& code, const JsonObject& data, const std::string& message) {
  add_reply(FakeReply{{final_packet(ok, code, message, data)}});
}

// A copy is taken under the lock, so it can be called while the thread is serving.
std::vector<std::string> FakeDaemon::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::vector<JsonObject> FakeDaemon::request_objects() const {
  std::vector<JsonObject> out;
  // This parse uses the default and throws on a packet that is not JSON, unlike the responder's.
  for (const std::string& packet : requests()) out.push_back(JsonObject::parse(packet));
  return out;
}

}  // namespace vorn_cli::testing
