/*
 * Turns one packet's bytes into a progress or a final envelope. The bytes must be strict UTF-8
 * without a byte order mark. They are then parsed through BoundedBuilder, a SAX handler that
 * builds the document itself and refuses nesting deeper than kMaxPacketDepth. The "kind" member
 * picks the parser, and each parser checks the types of the members it reads. Every failure is a
 * ProtocolError, and texts from the packet are quoted only as bounded excerpts.
 * oversized_packet_error builds the message the exchange throws for a packet longer than its
 * buffer.
 */
#include "protocol/packet_decoder.h"

#include <string>
#include <utility>
#include <vector>

#include "protocol/errors.h"
#include "text/controls.h"
#include "text/utf8.h"

namespace vorn_cli {
namespace {

// How much of a text from the packet a message quotes.
constexpr std::size_t kQuotedFault = 160;
constexpr std::size_t kQuotedKind = 64;
constexpr std::size_t kQuotedHead = 64;

ProtocolError invalid_packet(std::string_view fault, std::size_t packet_bytes) {
  // A short fault is quoted whole; a longer one is cut to 160 code points and given the packet's
  // size.
  if (text::code_point_count(fault) <= kQuotedFault) return ProtocolError("invalid json packet: " + std::string(fault));
  return ProtocolError("invalid json packet: " + text::excerpt(fault, kQuotedFault) + " (packet of " +
                       std::to_string(packet_bytes) + " bytes)");
}

// Builds the document itself so that the nesting depth is bounded before
// anything recurses into it.
class BoundedBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit BoundedBuilder(Json& root) : root_(root) {}

  // Each scalar either becomes the root or is stored in the innermost open container.
  bool null() override { return add(Json(nullptr)); }
  bool boolean(bool v) override { return add(Json(v)); }
  bool number_integer(number_integer_t v) override { return add(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(Json(v)); }
  bool string(string_t& v) override { return add(Json(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not supported"); }
  bool start_object(std::size_t) override { return open(Json::object()); }
  // The name is kept until the next value or container, which insert stores under it.
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }
  // Returning false stops the parse; sax_parse then returns false and the caller reads error().
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (!text.empty() && text.front() == '[') {
      const auto end = text.find("] ");
      if (end != std::string::npos) text.erase(0, end + 2);
    }
    return fail(std::move(text));
  }

  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }
  // Returns where the value now lives, so an opened container can go on the stack. The stack holds
  // only the last element of each open parent, and a parent gets nothing new while its child is
  // open, so the pointers stay valid. A repeated key overwrites the earlier value and keeps the
  // earlier position.
  Json* insert(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool add(Json&& value) {
    insert(std::move(value));
    return true;
  }
  bool open(Json&& container) {
    // Checked before the container is inserted: with the limit at N, the (N+1)th nested container
    // fails.
    if (stack_.size() >= kMaxPacketDepth) {
      return fail("nesting depth exceeds " + std::to_string(kMaxPacketDepth));
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    // The parser calls close only for a container it opened, so the stack is never empty here.
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

JsonObject decode_packet_object(std::string_view packet) {
  // Checked on the raw bytes first, so the parser only ever sees valid UTF-8.
  if (std::optional<std::string> fault = text::utf8_error(packet)) throw invalid_packet(*fault, packet.size());
  // A byte order mark is valid UTF-8 and passes the check above, so it is refused here.
  if (packet.substr(0, 3) == "\xEF\xBB\xBF") {
    throw invalid_packet("byte order mark is not allowed", packet.size());
  }
  Json root;
  BoundedBuilder builder(root);
  bool parsed = false;
  try {
    // strict makes text after the value an error, and comments are not skipped either. Parse
    // errors arrive through parse_error; the catch handles anything else that throws.
    parsed = Json::sax_parse(packet.begin(), packet.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    throw invalid_packet(ex.what(), packet.size());
  }
  if (!parsed) throw invalid_packet(builder.error(), packet.size());
  // Valid JSON of another type, such as "[1]", ends here.
  if (!root.is_object()) throw ProtocolError("packet must be a json object");
  return root;
}

namespace {

std::string require_str(const JsonObject& obj, const char* key) {
  const auto it = obj.find(key);
  // A missing member and a member of another type get the same message.
  if (it == obj.end() || !it->is_string()) throw ProtocolError(std::string("field must be string: ") + key);
  return it->get<std::string>();
}

ProgressEnvelope parse_progress(const JsonObject& obj) {
  const auto data = obj.find("data");
  if (data == obj.end() || !data->is_object()) throw ProtocolError("progress.data must be object");
  ProgressEnvelope progress;
  // The id comes from the top level; the other four come from the data object.
  progress.id = require_str(obj, "id");
  progress.stage = require_str(*data, "stage");
  progress.policy_id = require_str(*data, "policy_id");
  progress.status = require_str(*data, "status");
  progress.message = require_str(*data, "message");
  return progress;
}

FinalEnvelope parse_final(JsonObject obj) {
  const auto ok = obj.find("ok");
  // ok and data are checked before the string members, which decides which message a packet with
  // several faults gets.
  if (ok == obj.end() || !ok->is_boolean()) throw ProtocolError("final.ok must be bool");
  const auto data = obj.find("data");
  if (data == obj.end() || !data->is_object()) throw ProtocolError("final.data must be object");
  FinalEnvelope final;
  final.id = require_str(obj, "id");
  final.code = require_str(obj, "code");
  final.message = require_str(obj, "message");
  final.ok = ok->get<bool>();
  // data is copied out before obj is moved into raw, which then keeps every member, unread ones
  // included.
  final.data = *data;
  final.raw = std::move(obj);
  return final;
}

std::string printed_kind(const JsonObject& obj) {
  const auto it = obj.find("kind");
  // Examples: absent or null gives None, "x" gives 'x', true gives True, 5 gives 5.
  if (it == obj.end() || it->is_null()) return "None";
  if (it->is_string()) return "'" + text::excerpt(it->get<std::string>(), kQuotedKind) + "'";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  // The replace handler means dumping can never throw while this error message is being built.
  return text::excerpt(it->dump(-1, ' ', false, Json::error_handler_t::replace), kQuotedKind);
}

}  // namespace

ProtocolError oversized_packet_error(std::string_view head, std::size_t length, std::size_t limit) {
  const std::string limit_text = std::to_string(limit);
  // Example: length 17, limit 16 gives "packet too large: 17 bytes, more than the 16 a client
  // reads; it begins …". A length not above the limit is left out, and the text says only "more
  // than the 16 bytes".
  const std::string size = length > limit ? std::to_string(length) + " bytes, more than the " + limit_text
                                          : "more than the " + limit_text + " bytes";
  return ProtocolError("packet too large: " + size + " a client reads; it begins " + text::excerpt(head, kQuotedHead));
}

DaemonPacket decode_daemon_packet(std::string_view bytes) {
  JsonObject obj = decode_packet_object(bytes);
  const auto kind = obj.find("kind");
  // A "kind" that is not a string compares unequal to both names and falls through to the
  // unknown-kind error.
  if (kind != obj.end() && *kind == "progress") return parse_progress(obj);
  if (kind != obj.end() && *kind == "final") return parse_final(std::move(obj));
  throw ProtocolError("unknown packet kind: " + printed_kind(obj));
}

}  // namespace vorn_cli
