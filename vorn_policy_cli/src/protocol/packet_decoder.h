#pragma once

// The client's one reading of the daemon's packets: the bytes of one packet
// become a progress or a final record (or, for a reader with rules of its
// own, a plain JSON object), or a ProtocolError naming what is wrong. Strict
// UTF-8, no byte-order mark, and a bound on nesting checked while the
// document is built, before anything downstream (copies, renderers) recurses
// into it. Pure functions; any thread.

#include <cstddef>
#include <string_view>
#include <variant>

#include "protocol/envelope.h"
#include "protocol/errors.h"

namespace vorn_cli {

// Answers nested deeper than this are refused.
inline constexpr std::size_t kMaxPacketDepth = 512;

using DaemonPacket = std::variant<ProgressEnvelope, FinalEnvelope>;

// Throws ProtocolError for bytes that are not a JSON object, for a "kind"
// other than "progress" and "final", and for a record with a member missing
// or of the wrong type. Texts quoted from the packet are cut short: the
// parser's own message may quote most of a long packet.
DaemonPacket decode_daemon_packet(std::string_view bytes);

// The packet as a JSON object under the same guards, before any envelope
// rule: for a reader that takes only what it needs of a packet. Throws
// ProtocolError.
JsonObject decode_packet_object(std::string_view bytes);

// The error for a packet of `length` bytes, more than the `limit` a client
// reads, of which `head` arrived: it names the length and shows a short
// start, since a packet cut at the limit says nothing about what is wrong.
ProtocolError oversized_packet_error(std::string_view head, std::size_t length, std::size_t limit);

}  // namespace vorn_cli
