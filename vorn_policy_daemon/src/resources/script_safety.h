#pragma once

// Whether a policy script file may be run as root. The rule lives here once:
// the resource check reports what it refuses as issues, and the script runner
// refuses the same files before it starts anything.
//
// A script is safe when, after every symbolic link is followed, it is a
// regular executable file inside the resource root, owned by root and not
// writable by group or others, and every directory between it and the
// resource root (on the path as written and on the resolved path) is owned
// by root and not writable by group or others. Otherwise anybody able to
// change that file or directory would choose what the daemon runs as root.
// The resource root itself is the operator's choice and is not judged.
//
// Pure file-system queries. CheckScriptFileSafety keeps no state and may be
// called from any thread; a ScriptSafetyJudge belongs to one thread.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/fs.h"

namespace vorn_policy::resources {

enum class ScriptRefusal {
  kNone,
  kMissing,             // nothing at the path (or a dangling link)
  kInaccessible,        // the path cannot be examined; `error` says why
  kOutsideRoot,         // resolves to a place outside the resource root
  kNotRegular,          // a directory, FIFO, device or socket
  kNotExecutable,       // no execute bit at all
  kNotOwnedByRoot,
  kWritableByOthers,    // group- or world-writable
  kDirectoryNotOwnedByRoot,
  kDirectoryWritableByOthers,
};

struct ScriptSafety {
  ScriptRefusal refusal = ScriptRefusal::kNone;
  // The file or directory the refusal is about: the script as resolved, or
  // the directory at fault.
  std::filesystem::path subject;
  int error = 0;  // errno, for kInaccessible

  bool safe() const { return refusal == ScriptRefusal::kNone; }
};

// Judges `script` (the policy directory joined with the script's relative
// path) against `resources_root`.
ScriptSafety CheckScriptFileSafety(const std::filesystem::path& resources_root,
                                   const std::filesystem::path& script);

// Judges the scripts of one resource load against one root, by the same
// rule as CheckScriptFileSafety, and remembers what the file system said
// about the root, each directory on the way and each script: a tree of a
// hundred policies sharing a few directories and naming one script for
// several actions then costs one look at each of them. Keep one only for
// the length of one load and never across requests; files can change in
// between, and a judgment must see the tree as it is.
class ScriptSafetyJudge {
 public:
  explicit ScriptSafetyJudge(std::filesystem::path resources_root);
  ScriptSafetyJudge(const ScriptSafetyJudge&) = delete;
  ScriptSafetyJudge& operator=(const ScriptSafetyJudge&) = delete;

  // The verdict stays valid as long as the judge.
  const ScriptSafety& Check(const std::filesystem::path& script);

  // What lstat(2) said, in this load, of `dir`: a directory (not a link)
  // below the root as written. Spares the judge looking at it again.
  void NoteWrittenDirectory(std::string dir, const struct stat& st);

 private:
  struct Resolved {
    std::optional<std::filesystem::path> path;
    int error = 0;  // errno when `path` is absent
  };

  // What lstat(2) said of a directory below the root as written.
  struct WrittenDirectory {
    bool plain = false;  // a directory, not a link, and examined
    std::optional<ScriptSafety> verdict;
  };

  ScriptSafety Judge(const std::filesystem::path& script);
  std::optional<ScriptSafety> JudgeWithoutLinks(const std::filesystem::path& script);
  const WrittenDirectory& LookAtWrittenDirectory(std::string_view dir);
  int RootDescriptor();
  int LstatBelowRoot(const std::string& path, struct stat& st);
  const Resolved& ResolvedRoot();
  const Resolved& ResolveDirectory(const std::string& dir);
  std::optional<std::filesystem::path> ResolveFileQuickly(const std::filesystem::path& script, struct stat& st);
  std::optional<ScriptSafety> JudgeDirectories(const std::vector<std::filesystem::path>& dirs, bool follow);
  std::optional<ScriptSafety> JudgeChain(const std::filesystem::path& root, const std::filesystem::path& file,
                                         bool follow);

  std::filesystem::path resources_root_;
  bool root_is_normal_ = false;
  std::optional<base::UniqueFd> root_fd_;  // opened on first use; invalid if it could not be
  std::optional<Resolved> root_;
  std::unordered_map<std::string, ScriptSafety> scripts_;
  const std::pair<const std::string, ScriptSafety>* last_script_ = nullptr;  // in scripts_
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, WrittenDirectory, TextHash, std::equal_to<>> written_dirs_;
  std::unordered_map<std::string, Resolved> resolved_dirs_;
  // A directory's verdict, by path: through links (the path as written)
  // and without (the resolved path).
  std::unordered_map<std::string, std::optional<ScriptSafety>> followed_dirs_;
  std::unordered_map<std::string, std::optional<ScriptSafety>> exact_dirs_;
  // The same for the whole walk down to a file, by the file's directory.
  std::unordered_map<std::string, std::optional<ScriptSafety>> followed_chains_;
  std::unordered_map<std::string, std::optional<ScriptSafety>> exact_chains_;
};

// English reason for a refusal, naming the subject, e.g.
// "writable by group or others: /etc/.../apply.sh". Empty for a safe script.
std::string DescribeScriptRefusal(const ScriptSafety& safety);

}  // namespace vorn_policy::resources
