#include "cli/completion_lookups.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <sstream>

#include <toml.hpp>

#include "protocol/exchange.h"
#include "protocol/request_builders.h"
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

// The whole content of a regular file, or nothing. Opening does not block
// on a FIFO that happens to carry a ".toml" name.
std::optional<std::string> read_regular_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kMaxResourceFileBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > static_cast<std::size_t>(kMaxResourceFileBytes)) return std::nullopt;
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
  std::error_code error;
  const std::filesystem::path root = resource_root() / resource_dir_name;
  if (!std::filesystem::is_directory(root, error)) return ids;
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

std::vector<std::string> session_ids(const std::string& socket_path) {
  try {
    // One page of as many sessions as completion would ever offer.
    const FinalEnvelope answer =
        exchange(socket_path, completion_session_list_request(kMaxCandidates), [](const ProgressEnvelope&) {},
                 {kSocketTimeout, kSessionLookupBound});
    return answer.ok ? session_ids_of(answer.data) : std::vector<std::string>{};
  } catch (...) {
    // Completion never reports anything: a busy or absent daemon, or one
    // that answers with something unusable, gives no ids.
    return {};
  }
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
