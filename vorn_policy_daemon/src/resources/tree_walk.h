#pragma once

// File-system probing shared by the tree walk and the file loaders. Nothing
// here throws; every failure is reported to the caller as an errno value so
// that the loaders can turn it into an issue.

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "resources/catalog.h"
#include "resources/toml_document_cache.h"

namespace vorn_policy::resources {

enum class PathKind { kMissing, kDirectory, kRegular, kOther, kError };

struct PathProbe {
  PathKind kind = PathKind::kMissing;
  int error = 0;  // errno, for kError
};

// stat(2) following symbolic links. "Nothing there" (ENOENT, ENOTDIR) is
// kMissing; any other failure (EACCES, ELOOP, ENAMETOOLONG, EIO...) is kError.
PathProbe ProbePath(const std::filesystem::path& path);

struct DirectoryCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

struct DirectoryListing {
  std::vector<std::string> names;  // sorted by bytes, without "." and ".."
  int error = 0;                   // errno of opendir/readdir, 0 on success
  // The listed directory, kept open: names below it are looked up from it
  // rather than from the root again.
  std::unique_ptr<DIR, DirectoryCloser> handle;

  int fd() const { return ::dirfd(handle.get()); }
};

// One level, sorted so that which record wins a duplicate id and the order
// of issues never depend on the file system's listing order.
DirectoryListing ListDirectorySorted(const std::filesystem::path& dir);

// ProbePath of `relative` below a listed directory.
PathProbe ProbePathAt(const DirectoryListing& dir, const std::string& relative);

// What ReadTomlFile answers for `file`, the listed directory's path joined
// with `relative`, once a probe has found something of `kind` there: the
// bytes, read from a descriptor checked to be a regular file, or the
// failure, "<file>: " and the reason. Anything but a regular file is
// refused without being opened.
base::Result<std::string> ReadTomlFileAt(const DirectoryListing& dir, const std::string& relative, PathKind kind,
                                         const std::string& file);

// The file's bytes as ReadTomlFileAt reads them, converted through the
// shared document cache: the same object for the same bytes at `file`.
base::Result<SharedTomlDocument> ReadTomlDocumentAt(const DirectoryListing& dir, const std::string& relative,
                                                    PathKind kind, const std::string& file);

// Resolves a resource subdirectory (`policies`, `profiles`, `targets`).
// Records the issue for a missing, non-directory or unreadable one and then
// returns false; `missing_message` is the MISSING_DIR text.
bool ListResourceSubdirectory(IssueList& issues, const std::filesystem::path& dir, std::string_view dir_label,
                              std::string_view missing_message, DirectoryListing& listing);

// Issue texts for file-system failures the loaders meet.
std::string UnreadableDirectoryMessage(int error);
std::string InaccessiblePathMessage(int error);

}  // namespace vorn_policy::resources
