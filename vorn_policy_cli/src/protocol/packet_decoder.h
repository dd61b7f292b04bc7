#pragma once

// The client's one reading of the daemon's packets: the bytes of one packet
// become a progress or a final record, or a ProtocolError naming what is
// wrong. Strict UTF-8, no byte-order mark, and a bound on nesting checked
// while the document is built, before anything downstream (copies,
// renderers) recurses into it. Pure functions; any thread.

#include <cstddef>
#include <string_view>
#include <variant>

#include "protocol/envelope.h"

namespace vorn_cli {

// Answers nested deeper than this are refused.
inline constexpr std::size_t kMaxPacketDepth = 512;

using DaemonPacket = std::variant<ProgressEnvelope, FinalEnvelope>;

// Throws ProtocolError for bytes that are not a JSON object, for a "kind"
// other than "progress" and "final", and for a record with a member missing
// or of the wrong type.
DaemonPacket decode_daemon_packet(std::string_view bytes);

}  // namespace vorn_cli
