#include "ipc/client.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "models/errors.h"
#include "models/utf8.h"

namespace vorn_cli {
namespace {

class SocketFd {
 public:
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() { ::close(fd_); }
  SocketFd(const SocketFd&) = delete;
  SocketFd& operator=(const SocketFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Builds the document itself so that the nesting depth is bounded before
// anything downstream (copies, renderers) recurses into it.
class BoundedBuilder : public nlohmann::json_sax<JsonObject> {
 public:
  explicit BoundedBuilder(JsonObject& root) : root_(root) {}

  bool null() override { return add(JsonObject(nullptr)); }
  bool boolean(bool v) override { return add(JsonObject(v)); }
  bool number_integer(number_integer_t v) override { return add(JsonObject(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(JsonObject(v)); }
  bool number_float(number_float_t v, const string_t&) override { return add(JsonObject(v)); }
  bool string(string_t& v) override { return add(JsonObject(std::move(v))); }
  bool binary(binary_t&) override { return fail("binary values are not supported"); }
  bool start_object(std::size_t) override { return open(JsonObject::object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(JsonObject::array()); }
  bool end_array() override { return close(); }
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
  JsonObject* insert(JsonObject&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonObject& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    JsonObject& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool add(JsonObject&& value) {
    insert(std::move(value));
    return true;
  }
  bool open(JsonObject&& container) {
    if (stack_.size() >= kMaxPacketDepth) {
      return fail("nesting depth exceeds " + std::to_string(kMaxPacketDepth));
    }
    stack_.push_back(insert(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonObject& root_;
  std::vector<JsonObject*> stack_;
  std::string key_;
  std::string error_;
};

void connect_to(int fd, const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) throw detail::connection_error(socket_path, ENAMETOOLONG);
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  // The length follows the path, so an empty path is an error of its own
  // rather than a name in the abstract namespace.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw detail::connection_error(socket_path, errno);
}

std::string printed_kind(const JsonObject& obj) {
  const auto it = obj.find("kind");
  if (it == obj.end() || it->is_null()) return "None";
  if (it->is_string()) return "'" + it->get<std::string>() + "'";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
  return it->dump(-1, ' ', false, JsonObject::error_handler_t::replace);
}

}  // namespace

namespace detail {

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

JsonObject decode_packet(std::string_view packet) {
  if (std::optional<std::string> fault = utf8_error(packet)) throw ProtocolError("invalid json packet: " + *fault);
  if (packet.substr(0, 3) == "\xEF\xBB\xBF") {
    throw ProtocolError("invalid json packet: byte order mark is not allowed");
  }
  JsonObject root;
  BoundedBuilder builder(root);
  bool parsed = false;
  try {
    parsed = JsonObject::sax_parse(packet.begin(), packet.end(), &builder, nlohmann::detail::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& ex) {
    throw ProtocolError(std::string("invalid json packet: ") + ex.what());
  }
  if (!parsed) throw ProtocolError("invalid json packet: " + builder.error());
  if (!root.is_object()) throw ProtocolError("packet must be a json object");
  return root;
}

std::string require_str(const JsonObject& obj, const char* key) {
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) throw ProtocolError(std::string("field must be string: ") + key);
  return it->get<std::string>();
}

ProgressEnvelope parse_progress(const JsonObject& obj) {
  const auto data = obj.find("data");
  if (data == obj.end() || !data->is_object()) throw ProtocolError("progress.data must be object");
  ProgressEnvelope progress;
  progress.id = require_str(obj, "id");
  progress.stage = require_str(*data, "stage");
  progress.policy_id = require_str(*data, "policy_id");
  progress.status = require_str(*data, "status");
  progress.message = require_str(*data, "message");
  return progress;
}

FinalEnvelope parse_final(JsonObject obj) {
  const auto ok = obj.find("ok");
  if (ok == obj.end() || !ok->is_boolean()) throw ProtocolError("final.ok must be bool");
  const auto data = obj.find("data");
  if (data == obj.end() || !data->is_object()) throw ProtocolError("final.data must be object");
  FinalEnvelope final;
  final.id = require_str(obj, "id");
  final.code = require_str(obj, "code");
  final.message = require_str(obj, "message");
  final.ok = ok->get<bool>();
  final.data = *data;
  final.raw = std::move(obj);
  return final;
}

}  // namespace detail

std::string encode_request_packet(const RequestEnvelope& request) {
  try {
    return request.to_json_object().dump(-1, ' ', /*ensure_ascii=*/true, JsonObject::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    // Found before connecting, so bad input never reaches the daemon.
    throw InvalidValueError("request text is not valid UTF-8");
  }
}

FinalEnvelope exchange(const std::string& socket_path, const RequestEnvelope& request,
                       const ProgressSink& on_progress) {
  const std::string packet = encode_request_packet(request);
  const int raw_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (raw_fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  SocketFd fd(raw_fd);
  connect_to(fd.get(), socket_path);

  ssize_t sent;
  do {
    sent = ::send(fd.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) throw std::system_error(errno, std::generic_category(), "send");

  const auto buffer = std::make_unique_for_overwrite<char[]>(kMaxPacketBytes);
  for (;;) {
    ssize_t received;
    do {
      received = ::recv(fd.get(), buffer.get(), kMaxPacketBytes, 0);
    } while (received < 0 && errno == EINTR);
    if (received < 0) throw std::system_error(errno, std::generic_category(), "recv");
    if (received == 0) throw ProtocolError("daemon closed connection before final packet");
    JsonObject obj = detail::decode_packet(std::string_view(buffer.get(), static_cast<std::size_t>(received)));
    const auto kind = obj.find("kind");
    if (kind != obj.end() && *kind == "progress") {
      on_progress(detail::parse_progress(obj));
    } else if (kind != obj.end() && *kind == "final") {
      return detail::parse_final(std::move(obj));
    } else {
      throw ProtocolError("unknown packet kind: " + printed_kind(obj));
    }
  }
}

}  // namespace vorn_cli
