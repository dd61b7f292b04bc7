#pragma once

// A raw seqpacket client for tests: one request, then every reply packet
// until the daemon closes the connection.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace vorn_policy::testing {

inline base::UniqueFd ConnectSeqpacket(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return base::UniqueFd();
  // Requests above the default buffer limit must still go out in one packet,
  // and a broken test must not hang the suite.
  int size = 1 << 20;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  timeval tv{};
  tv.tv_sec = 30;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool SendRaw(int fd, std::string_view packet) {
  return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(packet.size());
}

// Every packet until end of stream; nullopt when a read fails (time-out).
inline std::optional<std::vector<std::string>> ReadAllPackets(int fd) {
  std::vector<std::string> packets;
  std::string buffer(8u << 20, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return packets;
    packets.emplace_back(buffer.data(), static_cast<std::size_t>(n));
  }
}

// Connects, sends one request and returns every reply packet.
inline std::optional<std::vector<std::string>> RoundTrip(const std::string& path, std::string_view request) {
  base::UniqueFd fd = ConnectSeqpacket(path);
  if (!fd.valid() || !SendRaw(fd.get(), request)) return std::nullopt;
  return ReadAllPackets(fd.get());
}

}  // namespace vorn_policy::testing
