#include "resources/script_safety.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/fs.h"

namespace vorn_policy::resources {
namespace {

namespace fs = std::filesystem;

// Scripts run as uid 0; only root may be able to change what they are.
constexpr uid_t kTrustedOwner = 0;
constexpr mode_t kForeignWrite = S_IWGRP | S_IWOTH;

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// realpath(3): every link followed, no "." or ".." left. errno on failure.
std::optional<fs::path> Resolve(const fs::path& path, int& error) {
  std::unique_ptr<char, FreeDeleter> resolved(::realpath(path.c_str(), nullptr));
  if (!resolved) {
    error = errno;
    return std::nullopt;
  }
  return fs::path(resolved.get());
}

ScriptSafety Refuse(ScriptRefusal refusal, fs::path subject, int error = 0) {
  return ScriptSafety{refusal, std::move(subject), error};
}

bool IsInside(const fs::path& resolved, const fs::path& root) {
  const std::string& r = root.native();
  const std::string& p = resolved.native();
  if (r == "/") return p.size() > 1;
  return p.size() > r.size() + 1 && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/';
}

// The directories strictly between `root` and the file `path`, outermost
// first; none when `path` is not below `root` as written.
std::vector<fs::path> DirectoriesBetween(const fs::path& root, const fs::path& path) {
  std::vector<fs::path> dirs;
  const fs::path relative = path.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return dirs;
  fs::path dir = root;
  std::size_t remaining = static_cast<std::size_t>(std::distance(relative.begin(), relative.end()));
  for (const fs::path& part : relative) {
    if (--remaining == 0) break;  // the file itself
    if (part == "." || part.empty()) continue;
    dir /= part;
    dirs.push_back(dir);
  }
  return dirs;
}

// `follow`: stat through links (the path as written) or lstat (the resolved
// path, which has none).
std::optional<ScriptSafety> JudgeDirectories(const std::vector<fs::path>& dirs, bool follow) {
  for (const fs::path& dir : dirs) {
    struct stat st {};
    const int rc = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
    if (rc != 0) return Refuse(ScriptRefusal::kInaccessible, dir, errno);
    if (st.st_uid != kTrustedOwner) return Refuse(ScriptRefusal::kDirectoryNotOwnedByRoot, dir);
    if ((st.st_mode & kForeignWrite) != 0) return Refuse(ScriptRefusal::kDirectoryWritableByOthers, dir);
  }
  return std::nullopt;
}

}  // namespace

ScriptSafety CheckScriptFileSafety(const fs::path& resources_root, const fs::path& script) {
  int error = 0;
  std::optional<fs::path> resolved = Resolve(script, error);
  if (!resolved) {
    if (error == ENOENT || error == ENOTDIR) return Refuse(ScriptRefusal::kMissing, script);
    return Refuse(ScriptRefusal::kInaccessible, script, error);
  }
  std::optional<fs::path> root = Resolve(resources_root, error);
  if (!root) return Refuse(ScriptRefusal::kInaccessible, resources_root, error);
  if (!IsInside(*resolved, *root)) return Refuse(ScriptRefusal::kOutsideRoot, *resolved);

  struct stat st {};
  if (::lstat(resolved->c_str(), &st) != 0) return Refuse(ScriptRefusal::kInaccessible, *resolved, errno);
  if (!S_ISREG(st.st_mode)) return Refuse(ScriptRefusal::kNotRegular, *resolved);
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return Refuse(ScriptRefusal::kNotExecutable, *resolved);
  if (st.st_uid != kTrustedOwner) return Refuse(ScriptRefusal::kNotOwnedByRoot, *resolved);
  if ((st.st_mode & kForeignWrite) != 0) return Refuse(ScriptRefusal::kWritableByOthers, *resolved);

  // The path as written may pass through links whose directories are not on
  // the resolved path: whoever can change those links chooses the script.
  if (auto refused = JudgeDirectories(DirectoriesBetween(resources_root, script), /*follow=*/true)) return *refused;
  if (auto refused = JudgeDirectories(DirectoriesBetween(*root, *resolved), /*follow=*/false)) return *refused;
  return ScriptSafety{};
}

std::string DescribeScriptRefusal(const ScriptSafety& safety) {
  const std::string subject = safety.subject.string();
  switch (safety.refusal) {
    case ScriptRefusal::kNone: return std::string();
    case ScriptRefusal::kMissing: return "no such file: " + subject;
    case ScriptRefusal::kInaccessible: return "cannot examine " + subject + ": " + base::ErrnoText(safety.error);
    case ScriptRefusal::kOutsideRoot: return "resolves outside the resource root: " + subject;
    case ScriptRefusal::kNotRegular: return "not a regular file: " + subject;
    case ScriptRefusal::kNotExecutable: return "not executable: " + subject;
    case ScriptRefusal::kNotOwnedByRoot: return "not owned by root: " + subject;
    case ScriptRefusal::kWritableByOthers: return "writable by group or others: " + subject;
    case ScriptRefusal::kDirectoryNotOwnedByRoot: return "directory not owned by root: " + subject;
    case ScriptRefusal::kDirectoryWritableByOthers: return "directory writable by group or others: " + subject;
  }
  return "refused: " + subject;
}

}  // namespace vorn_policy::resources
