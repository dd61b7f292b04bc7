#include "resources/script_safety.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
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

// An absolute path whose text is already lexically normal: no empty, "." or
// ".." component and no separator at the end.
bool IsNormalAbsolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  std::size_t begin = 1;
  while (begin < path.size()) {
    std::size_t end = std::min(path.find('/', begin), path.size());
    const std::string_view part = path.substr(begin, end - begin);
    if (part.empty() || part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

// The directories strictly between `root` and the file `path`, outermost
// first; none when `path` is not below `root` as written.
std::vector<fs::path> DirectoriesBetween(const fs::path& root, const fs::path& path) {
  std::vector<fs::path> dirs;
  // Resource trees are named by normal absolute paths: their prefixes are
  // the answer, without the cost of normalizing and relating the two.
  const std::string& r = root.native();
  const std::string& p = path.native();
  if (IsNormalAbsolute(r) && IsNormalAbsolute(p) && IsInside(path, root)) {
    for (std::size_t slash = p.find('/', r.size() + 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      dirs.emplace_back(p.substr(0, slash));
    }
    return dirs;
  }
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

// The verdict on a directory between the root and a script, from what the
// file system said of it. A path is made of the text only for a refusal:
// nearly every directory passes, and a load asks about each of them.
std::optional<ScriptSafety> JudgeDirectoryStatus(const std::string& dir, const struct stat& st) {
  if (st.st_uid != kTrustedOwner) return Refuse(ScriptRefusal::kDirectoryNotOwnedByRoot, fs::path(dir));
  if ((st.st_mode & kForeignWrite) != 0) return Refuse(ScriptRefusal::kDirectoryWritableByOthers, fs::path(dir));
  return std::nullopt;
}

// The verdict on one directory between the root and a script. `follow`:
// stat through links (the path as written) or lstat (the resolved path,
// which has none).
std::optional<ScriptSafety> JudgeDirectory(const fs::path& dir, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(dir.c_str(), &st) : ::lstat(dir.c_str(), &st);
  if (rc != 0) return Refuse(ScriptRefusal::kInaccessible, dir, errno);
  return JudgeDirectoryStatus(dir.native(), st);
}

// What is wrong with the script file itself, from lstat(2) of its resolved
// path, if anything.
std::optional<ScriptRefusal> FileRefusal(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return ScriptRefusal::kNotRegular;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return ScriptRefusal::kNotExecutable;
  if (st.st_uid != kTrustedOwner) return ScriptRefusal::kNotOwnedByRoot;
  if ((st.st_mode & kForeignWrite) != 0) return ScriptRefusal::kWritableByOthers;
  return std::nullopt;
}

// Where the last separator parts `path` into a directory and a plain name,
// or npos: with a plain name the realpath of `path` is the directory's joined
// with the name whenever `path` is no link, and the directories between a
// root and `path` are those of the directory, whatever the name.
std::size_t PlainNameSplit(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return std::string::npos;
  const std::string_view name = std::string_view(path).substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::string::npos;
  return slash;
}

}  // namespace

ScriptSafetyJudge::ScriptSafetyJudge(fs::path resources_root)
    : resources_root_(std::move(resources_root)), root_is_normal_(IsNormalAbsolute(resources_root_.native())) {}

const ScriptSafetyJudge::Resolved& ScriptSafetyJudge::ResolvedRoot() {
  if (!root_) {
    Resolved resolved_root;
    resolved_root.path = Resolve(resources_root_, resolved_root.error);
    root_ = std::move(resolved_root);
  }
  return *root_;
}

int ScriptSafetyJudge::RootDescriptor() {
  if (!root_fd_) root_fd_.emplace(::open(resources_root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return root_fd_->get();
}

// `path` is below the root as written; looked up from the root's descriptor,
// only the names below the root are walked again.
int ScriptSafetyJudge::LstatBelowRoot(const std::string& path, struct stat& st) {
  const int root = RootDescriptor();
  if (root < 0) return -1;
  return ::fstatat(root, path.c_str() + resources_root_.native().size() + 1, &st, AT_SYMLINK_NOFOLLOW);
}

void ScriptSafetyJudge::NoteWrittenDirectory(std::string dir, const struct stat& st) {
  auto [it, inserted] = written_dirs_.try_emplace(std::move(dir));
  if (!inserted) return;
  it->second.plain = true;
  it->second.verdict = JudgeDirectoryStatus(it->first, st);
}

const ScriptSafetyJudge::WrittenDirectory& ScriptSafetyJudge::LookAtWrittenDirectory(std::string_view dir) {
  auto found = written_dirs_.find(dir);
  if (found != written_dirs_.end()) return found->second;
  auto [it, inserted] = written_dirs_.try_emplace(std::string(dir));
  struct stat st {};
  if (LstatBelowRoot(it->first, st) == 0 && S_ISDIR(st.st_mode)) {
    it->second.plain = true;
    it->second.verdict = JudgeDirectoryStatus(it->first, st);
  }
  return it->second;
}

// A script below the root with no link on the way and none at its end
// resolves to the resolved root joined with the same names, and stat(2)
// and lstat(2) say the same of each directory on the way: one lstat of each
// (shared by the scripts of a load) gives the judgment of the full rule
// without resolving anything again. Anything else, and any failure to
// look, is nothing here: the full rule judges it and names the reason.
std::optional<ScriptSafety> ScriptSafetyJudge::JudgeWithoutLinks(const fs::path& script) {
  const std::string& r = resources_root_.native();
  const std::string& p = script.native();
  if (!root_is_normal_ || !IsNormalAbsolute(p) || !IsInside(script, resources_root_)) return std::nullopt;
  std::optional<ScriptSafety> directory_refusal;
  const WrittenDirectory* refused_dir = nullptr;
  for (std::size_t slash = p.find('/', r.size() + 1); slash != std::string::npos; slash = p.find('/', slash + 1)) {
    const WrittenDirectory& dir = LookAtWrittenDirectory(std::string_view(p).substr(0, slash));
    if (!dir.plain) return std::nullopt;
    if (refused_dir == nullptr && dir.verdict) refused_dir = &dir;
  }
  struct stat st {};
  if (LstatBelowRoot(p, st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  const Resolved& root = ResolvedRoot();
  if (!root.path) return std::nullopt;
  if (const std::optional<ScriptRefusal> refusal = FileRefusal(st)) {
    std::string resolved = root.path->native();
    if (resolved == "/") resolved.clear();
    resolved.append(p, r.size());
    return Refuse(*refusal, fs::path(std::move(resolved)));
  }
  if (refused_dir != nullptr) return refused_dir->verdict;
  return ScriptSafety{};
}

const ScriptSafetyJudge::Resolved& ScriptSafetyJudge::ResolveDirectory(const std::string& dir) {
  auto [it, inserted] = resolved_dirs_.try_emplace(dir);
  if (inserted) it->second.path = Resolve(dir, it->second.error);
  return it->second;
}

// The resolved script and its lstat, found from the remembered directory
// with one lstat; nothing when the script is a link, names no plain file
// name or cannot be examined, and the full resolution must say why.
std::optional<fs::path> ScriptSafetyJudge::ResolveFileQuickly(const fs::path& script, struct stat& st) {
  const std::string& text = script.native();
  const std::size_t split = PlainNameSplit(text);
  if (split == std::string::npos) return std::nullopt;
  const Resolved& dir = ResolveDirectory(text.substr(0, split));
  if (!dir.path) return std::nullopt;
  std::string resolved = dir.path->native();
  if (resolved != "/") resolved.push_back('/');
  resolved.append(text, split + 1);
  if (::lstat(resolved.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return std::nullopt;
  return fs::path(std::move(resolved));
}

std::optional<ScriptSafety> ScriptSafetyJudge::JudgeDirectories(const std::vector<fs::path>& dirs, bool follow) {
  auto& verdicts = follow ? followed_dirs_ : exact_dirs_;
  for (const fs::path& dir : dirs) {
    auto [it, inserted] = verdicts.try_emplace(dir.native());
    if (inserted) it->second = JudgeDirectory(dir, follow);
    if (it->second) return it->second;
  }
  return std::nullopt;
}

// Files of one directory share the walk down to it.
std::optional<ScriptSafety> ScriptSafetyJudge::JudgeChain(const fs::path& root, const fs::path& file, bool follow) {
  const std::size_t split = PlainNameSplit(file.native());
  if (split == std::string::npos) return JudgeDirectories(DirectoriesBetween(root, file), follow);
  auto& chains = follow ? followed_chains_ : exact_chains_;
  auto [it, inserted] = chains.try_emplace(file.native().substr(0, split));
  if (inserted) it->second = JudgeDirectories(DirectoriesBetween(root, file), follow);
  return it->second;
}

const ScriptSafety& ScriptSafetyJudge::Check(const fs::path& script) {
  // A policy mostly names one script for several actions in a row.
  if (last_script_ != nullptr && last_script_->first == script.native()) return last_script_->second;
  auto [it, inserted] = scripts_.try_emplace(script.native());
  if (inserted) {
    std::optional<ScriptSafety> quick = JudgeWithoutLinks(script);
    it->second = quick ? std::move(*quick) : Judge(script);
  }
  last_script_ = &*it;
  return it->second;
}

ScriptSafety ScriptSafetyJudge::Judge(const fs::path& script) {
  struct stat st {};
  std::optional<fs::path> resolved = ResolveFileQuickly(script, st);
  const bool examined = resolved.has_value();
  if (!resolved) {
    int error = 0;
    resolved = Resolve(script, error);
    if (!resolved) {
      if (error == ENOENT || error == ENOTDIR) return Refuse(ScriptRefusal::kMissing, script);
      return Refuse(ScriptRefusal::kInaccessible, script, error);
    }
  }
  const Resolved& resolved_root = ResolvedRoot();
  if (!resolved_root.path) return Refuse(ScriptRefusal::kInaccessible, resources_root_, resolved_root.error);
  const fs::path& root = *resolved_root.path;
  if (!IsInside(*resolved, root)) return Refuse(ScriptRefusal::kOutsideRoot, *resolved);

  if (!examined && ::lstat(resolved->c_str(), &st) != 0) {
    return Refuse(ScriptRefusal::kInaccessible, *resolved, errno);
  }
  if (const std::optional<ScriptRefusal> refusal = FileRefusal(st)) return Refuse(*refusal, *resolved);

  // The path as written may pass through links whose directories are not on
  // the resolved path: whoever can change those links chooses the script.
  if (auto refused = JudgeChain(resources_root_, script, /*follow=*/true)) return *refused;
  if (auto refused = JudgeChain(root, *resolved, /*follow=*/false)) return *refused;
  return ScriptSafety{};
}

ScriptSafety CheckScriptFileSafety(const fs::path& resources_root, const fs::path& script) {
  return ScriptSafetyJudge(resources_root).Check(script);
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
