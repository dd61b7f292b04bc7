#pragma once

// The dynamic completion scripts for bash, zsh and fish: each asks the
// client itself for candidates through its hidden completion entry at
// every completion request. Pure functions; any thread.

#include <string>
#include <string_view>

#include "cli/command_table.h"

namespace vorn_cli {

// The program name goes into the script unquoted, as a command, a function
// name and a word of the registration, so only [A-Za-z0-9_][A-Za-z0-9_.-]*
// is accepted: no shell code can reach a generated script through it.
bool is_valid_prog_name(std::string_view prog_name);

// Throws std::invalid_argument "invalid program name: <name>" for a name
// that is refused, and "unsupported shell: <shell>" for a shell other than
// "bash", "zsh" or "fish".
std::string generate_dynamic_completion(std::string_view shell, std::string_view prog_name = kProgramName);

}  // namespace vorn_cli
