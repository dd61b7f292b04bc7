#pragma once

// The client's side of the daemon protocol: one connection per request, one
// request packet out, progress packets handed to a callback, the final
// packet returned. No time-out: the daemon serves one request at a time and
// policy scripts may run long. Single-threaded; the callback runs on the
// calling thread between packets.

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "models/envelope.h"

namespace vorn_cli {

inline constexpr std::string_view kDefaultSocketPath = "/run/vorn-policy-core/vorn-policy-core.sock";
// Every receive asks for this much, so a final packet of up to 4 MiB (a long
// session or event list) arrives whole.
inline constexpr std::size_t kMaxPacketBytes = 4194304;
// Answers nested deeper than this are refused before anything recurses
// into them.
inline constexpr std::size_t kMaxPacketDepth = 512;

// A packet the client cannot use, or a connection that ends before the
// final packet.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Raised only when connecting fails, so nothing was sent. `reason` is one of
// "not_running", "connection_refused", "permission_denied", "unknown".
class DaemonConnectionError : public std::runtime_error {
 public:
  DaemonConnectionError(std::string socket_path, std::string reason, const std::string& message,
                        std::error_code cause)
      : std::runtime_error(message), socket_path_(std::move(socket_path)), reason_(std::move(reason)), cause_(cause) {}
  const std::string& socket_path() const { return socket_path_; }
  const std::string& reason() const { return reason_; }
  std::error_code cause() const { return cause_; }

 private:
  std::string socket_path_;
  std::string reason_;
  std::error_code cause_;
};

using ProgressSink = std::function<void(const ProgressEnvelope&)>;

// Failures: DaemonConnectionError (connect), InvalidValueError (a request
// text that is not UTF-8, found before connecting), ProtocolError,
// std::system_error for socket, send and receive failures, and whatever
// `on_progress` throws. The socket is closed on every way out.
FinalEnvelope exchange(const std::string& socket_path, const RequestEnvelope& request,
                       const ProgressSink& on_progress);

// Compact JSON, members in their stored order, every character outside
// printable ASCII as a \u escape, so the packet is pure ASCII.
std::string encode_request_packet(const RequestEnvelope& request);

namespace detail {

// The error for a connect that failed with `error` (an errno).
DaemonConnectionError connection_error(const std::string& socket_path, int error);
// The bytes of one packet to a JSON object (strict UTF-8, depth-bounded).
JsonObject decode_packet(std::string_view packet);
ProgressEnvelope parse_progress(const JsonObject& obj);
FinalEnvelope parse_final(JsonObject obj);
std::string require_str(const JsonObject& obj, const char* key);

}  // namespace detail
}  // namespace vorn_cli
