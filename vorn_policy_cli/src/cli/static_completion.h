#pragma once

// Completion scripts generated from the command table itself: "static"
// scripts that complete groups, commands, options and fixed option values
// without running the client, and the choice between them and the dynamic
// scripts. Pure functions; any thread.

#include <string>
#include <string_view>

namespace vorn_cli {

// Throws std::invalid_argument "invalid program name: <name>" for a name
// the dynamic scripts refuse too, and "unsupported shell: <shell>".
std::string generate_static_completion(std::string_view shell, std::string_view prog_name);

// "static" or "dynamic"; any other mode throws std::invalid_argument
// "unsupported completion mode: <mode>" before the shell is looked at.
std::string generate_completion(std::string_view shell, std::string_view mode, std::string_view prog_name);

}  // namespace vorn_cli
