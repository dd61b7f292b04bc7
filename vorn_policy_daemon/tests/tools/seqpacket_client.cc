// Sends one request packet to the daemon's socket and prints every packet of
// the answer on its own line. For tests and for trying the daemon by hand.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET_PATH REQUEST_JSON\n", argv[0]);
    return 2;
  }
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("socket");
    return 1;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 1;
  }
  std::strcpy(addr.sun_path, argv[1]);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string request = argv[2];
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
    std::perror("send");
    return 1;
  }
  std::vector<char> buf(8 << 20);
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("recv");
      return 1;
    }
    if (n == 0) break;
    std::fwrite(buf.data(), 1, static_cast<size_t>(n), stdout);
    std::fputc('\n', stdout);
  }
  ::close(fd);
  return 0;
}
