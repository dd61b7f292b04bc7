#pragma once

// The descriptor and file-reading helpers every area shares: a descriptor
// owned by exactly one object, reads capped on the bytes actually read, and
// file reads that refuse anything but a regular file, so that a FIFO or a
// device put where a file was expected can neither block nor flood the
// daemon.
// Failures come back as IO_ERROR with the system's text.
//
// No shared state: any thread may call them; a UniqueFd belongs to whoever
// holds it.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"

namespace vorn_policy::base {

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The system's error text for an errno value.
std::string ErrnoText(int err);

// Reads a regular file (links followed) of at most `max_bytes` bytes. A file
// that is not regular, unreadable or larger than the limit is an IO_ERROR;
// FIFOs and devices are never opened for reading.
Result<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t max_bytes);

// The same for a descriptor already opened (O_NONBLOCK, so that a FIFO
// swapped in never blocks): refused unless it is a regular file.
Result<std::string> ReadOpenedRegularFile(int fd, std::size_t max_bytes);

// Reads at most `max_bytes` from an open descriptor until end of file;
// `truncated` tells whether more bytes were there.
Status ReadFdLimited(int fd, std::size_t max_bytes, std::string& out, bool& truncated);

// Writes the whole buffer, retrying on EINTR and short writes.
Status WriteAll(int fd, std::string_view data);

// Creates `dir` and its missing ancestors, then sets `dir` itself to `mode`.
Status EnsureDirectory(const std::filesystem::path& dir, mode_t mode);

}  // namespace vorn_policy::base
