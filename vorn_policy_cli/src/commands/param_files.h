#pragma once

// Reading and writing the parameter documents and completion scripts the
// operator names, with every local failure turned into a short Chinese
// CliInputError naming the path and the cause. "-" is standard input or
// output. Paths are used as given: relative to the current directory, no
// "~" expansion; the empty path names the current directory.

#include <optional>
#include <string>
#include <string_view>

namespace vorn_cli {

// A file's text must be strict UTF-8 (a byte-order mark stays), and its
// line ends become LF. Standard input keeps its line ends as they come.
std::string read_text_file(const std::string& path);

// Creates missing parent directories; a new file gets the process's default
// permissions, an existing one is truncated and keeps its own.
void write_text_file(const std::string& path, std::string_view text);

// Creates `path`'s parent directories; on failure returns the errno.
int make_parent_directories(const std::string& path);

// A short text for an operating-system error number (0: none).
std::string readable_os_error(int error);

// Paths longer than 120 code points shortened to their first 72, "...",
// their last 32 and the full length.
std::string display_path(std::string_view path);

}  // namespace vorn_cli
