#pragma once

// The client's version text, fixed when it is built. Any thread.

#include <string>

namespace vorn_cli {

std::string get_cli_version();

}  // namespace vorn_cli
