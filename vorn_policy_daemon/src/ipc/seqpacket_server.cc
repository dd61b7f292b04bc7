#include "ipc/seqpacket_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fs.h"
#include "logging/logging.h"

namespace vorn_policy::ipc {
namespace {

constexpr int kListenBacklog = 128;
constexpr std::size_t kMaxSocketPathBytes = 107;
// Room for the packet plus the kernel's per-message overhead.
constexpr int kSendBufferBytes = static_cast<int>(kMaxReplyPacketBytes + 256 * 1024);
constexpr auto kResourceBackoff = std::chrono::milliseconds(100);

timeval ToTimeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return tv;
}

// What a connection has been set up with so far. A request that is already
// waiting and a final that fits the default buffer need neither a time-out
// nor a raised buffer, and most requests are of that kind: each option is set
// only once a call would otherwise wait or refuse the packet.
class Connection {
 public:
  Connection(base::UniqueFd fd, const ServerOptions& options) : fd_(std::move(fd)), options_(options) {}

  // The request, or nothing when the client sent none in time, closed or
  // sent an empty or oversized packet.
  std::optional<std::string_view> ReceiveRequest(char* buffer) {
    iovec vector{buffer, kRequestBufferBytes};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    ssize_t received = ::recvmsg(fd_.get(), &message, MSG_DONTWAIT);
    if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      SetTimeout(SO_RCVTIMEO, options_.read_timeout_ms);
      received = ::recvmsg(fd_.get(), &message, 0);
    }
    if (received <= 0 || (message.msg_flags & MSG_TRUNC) != 0) return std::nullopt;
    return std::string_view(buffer, static_cast<std::size_t>(received));
  }

  base::Status Send(std::string_view packet) {
    // The kernel would take a longer packet once the buffer is raised, and
    // the client would read only its first part: refuse it, unsent.
    if (packet.size() > kMaxReplyPacketBytes) return base::Status(codes::kSendFailed, base::ErrnoText(EMSGSIZE));
    while (!packet.empty()) {
      ssize_t n = ::send(fd_.get(), packet.data(), packet.size(), MSG_NOSIGNAL | (may_wait_ ? 0 : MSG_DONTWAIT));
      if (n < 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if ((err == EAGAIN || err == EWOULDBLOCK) && !may_wait_) {
          SetTimeout(SO_SNDTIMEO, options_.send_timeout_ms);
          may_wait_ = true;
          continue;
        }
        if (err == EMSGSIZE && !buffer_raised_) {
          RaiseSendBuffer();
          continue;
        }
        return base::Status(codes::kSendFailed, base::ErrnoText(err));
      }
      if (n == 0) return base::Status(codes::kSendFailed, "send returned 0 bytes");
      packet.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::OkStatus();
  }

 private:
  void SetTimeout(int option, int ms) {
    if (ms <= 0) return;
    timeval tv = ToTimeval(ms);
    ::setsockopt(fd_.get(), SOL_SOCKET, option, &tv, sizeof tv);
  }

  // Large finals must fit one packet; the kernel caps SO_SNDBUF at
  // wmem_max, so try the privileged form first.
  void RaiseSendBuffer() {
    int size = kSendBufferBytes;
    if (::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
      ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    buffer_raised_ = true;
  }

  base::UniqueFd fd_;
  const ServerOptions& options_;
  bool may_wait_ = false;
  bool buffer_raised_ = false;
};

bool IsTransientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool IsResourceExhaustion(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

void LogAcceptRetry(int err) {
  logging::ServiceEvent event;
  event.component = "server";
  event.message = "accept failed, retrying: " + base::ErrnoText(err);
  event.error_code = codes::kAcceptFailed;
  event.errno_value = std::to_string(err);
  event.service_event = true;
  logging::EmitWarning(event);
}

void LogHandlerException(const char* what) {
  logging::LogError("server", "request handler failed", base::Status(codes::kInternalError, what));
}

}  // namespace

bool IsPacketTooLargeFailure(const base::Status& status) {
  if (status.code() != codes::kSendFailed) return false;
  return status.message() == base::ErrnoText(EMSGSIZE) || status.message() == base::ErrnoText(ENOBUFS) ||
         status.message() == base::ErrnoText(ENOMEM);
}

base::Status PrepareSocketDirectory(const std::string& socket_path) {
  std::filesystem::path dir = std::filesystem::path(socket_path).parent_path();
  if (dir.empty()) return base::Status(codes::kInvalidSocketPath, "socket path has no parent directory");
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Status(codes::kIoError, ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
  if (ec) return base::Status(codes::kIoError, ec.message());
  return base::OkStatus();
}

namespace {

// A fresh socket at `socket_path` (a stale one is removed), private to its
// owner and listening.
base::Result<base::UniqueFd> Listen(const std::string& socket_path) {
  VORN_RETURN_IF_ERROR(PrepareSocketDirectory(socket_path));
  if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) {
    return base::Status(codes::kIoError, base::ErrnoText(errno));
  }

  base::UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return base::Status(codes::kSocketFailed, base::ErrnoText(errno));
  if (socket_path.size() > kMaxSocketPathBytes) {
    return base::Status(codes::kInvalidSocketPath, "socket path too long for sockaddr_un");
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  auto address_len = static_cast<socklen_t>(sizeof(address.sun_family) + socket_path.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), address_len) != 0) {
    return base::Status(codes::kBindFailed, base::ErrnoText(errno));
  }
  if (::listen(listener.get(), kListenBacklog) != 0) return base::Status(codes::kListenFailed, base::ErrnoText(errno));
  std::error_code ec;
  std::filesystem::permissions(socket_path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return base::Status(codes::kSocketPermissionFailed, ec.message());
  return listener;
}

// The next connection; transient failures are logged and retried, with a
// short pause when resources ran out.
base::Result<base::UniqueFd> Accept(int listener) {
  for (;;) {
    int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted >= 0) return base::UniqueFd(accepted);
    int err = errno;
    if (err == EINTR) continue;
    if (!IsTransientAcceptError(err)) return base::Status(codes::kAcceptFailed, base::ErrnoText(err));
    LogAcceptRetry(err);
    if (IsResourceExhaustion(err)) std::this_thread::sleep_for(kResourceBackoff);
  }
}

// Reads the connection's one request and hands it to the handler. A failed
// or timed-out read, a closed peer, an empty packet and an oversized packet
// all end the connection without a reply. The lines the request logs are
// written once the connection is closed: the client waits for the close, the
// log file does not.
void Serve(base::UniqueFd fd, const ServerOptions& options, char* buffer, const PacketHandler& handler) {
  logging::HeldLines held;
  Connection connection(std::move(fd), options);
  const std::optional<std::string_view> request = connection.ReceiveRequest(buffer);
  if (!request) return;

  const SendFunction send = [&connection](std::string_view packet) { return connection.Send(packet); };
  try {
    handler(*request, send);
  } catch (const std::exception& ex) {
    LogHandlerException(ex.what());
  } catch (...) {
    LogHandlerException("unknown exception");
  }
}

}  // namespace

base::Status RunUnixSeqpacketServer(const std::string& socket_path, const PacketHandler& handler,
                                    const ServerOptions& options) {
  VORN_ASSIGN_OR_RETURN(const base::UniqueFd listener, Listen(socket_path));
  if (options.on_listening) options.on_listening();

  // One buffer for the server's life: the packet is always the first n
  // bytes of the latest read, so nothing older can leak into it.
  auto buffer = std::make_unique<char[]>(kRequestBufferBytes);
  for (;;) {
    VORN_ASSIGN_OR_RETURN(base::UniqueFd connection, Accept(listener.get()));
    if (options.stop_requested != nullptr && options.stop_requested->load()) {
      return base::Status(codes::kServerStopped, "server stopped");
    }
    Serve(std::move(connection), options, buffer.get(), handler);
  }
}

}  // namespace vorn_policy::ipc
