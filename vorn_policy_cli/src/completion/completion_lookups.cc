/*
 * Supplies the dynamic values that shell completion offers: ids read from TOML resource files
 * under a root directory, and session ids asked of the daemon over a Unix seqpacket socket.
 * resource_ids walks one resource directory and hands each candidate file to
 * detail::toml_string_member, which reads it through read_regular_file, screens the text with a
 * UTF-8 check and toml_nesting_within, then parses it and takes one top-level string. session_ids
 * sends the single request built by request_packet and reads replies under an overall deadline
 * until a final one, whose ids session_ids_from_final extracts. Read, parse and socket failures
 * yield no value or an empty list.
 */
#include "completion/completion_lookups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include <toml.hpp>

#include "completion/completion_runtime.h"
#include "text/utf8.h"

namespace vorn_cli::completion_runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Resource files are small; anything larger is not one, and is skipped
// rather than read into memory at every key press.
constexpr off_t kMaxResourceFileBytes = 1 << 20;
// The TOML reader recurses per level of nesting.
constexpr int kMaxTomlNesting = 64;

// Owns a descriptor and closes it when it goes out of scope, so each early return below releases
// it; a negative value from a failed open or socket call is not closed. Copying is deleted so two
// owners cannot close one descriptor.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The whole content of a regular file, or nothing. Opening does not block
// on a FIFO that happens to carry a ".toml" name.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  // The type and size checks use fstat on this descriptor, so they apply to the file actually
  // opened.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxResourceFileBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  // The limit is checked again while reading because the file may grow after fstat; one byte past
  // 1 MiB drops the whole file.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // An interrupted read is retried; any other read error drops the file.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxResourceFileBytes)) return std::nullopt;
  }
}

// Builds the one JSON request sent per lookup, with an id joining the process id and the
// wall-clock time in nanoseconds, as in completion-4242-<nanoseconds>, so requests from different
// processes or moments differ.
std::string request_packet() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  // One page of as many sessions as completion would ever offer.
  return R"({"id":"completion-)" + std::to_string(::getpid()) + "-" + std::to_string(nanoseconds) +
         R"(","module":"sessions","action":"list","data":{"page_size":)" + std::to_string(kMaxCandidates) + "}}";
}

// Splits microseconds into a timeval: 2500000 becomes 2 s and 500000 us. False means setsockopt
// failed.
bool set_timeout(int fd, int option, std::chrono::microseconds timeout) {
  timeval value{};
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
  value.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000);
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0;
}

bool connect_with_timeout(int fd, const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that would leave no room for a terminating zero is refused rather than cut short; the
  // zeroed address keeps that terminator, though the length passed counts only the path bytes.
  if (socket_path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, socket_path.data(), socket_path.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_path.size());
  // SO_SNDTIMEO bounds a blocking connect on a local socket.
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
}

}  // namespace

// Reads the variable named by kResourceRootEnv on each call and falls back to kDefaultResourceRoot
// only when it is unset.
std::filesystem::path resource_root() {
  const char* value = std::getenv(std::string(kResourceRootEnv).c_str());
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path(kDefaultResourceRoot);
}

// Returns the id_field value of each resource in one directory, sorted, duplicates kept. Files
// that cannot be read or parsed or lack the field are skipped; a directory error, including one
// from checking an entry, ends the walk with the ids found so far.
std::vector<std::string> resource_ids(std::string_view resource_dir_name, std::string_view id_field) {
  std::vector<std::string> ids;
  std::error_code error;
  const std::filesystem::path root = resource_root() / resource_dir_name;
  if (!std::filesystem::is_directory(root, error)) return ids;
  // Policies live one per subdirectory as policy.toml; the other kinds are .toml files directly in
  // the directory.
  const bool policies = resource_dir_name == "policies";
  for (std::filesystem::directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    const std::filesystem::path& entry = it->path();
    std::filesystem::path file;
    if (policies) {
      if (!std::filesystem::is_directory(entry, error)) continue;
      file = entry / "policy.toml";
    } else {
      const std::string name = entry.filename().string();
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".toml") != 0) continue;
      file = entry;
    }
    if (std::optional<std::string> id = detail::toml_string_member(file, id_field)) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Reads data.sessions[*].session_id; a missing or mistyped level gives an empty list, and entries
// without a string id are skipped.
std::vector<std::string> session_ids_from_final(const nlohmann::json& response) {
  std::vector<std::string> out;
  const auto data = response.find("data");
  if (data == response.end() || !data->is_object()) return out;
  const auto sessions = data->find("sessions");
  if (sessions == data->end() || !sessions->is_array()) return out;
  for (const nlohmann::json& item : *sessions) {
    if (!item.is_object()) continue;
    const auto id = item.find("session_id");
    if (id != item.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

std::vector<std::string> session_ids(const std::string& socket_path) {
  // The deadline is taken on the steady clock at entry and bounds all receiving, however many
  // replies arrive.
  const auto deadline = Clock::now() + kSessionLookupBound;
  const std::string request = request_packet();
  Fd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || !set_timeout(fd.get(), SO_SNDTIMEO, kSocketTimeout) ||
      !set_timeout(fd.get(), SO_RCVTIMEO, kSocketTimeout) || !connect_with_timeout(fd.get(), socket_path) ||
      ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return {};
  }
  // One reusable buffer; on a seqpacket socket each recv returns one whole message, up to
  // kSessionLookupPacketBytes.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kSessionLookupPacketBytes);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    // Each wait is cut to the time left, so a stream of non-final replies still ends at
    // kSessionLookupBound.
    if (left.count() <= 0 || !set_timeout(fd.get(), SO_RCVTIMEO, std::min<std::chrono::microseconds>(left, kSocketTimeout))) {
      return {};
    }
    const ssize_t n = ::recv(fd.get(), buffer.get(), kSessionLookupPacketBytes, 0);
    if (n <= 0) return {};
    const nlohmann::json response = nlohmann::json::parse(buffer.get(), buffer.get() + n, nullptr, false);
    if (!response.is_object()) return {};
    const auto kind = response.find("kind");
    // Only the reply whose kind is final decides; others are read past.
    if (kind == response.end() || *kind != "final") continue;
    const auto ok = response.find("ok");
    // The final reply counts only when ok is the boolean true.
    if (ok == response.end() || !ok->is_boolean() || !ok->get<bool>()) return {};
    return session_ids_from_final(response);
  }
}

namespace detail {

// Tracks nesting as open brackets and braces plus dots in the current dotted key, skipping strings
// and comments so their brackets and dots do not count. Example: [[a.b]] reaches 3 at the dot, two
// brackets plus one dot, and a.b.c = 1 reaches 2.
bool toml_nesting_within(std::string_view text, int limit) {
  int brackets = 0;
  int dots = 0;  // dots since the last separator: the depth a dotted key adds
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const std::string_view rest = text.substr(i);
    if (rest.substr(0, 3) == "\"\"\"" || rest.substr(0, 3) == "'''") {
      const std::string_view close = rest.substr(0, 3);
      std::size_t j = i + 3;
      while (j < text.size() && text.substr(j, 3) != close) j += (text[j] == '\\' && close[0] == '"') ? 2 : 1;
      // Lands on the last closing quote, which the loop's increment steps past; an unclosed string
      // puts i past the end and ends the scan.
      i = j + 2;
    } else if (c == '"' || c == '\'') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c && text[j] != '\n') j += (text[j] == '\\' && c == '"') ? 2 : 1;
      i = j;
    } else if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      dots = 0;
    } else if (c == '[' || c == '{') {
      ++brackets;
      dots = 0;
    } else if (c == ']' || c == '}') {
      // Unbalanced closers never drive the count below zero.
      brackets = std::max(0, brackets - 1);
    } else if (c == '.') {
      ++dots;
    } else if (c == '=' || c == ',' || c == '\n') {
      // A key-value separator, comma or line end starts a new dotted key.
      dots = 0;
    }
    if (brackets + dots > limit) return false;
  }
  return true;
}

std::optional<std::string> toml_string_member(const std::filesystem::path& path, std::string_view id_field) {
  const std::optional<std::string> text = read_regular_file(path);
  // The TOML reader must not see invalid UTF-8 (it reads past the end of a
  // bad sequence) nor unbounded nesting (it recurses per level).
  if (!text.has_value() || text::utf8_error(*text).has_value() || !toml_nesting_within(*text, kMaxTomlNesting)) {
    return std::nullopt;
  }
  try {
    std::istringstream stream(*text);
    const toml::value document = toml::parse(stream, path.string());
    if (!document.is_table()) return std::nullopt;
    const toml::table& table = document.as_table();
    const auto member = table.find(std::string(id_field));
    if (member == table.end() || !member->second.is_string()) return std::nullopt;
    return member->second.as_string().str;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace detail
}  // namespace vorn_cli::completion_runtime
