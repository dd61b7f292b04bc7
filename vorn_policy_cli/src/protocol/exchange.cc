/*
 * Opens one Unix-domain SOCK_SEQPACKET connection per call and sends the request as a single ASCII
 * JSON packet. It then receives packets one at a time into a buffer of at most kMaxPacketBytes and
 * hands each to a reader until the reader reports the last one. exchange wraps exchange_packets
 * with a reader that decodes each packet, passes progress to the sink and keeps the final. Bounds
 * holds the time limits: they are set on the socket before connect and recomputed from the
 * remaining overall deadline before each receive. SocketFd closes the descriptor on every way out,
 * exceptions included.
 */
#include "protocol/exchange.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <variant>

#include "protocol/packet_decoder.h"

namespace vorn_cli {
namespace {

using Clock = std::chrono::steady_clock;

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  // Only constructed after socket() succeeded, so the descriptor closed here is always a real one.
  ~SocketFd() { ::close(fd_); }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void set_timeout(int fd, int option, std::chrono::microseconds timeout) {
  timeval value{};
  // Splits microseconds into seconds and remainder, e.g. 1500000 µs gives tv_sec 1 and tv_usec
  // 500000.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) != 0) {
    throw std::system_error(errno, std::generic_category(), "setsockopt");
  }
}

void connect_to(int fd, const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux, so a path that long or longer is refused before connect;
  // ENAMETOOLONG maps to the "unknown" reason.
  if (socket_path.size() >= sizeof address.sun_path) throw detail::connection_error(socket_path, ENAMETOOLONG);
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // The length follows the path, so an empty path is an error of its own
  // rather than a name in the abstract namespace.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  // Retried only when a signal interrupts the call; any other errno becomes a
  // DaemonConnectionError through connection_error.
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw detail::connection_error(socket_path, errno);
}

// The deadline of the whole exchange, and the receive time-out that keeps
// to it.
class Bounds {
 public:
  // The deadline is fixed here, before the socket exists, so the overall bound also covers socket
  // creation, connect and send.
  explicit Bounds(const ExchangeOptions& options)
      : operation_(options.operation_timeout),
        deadline_(options.overall_bound ? std::optional(Clock::now() + *options.overall_bound) : std::nullopt) {}

  // SO_SNDTIMEO also bounds a blocking connect on a local socket.
  void before_connect(int fd) const {
    // With no per-step limit no socket time-out is set, and connect, send and receive may block
    // indefinitely.
    if (!operation_) return;
    set_timeout(fd, SO_SNDTIMEO, *operation_);
    set_timeout(fd, SO_RCVTIMEO, *operation_);
  }

  void before_receive(int fd) const {
    if (!deadline_) return;
    // Example: bound 300 ms, 280 ms gone, step limit 50 ms: left is 20 ms and the receive waits at
    // most 20 ms. Time already used up throws ETIMEDOUT here, because a zero timeval would mean no
    // time-out at all.
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) throw std::system_error(ETIMEDOUT, std::generic_category(), "exchange");
    set_timeout(fd, SO_RCVTIMEO, operation_ ? std::min<std::chrono::microseconds>(left, *operation_) : left);
  }

 private:
  std::optional<std::chrono::milliseconds> operation_;
  std::optional<Clock::time_point> deadline_;
};

struct Received {
  // With MSG_TRUNC, recvmsg on Linux returns the packet's real length even when only `capacity`
  // bytes were stored.
  std::size_t length;  // the whole packet's, also when it did not fit
  bool cut;            // longer than the buffer: the rest is gone
};

// Receives one packet into `buffer`, `capacity` long. A packet cut short
// must not be parsed as if it were whole, so the kernel is asked for its
// real length.
Received receive_packet(int fd, char* buffer, std::size_t capacity) {
  iovec chunk{buffer, capacity};
  msghdr message{};
  message.msg_iov = &chunk;
  message.msg_iovlen = 1;
  ssize_t received;
  do {
    received = ::recvmsg(fd, &message, MSG_TRUNC);
  } while (received < 0 && errno == EINTR);
  if (received < 0) throw std::system_error(errno, std::generic_category(), "recv");
  const auto length = static_cast<std::size_t>(received);
  // Example: a 17-byte packet with capacity 16 returns 17, so cut is true; the flag check covers
  // the same case.
  return {length, length > capacity || (message.msg_flags & MSG_TRUNC) != 0};
}

}  // namespace

namespace detail {

// ENOENT covers both a missing socket file and a missing directory; anything unlisted, ENOTDIR or
// ENAMETOOLONG for instance, is "unknown" with the strerror text appended.
DaemonConnectionError connection_error(const std::string& socket_path, int error) {
  const std::error_code cause(error, std::generic_category());
  switch (error) {
    case ENOENT:
      return DaemonConnectionError(socket_path, "not_running", "daemon service is not running", cause);
    case ECONNREFUSED:
      return DaemonConnectionError(socket_path, "connection_refused", "daemon service refused connection", cause);
    case EACCES:
    case EPERM:
      return DaemonConnectionError(socket_path, "permission_denied", "daemon socket permission denied", cause);
    default:
      return DaemonConnectionError(socket_path, "unknown",
                                   "failed to connect daemon service: " + std::string(std::strerror(error)), cause);
  }
}

}  // namespace detail

std::string encode_request_packet(const RequestEnvelope& request) {
  try {
    return request.to_json_object().dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::strict);
  } catch (const Json::type_error&) {
    // Found before connecting, so bad input never reaches the daemon.
    throw InvalidValueError("request text is not valid UTF-8");
  }
}

void exchange_packets(const std::string& socket_path, const RequestEnvelope& request, const PacketReader& on_packet,
                      const ExchangeOptions& options) {
  const Bounds bounds(options);
  // Options can only lower the limit, never raise it above kMaxPacketBytes.
  const std::size_t capacity = std::min(options.max_packet_bytes, kMaxPacketBytes);
  // Encoded before the socket is opened, so a request that cannot be encoded never connects.
  const std::string packet = encode_request_packet(request);
  const int raw_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (raw_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  SocketFd fd(raw_fd);
  // Time-outs go on before connect so that the connect itself is bounded too.
  bounds.before_connect(fd.get());
  connect_to(fd.get(), socket_path);

  ssize_t sent;
  do {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that would end the process.
    // A seqpacket send keeps the packet's boundary, so one call sends it.
    sent = ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw std::system_error(errno, std::generic_category(), "send");

  // Left uninitialised: only received bytes are read, and a cut packet has filled the whole
  // capacity.
  const auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  for (;;) {
    bounds.before_receive(fd.get());
    const Received received = receive_packet(fd.get(), buffer.get(), capacity);
    // A zero-length read is the peer closing the connection.
    if (received.length == 0) throw ProtocolError("daemon closed connection before final packet");
    if (received.cut) {
      // Only the stored head is quoted, alongside the real length the kernel reported.
      throw oversized_packet_error(std::string_view(buffer.get(), capacity), received.length, capacity);
    }
    // When the reader returns true, any packets still queued are left unread, and the socket
    // closes with `fd`.
    if (on_packet(std::string_view(buffer.get(), received.length))) return;
  }
}

FinalEnvelope exchange(const std::string& socket_path, const RequestEnvelope& request,
                       const ProgressSink& on_progress, const ExchangeOptions& options) {
  std::optional<FinalEnvelope> answer;
  // exchange_packets returns normally only after this reader has returned true, so `answer` is
  // always set when it is dereferenced below.
  exchange_packets(
      socket_path, request,
      [&](std::string_view packet) {
        DaemonPacket decoded = decode_daemon_packet(packet);
        if (auto* final = std::get_if<FinalEnvelope>(&decoded)) {
          answer = std::move(*final);
          return true;
        }
        // The decoder throws for any kind other than progress or final, so this get always
        // succeeds. Whatever the sink throws propagates out of exchange unchanged.
        on_progress(std::get<ProgressEnvelope>(decoded));
        return false;
      },
      options);
  return std::move(*answer);
}

}  // namespace vorn_cli
