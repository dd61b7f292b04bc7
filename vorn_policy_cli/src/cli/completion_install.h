#pragma once

// The completion install command: writes the chosen script below the home
// directory, where each shell finds it, readable by its owner alone, and
// prints how to activate it. Single-threaded.

#include <string>
#include <string_view>

namespace vorn_cli {

// Its handler, completion_install, is declared with the command table,
// which names it. It returns 0; a script that cannot be written is a
// CliInputError.

namespace detail {

// The script's path below the home directory (HOME, else the password
// database); CliInputError "不支持的 shell: <shell>" for another shell.
std::string completion_install_path(std::string_view shell);

// The static script for "static", the dynamic one otherwise.
std::string completion_script(std::string_view shell, std::string_view mode);

// Several lines, no line end after the last.
std::string completion_install_hint(std::string_view shell, const std::string& path);

}  // namespace detail
}  // namespace vorn_cli
