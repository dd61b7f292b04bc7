#pragma once

// The command table bound to CLI11: the tree of groups and commands is
// built from the table, the operator's words are parsed, and the one
// chosen handler runs with its typed arguments. Single-threaded; built
// once per process, and never for completion.

#include <string>
#include <vector>

namespace vorn_cli {

// Returns the handler's exit status, or 0 after help, the version or the
// help of a group the words stopped at. Words the command line does not
// take are a CliInputError with CLI11's message.
int run_command_line(const std::vector<std::string>& words);

}  // namespace vorn_cli
