#pragma once

// The client's one exchange with the daemon, and the only place that opens
// a socket: one connection per request, one request packet out, progress
// packets handed to a callback, the final packet returned. Commands wait
// without a time-out (the daemon serves one request at a time and policy
// scripts may run long); shell completion gives each step and the whole
// exchange a short bound, and reads the packets by rules of its own.
// Single-threaded; the callbacks run on the calling thread between
// packets.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/errors.h"

namespace vorn_cli {

// Every receive asks for this much, so a final packet of up to 4 MiB (a long
// session or event list) arrives whole; a longer one is refused by its
// length, never parsed cut.
inline constexpr std::size_t kMaxPacketBytes = 4194304;

using ProgressSink = std::function<void(const ProgressEnvelope&)>;
// Given each packet's bytes as they arrive; true when it was the last one
// the reader waits for.
using PacketReader = std::function<bool(std::string_view packet)>;

struct ExchangeOptions {
  // Each connect, send and receive gives up after this.
  std::optional<std::chrono::milliseconds> operation_timeout;
  // The whole exchange gives up after this, also while a peer keeps sending
  // packets that are not the final one.
  std::optional<std::chrono::milliseconds> overall_bound;
  // A longer packet ends the exchange; at most kMaxPacketBytes.
  std::size_t max_packet_bytes = kMaxPacketBytes;
};

// Failures: DaemonConnectionError (connect, a connect that timed out
// included), InvalidValueError (a request text that is not UTF-8, found
// before connecting), ProtocolError (a packet longer than the options
// allow, any packet the decoder refuses, or the connection ending before
// the final packet), std::system_error for socket, send and receive
// failures and time-outs, and whatever `on_progress` throws. The socket is
// closed on every way out.
FinalEnvelope exchange(const std::string& socket_path, const RequestEnvelope& request,
                       const ProgressSink& on_progress, const ExchangeOptions& options = {});

// The same exchange for a reader with rules of its own: every packet goes
// to `on_packet` undecoded, until it returns true. Failures as above, but
// for what the decoder refuses: the reader judges the packets.
void exchange_packets(const std::string& socket_path, const RequestEnvelope& request, const PacketReader& on_packet,
                      const ExchangeOptions& options = {});

// Compact JSON, members in their stored order, every character outside
// printable ASCII as a \u escape, so the packet is pure ASCII.
std::string encode_request_packet(const RequestEnvelope& request);

namespace detail {

// The error for a connect that failed with `error` (an errno).
DaemonConnectionError connection_error(const std::string& socket_path, int error);

}  // namespace detail
}  // namespace vorn_cli
