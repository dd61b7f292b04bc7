/*
 * Implements the descriptor and file helpers. UniqueFd closes the one descriptor it holds.
 * ReadRegularFile stats a path, refuses anything but a regular file, opens it non-blocking and
 * hands the descriptor to ReadOpenedRegularFile. That function tries a single read sized from
 * fstat, then falls back to the capped loop of ReadFdLimited. Reads and writes retry on EINTR, and
 * every failure becomes IO_ERROR with the errno text or a fixed message.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vorn_policy::base {

// Closes the held descriptor only when it is valid, ignoring close's result, then takes `fd`.
// Passing nothing leaves the object empty.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

// Appends to `out` without clearing it, so `max_bytes` caps the whole of `out`, and out.size()
// must not exceed it. For example, with a cap of 10, 4 bytes already held and a read of 8, room is
// 6: 6 bytes are kept and `truncated` is set. A file that ends exactly at the cap is not marked
// truncated.
Status ReadFdLimited(int fd, std::size_t max_bytes, std::string& out, bool& truncated) {
  truncated = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(codes::kIoError, ErrnoText(errno));
    }
    if (n == 0) return OkStatus();
    // Subtracts in unsigned arithmetic, which is why `out` must already be within the cap.
    std::size_t room = max_bytes - out.size();
    if (static_cast<std::size_t>(n) > room) {
      out.append(buf, room);
      truncated = true;
      return OkStatus();
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string> ReadOpenedRegularFile(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Status(codes::kIoError, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return Status(codes::kIoError, "not a regular file");
  // A file of the size fstat gave is read whole by one read one byte
  // larger; a file that grew or shrank meanwhile is read to its end.
  std::string out;
  // A reported size of 0 skips the single read and goes straight to the loop. For example, a
  // 100-byte file gets a 101-byte buffer. A read of 100 returns at once; a read of 101 means the
  // file grew, and the loop goes on from there.
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size > 0 && size <= max_bytes) {
    out.resize(size + 1);
    ssize_t n;
    do {
      n = ::read(fd, out.data(), out.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Status(codes::kIoError, ErrnoText(errno));
    out.resize(static_cast<std::size_t>(n));
    if (out.size() == size) return out;
    // Grown past the limit since the fstat.
    if (out.size() > max_bytes) return Status(codes::kIoError, "file too large");
  }
  bool truncated = false;
  VORN_RETURN_IF_ERROR(ReadFdLimited(fd, max_bytes, out, truncated));
  if (truncated) return Status(codes::kIoError, "file too large");
  return out;
}

Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted.
  if (::stat(path.c_str(), &st) != 0) return base::Status(codes::kIoError, ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return base::Status(codes::kIoError, "not a regular file");
  // O_NONBLOCK keeps a file swapped for a FIFO after the stat from blocking us.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return base::Status(codes::kIoError, ErrnoText(errno));
  return ReadOpenedRegularFile(fd.get(), max_bytes);
}

// A short write drops the bytes already written and tries the rest again.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(codes::kIoError, ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return OkStatus();
}

// create_directories succeeds when `dir` already exists. chmod then sets `mode` on `dir` alone,
// whatever the umask gave it; the ancestors keep theirs.
Status EnsureDirectory(const std::filesystem::path& dir, mode_t mode) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Status(codes::kIoError, ec.message());
  if (::chmod(dir.c_str(), mode) != 0) return Status(codes::kIoError, ErrnoText(errno));
  return OkStatus();
}

}  // namespace vorn_policy::base
