#pragma once

// The pieces of the completion install command, apart for testing.

#include <string>
#include <string_view>

namespace vorn_cli::detail {

// The script's path below the home directory (HOME, else the password
// database); CliInputError "不支持的 shell: <shell>" for another shell.
std::string completion_install_path(std::string_view shell);

// The static script for "static", the dynamic one otherwise.
std::string completion_script(std::string_view shell, std::string_view mode);

// Several lines, no line end after the last.
std::string completion_install_hint(std::string_view shell, const std::string& path);

}  // namespace vorn_cli::detail
