/*
 * Reads and writes operator-named text files with POSIX calls, turning every local failure into a
 * CliInputError that carries the shortened path and a readable cause. read_text_file sends "-" to
 * standard input, which is checked for UTF-8 but keeps its line ends. Any other path is opened,
 * read whole through read_all, closed, checked for UTF-8 and has its line ends made LF.
 * write_text_file sends "-" to the standard output console; otherwise it creates missing parent
 * directories first, then creates or truncates the file. readable_os_error and display_path build
 * the message parts that both directions share.
 */
#include "commands/param_files.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "commands/input_error.h"
#include "term/console.h"
#include "text/utf8.h"

namespace vorn_cli {
namespace {

// The empty path is opened as ".", the current directory, so it fails with the directory's error
// (EISDIR on read or write) rather than ENOENT.
std::string open_target(const std::string& path) { return path.empty() ? "." : path; }

// Reads the whole descriptor; returns the errno of a failed read, else 0.
// Standard input may have been left non-blocking by whoever shares it: a
// read with nothing there yet waits for more instead of ending the text.
int read_all(int fd, std::string& out) {
  // A 64 KiB stack buffer; each pass appends only the n bytes that read returned.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor with nothing ready, poll waits with no timeout until data or
    // end of file, then the loop reads again; a poll cut short by a signal also retries, and any
    // other poll failure falls through to the error return.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) continue;
    }
    if (n < 0) return errno;
    // Zero bytes is end of file: the whole text is now in out.
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// write may accept only part of the text, so each pass drops the written prefix; returns the errno
// of the first failure, else 0.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// A CR followed by LF yields one LF because the LF is skipped; a lone CR also becomes LF, so
// "a\r\nb\rc" becomes "a\nb\nc".
std::string normalise_line_ends(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

// No line-end conversion here, so "\r\n" on standard input reaches the request unchanged.
std::string read_standard_input() {
  std::string text;
  // A read that fails (standard input closed, or a directory) must not pass
  // for an empty document: an import would then send one.
  if (const int error = read_all(STDIN_FILENO, text); error != 0) {
    throw CliInputError("读取标准输入失败：" + readable_os_error(error));
  }
  // The document travels inside a JSON request, which holds only UTF-8.
  if (std::optional<std::string> fault = text::utf8_error(text)) {
    throw CliInputError("标准输入必须是 UTF-8 文本：" + *fault);
  }
  return text;
}

}  // namespace

std::string read_text_file(const std::string& path) {
  if (path == "-") return read_standard_input();
  // Computed once so every message for this path shows it the same way.
  const std::string shown = display_path(path);
  const auto fail = [&](int error) {
    return CliInputError("读取文件失败：" + shown + " " + readable_os_error(error));
  };
  const int fd = ::open(open_target(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::string bytes;
  // The descriptor is closed before a read error is thrown, so no failure leaves it open.
  const int error = read_all(fd, bytes);
  ::close(fd);
  if (error != 0) throw fail(error);
  if (std::optional<std::string> fault = text::utf8_error(bytes)) {
    throw CliInputError("文件必须是 UTF-8 文本：" + shown + " " + *fault);
  }
  return normalise_line_ends(bytes);
}

// Recursive: walks up to the nearest existing ancestor, then creates each missing level on the way
// back. For "a/b/out.toml" with neither directory present, stat("a/b") gives ENOENT, the call on
// "a/b" finds "a" missing too, the call on "a" has no slash and returns 0, then "a" and "a/b" are
// made in that order. A path without a slash, or whose only slash is the first character, has no
// parent to make.
int make_parent_directories(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return 0;
  const std::string parent = path.substr(0, slash);
  struct stat info {};
  // An existing parent that is a file gives ENOTDIR.
  if (::stat(parent.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  // Any failure other than a missing parent is returned as it is, e.g. ENOTDIR when an ancestor
  // further up is a file.
  if (errno != ENOENT) return errno;
  if (const int error = make_parent_directories(parent); error != 0) return error;
  // EEXIST counts as success: the directory may have appeared since the stat. 0777 is narrowed by
  // the process umask.
  if (::mkdir(parent.c_str(), 0777) == 0 || errno == EEXIST) return 0;
  return errno;
}

void write_text_file(const std::string& path, std::string_view text) {
  if (path == "-") {
    stdout_console().write_raw(text);
    return;
  }
  const auto fail = [&](int error) {
    return CliInputError("写入文件失败：" + display_path(path) + " " + readable_os_error(error));
  };
  if (const int error = make_parent_directories(path); error != 0) throw fail(error);
  // A new file gets 0666 narrowed by the umask; O_TRUNC on an existing file keeps its mode.
  const int fd = ::open(open_target(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw fail(errno);
  // A failed write still goes on to close so the descriptor is released; the write's error then
  // takes precedence over close's.
  int error = write_all(fd, text);
  // A full disk may only show at close on some file systems.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw fail(error);
}

// Common causes get fixed short texts; others take strerror's text, which is why EROFS shows in
// English. 0, or an empty strerror text, gives the generic "系统错误".
std::string readable_os_error(int error) {
  switch (error) {
    case 0: return "系统错误";
    case ENAMETOOLONG: return "文件名过长";
    case ENOENT: return "没有这个文件或目录";
    case EACCES:
    case EPERM: return "权限不足";
    case ENOTDIR: return "不是目录";
    case EISDIR: return "是目录";
    default: {
      const char* text = std::strerror(error);
      return text != nullptr && *text != '\0' ? std::string(text) : std::string("系统错误");
    }
  }
}

// Length counts code points, not bytes, and byte_offset_of places both cuts on code-point
// boundaries. A 121-code-point path keeps code points 0..71, then "...", then code points 89..120,
// then "（长度 121）".
std::string display_path(std::string_view path) {
  const std::size_t length = text::code_point_count(path);
  if (length <= 120) return std::string(path);
  return std::string(path.substr(0, text::byte_offset_of(path, 72))) + "..." +
         std::string(path.substr(text::byte_offset_of(path, length - 32))) + "（长度 " + std::to_string(length) + "）";
}

}  // namespace vorn_cli
