#include "cli/completion_lookups.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <sstream>

#include <toml.hpp>

#include "cli/plain_toml.h"
#include "protocol/exchange.h"
#include "protocol/packet_decoder.h"
#include "protocol/request_builders.h"
#include "render/answer_values.h"
#include "text/utf8.h"

namespace vorn_cli::completion_runtime {
namespace {

// Resource files are small; anything larger is not one, and is skipped
// rather than read into memory at every key press.
constexpr off_t kMaxResourceFileBytes = 1 << 20;
// The TOML reader recurses per level of nesting.
constexpr int kMaxTomlNesting = 64;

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

// The whole content of the regular file `name` in the directory `dir_fd`,
// or nothing. Opening does not block on a FIFO that happens to carry a
// ".toml" name.
std::optional<std::string> read_regular_file_at(int dir_fd, const char* name) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxResourceFileBytes) {
    return std::nullopt;
  }
  // Room for one byte more than the size: a read that reaches the size
  // without filling it has met the end of the file, which spares a second
  // read per file at every key press. A read that stops short of the size
  // is read on, and a file that grew meanwhile is read to its end.
  std::string text(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t used = 0;
  while (used < static_cast<std::size_t>(kMaxResourceFileBytes) + 1) {
    if (used == text.size()) text.resize(std::min<std::size_t>(text.size() * 2, kMaxResourceFileBytes + 1));
    const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    used += static_cast<std::size_t>(n);
    if (n == 0 || (used < text.size() && used >= static_cast<std::size_t>(info.st_size))) break;
  }
  if (used > static_cast<std::size_t>(kMaxResourceFileBytes)) return std::nullopt;
  text.resize(used);
  return text;
}

// Whether the entry is a directory, symbolic links followed; the type the
// directory listing gives spares a stat call for nearly every entry.
bool is_directory_at(int dir_fd, const dirent& entry) {
  if (entry.d_type == DT_DIR) return true;
  if (entry.d_type != DT_LNK && entry.d_type != DT_UNKNOWN) return false;
  struct stat info {};
  return ::fstatat(dir_fd, entry.d_name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

// The string under the top-level key `id_field`, as the full TOML reader
// reads the text.
std::optional<std::string> full_toml_string_member(std::string_view text, std::string_view id_field) {
  try {
    std::istringstream stream{std::string(text)};
    const toml::value document = toml::parse(stream, "resource");
    if (!document.is_table()) return std::nullopt;
    const toml::table& table = document.as_table();
    const auto member = table.find(std::string(id_field));
    if (member == table.end() || !member->second.is_string()) return std::nullopt;
    return member->second.as_string().str;
  } catch (...) {
    return std::nullopt;
  }
}

// Ids of the sessions in an answer's data, read leniently.
std::vector<std::string> session_ids_of(const Json& data) {
  std::vector<std::string> out;
  const auto sessions = data.find("sessions");
  if (sessions == data.end() || !sessions->is_array()) return out;
  for (const Json& item : *sessions) {
    if (!item.is_object()) continue;
    const auto id = item.find("session_id");
    if (id != item.end() && id->is_string()) out.push_back(id->get<std::string>());
  }
  return out;
}

}  // namespace

std::filesystem::path resource_root() {
  const char* value = std::getenv(std::string(kResourceRootEnv).c_str());
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path(kDefaultResourceRoot);
}

std::vector<std::string> resource_ids(std::string_view resource_dir_name, std::string_view id_field) {
  std::vector<std::string> ids;
  // Symbolic links followed; a root that is no directory, or one that
  // cannot be listed, gives no ids.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir((resource_root() / resource_dir_name).c_str()), ::closedir);
  if (dir == nullptr) return ids;
  const bool policies = resource_dir_name == "policies";
  std::string file;
  const int dir_fd = ::dirfd(dir.get());
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (policies) {
      if (!is_directory_at(dir_fd, *entry)) continue;
      file.assign(name).append("/policy.toml");
    } else {
      if (!name.ends_with(".toml")) continue;
      file.assign(name);
    }
    const std::optional<std::string> text = read_regular_file_at(dir_fd, file.c_str());
    if (!text.has_value()) continue;
    if (std::optional<std::string> id = detail::toml_text_string_member(*text, id_field)) ids.push_back(std::move(*id));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> session_ids(const std::string& socket_path) {
  std::vector<std::string> ids;
  try {
    ExchangeOptions options{kSocketTimeout, kSessionLookupBound, kSessionLookupPacketBytes};
    // One page of as many sessions as completion would ever offer.
    exchange_packets(
        socket_path, completion_session_list_request(kMaxCandidates),
        [&ids](std::string_view bytes) {
          const JsonObject packet = decode_packet_object(bytes);
          // Progress, or whatever else a daemon may send before its answer.
          if (render::member(packet, "kind") != "final") return false;
          const Json& ok = render::member(packet, "ok");
          if (ok.is_boolean() && ok.get<bool>()) ids = session_ids_of(render::member(packet, "data"));
          return true;
        },
        options);
  } catch (...) {
    // Completion never reports anything: a busy or absent daemon, or one
    // that answers with something unusable, gives no ids.
    return {};
  }
  return ids;
}

namespace detail {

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
      brackets = std::max(0, brackets - 1);
    } else if (c == '.') {
      ++dots;
    } else if (c == '=' || c == ',' || c == '\n') {
      dots = 0;
    }
    if (brackets + dots > limit) return false;
  }
  return true;
}

std::optional<std::string> toml_text_string_member(std::string_view text, std::string_view id_field, bool quick) {
  // The full reader must not see invalid UTF-8 (it reads past the end of a
  // bad sequence) nor unbounded nesting (it recurses per level). Both
  // checks come before either reader, so the two judge the same texts.
  if (text::utf8_error(text).has_value() || !toml_nesting_within(text, kMaxTomlNesting)) return std::nullopt;
  if (quick) {
    PlainTomlAnswer answer = read_plain_toml_string(text, id_field);
    if (!answer.declined) return std::move(answer.value);
  }
  return full_toml_string_member(text, id_field);
}

}  // namespace detail
}  // namespace vorn_cli::completion_runtime
