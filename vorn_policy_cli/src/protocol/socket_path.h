#pragma once

// Where the daemon listens, for every request the client sends, completion
// included. Single-threaded (reads the environment).

#include <string>

namespace vorn_cli {

// VORN_POLICY_CORE_SOCKET_PATH, read at each call and taken unchanged (an
// empty value stays empty); else the daemon's fixed socket.
std::string daemon_socket_path();

}  // namespace vorn_cli
