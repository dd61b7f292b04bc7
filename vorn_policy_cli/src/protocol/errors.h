#pragma once

// The errors of the client's side of the protocol. The entry point turns an
// InvalidValueError into one "ERROR: " line and exit status 2; the others
// end a command with a diagnostic and status 1, except DaemonConnectionError,
// which a command answers like a failed request.

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace vorn_cli {

// A value that is wrong for its purpose, found before anything was sent.
// The command tree's own input error derives from it.
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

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

}  // namespace vorn_cli
