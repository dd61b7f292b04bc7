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
// Pure file-system queries; no state, callable from any thread.

#include <filesystem>
#include <string>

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

// English reason for a refusal, naming the subject, e.g.
// "writable by group or others: /etc/.../apply.sh". Empty for a safe script.
std::string DescribeScriptRefusal(const ScriptSafety& safety);

}  // namespace vorn_policy::resources
