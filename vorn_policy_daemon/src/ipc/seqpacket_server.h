#pragma once

// The daemon's socket: a seqpacket listener private to its owner (directory
// 0700, socket 0600), one request per connection, and the connections
// served one at a time on the thread that runs the server. In the daemon
// that thread is the request thread: requests never run beside each other,
// only beside the monitor thread. A client therefore must not be able to
// hold it: a connection that sends nothing is dropped after a second, a
// send that stalls gives up after a minute, and a reply longer than a
// client reads is never sent. A transient accept failure is logged and
// retried, and an exception from the handler is logged, never fatal.

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vorn_policy::ipc {

// Writes one packet on the connection the request came from.
using SendFunction = std::function<base::Status(std::string_view packet)>;

// Called once per received request packet; the view and the send function
// are valid only during the call.
using PacketHandler = std::function<void(std::string_view packet, const SendFunction& send)>;

// Largest request packet read; anything longer is dropped without a reply.
inline constexpr std::size_t kRequestBufferBytes = 262144;

// Clients read at most this many bytes of a reply packet, so a longer one is
// never sent: the send function refuses it as too large (see
// IsPacketTooLargeFailure). Replies up to this size must be deliverable.
inline constexpr std::size_t kMaxReplyPacketBytes = 4u * 1024u * 1024u;

// Bounds on a client that stops reading or never sends. A client sends its
// one packet right after connecting, and connections are served one at a
// time: a silent one would hold every client behind it, so it gets a second.
inline constexpr int kRequestReadTimeoutMs = 1000;
inline constexpr int kSendTimeoutMs = 60000;

struct ServerOptions {
  int read_timeout_ms = kRequestReadTimeoutMs;
  int send_timeout_ms = kSendTimeoutMs;
  // Called once the socket accepts connections.
  std::function<void()> on_listening;
  // Checked after every accepted connection; when set, the server closes
  // that connection and its listening socket and returns SERVER_STOPPED.
  // The daemon never sets it; tests stop a server with it and one connect.
  const std::atomic<bool>* stop_requested = nullptr;
};

// Creates the socket's directory (and ancestors) and sets it to 0700.
base::Status PrepareSocketDirectory(const std::string& socket_path);

// Listens on `socket_path` and serves one request per connection, one
// connection at a time, on the calling thread. Returns only on a fatal
// failure (or a test stop request).
base::Status RunUnixSeqpacketServer(const std::string& socket_path, const PacketHandler& handler,
                                    const ServerOptions& options = ServerOptions());

// Whether a failed send was refused because the packet is too large for a
// client or for the connection (as opposed to the peer having gone).
bool IsPacketTooLargeFailure(const base::Status& status);

}  // namespace vorn_policy::ipc
