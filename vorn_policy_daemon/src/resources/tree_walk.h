#pragma once

// File-system probing shared by the tree walk and the file loaders. Nothing
// here throws; every failure is reported to the caller as an errno value so
// that the loaders can turn it into an issue.

#include <filesystem>
#include <string>
#include <vector>

#include "resources/catalog.h"

namespace vorn_policy::resources {

enum class PathKind { kMissing, kDirectory, kRegular, kOther, kError };

struct PathProbe {
  PathKind kind = PathKind::kMissing;
  int error = 0;  // errno, for kError
};

// stat(2) following symbolic links. "Nothing there" (ENOENT, ENOTDIR) is
// kMissing; any other failure (EACCES, ELOOP, ENAMETOOLONG, EIO...) is kError.
PathProbe ProbePath(const std::filesystem::path& path);

struct DirectoryListing {
  std::vector<std::string> names;  // sorted by bytes, without "." and ".."
  int error = 0;                   // errno of opendir/readdir, 0 on success
};

// One level, sorted so that which record wins a duplicate id and the order
// of issues never depend on the file system's listing order.
DirectoryListing ListDirectorySorted(const std::filesystem::path& dir);

// Resolves a resource subdirectory (`policies`, `profiles`, `targets`).
// Records the issue for a missing, non-directory or unreadable one and then
// returns false; `missing_message` is the MISSING_DIR text.
bool ListResourceSubdirectory(IssueList& issues, const std::filesystem::path& dir, std::string_view dir_label,
                              std::string_view missing_message, DirectoryListing& listing);

// Issue texts for file-system failures the loaders meet.
std::string UnreadableDirectoryMessage(int error);
std::string InaccessiblePathMessage(int error);

}  // namespace vorn_policy::resources
