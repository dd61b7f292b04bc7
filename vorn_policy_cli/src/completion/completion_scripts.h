#pragma once

// The dynamic completion scripts for bash, zsh and fish: each asks the
// client itself for candidates through its hidden "__complete" entry at
// every completion request. Pure functions; any thread.

#include <string>
#include <string_view>

namespace vorn_cli {

inline constexpr std::string_view kDefaultProgName = "vorn_policy_cli";

// Throws std::invalid_argument "unsupported shell: <shell>" for a shell
// other than "bash", "zsh" or "fish".
std::string generate_dynamic_completion(std::string_view shell, std::string_view prog_name = kDefaultProgName);

}  // namespace vorn_cli
