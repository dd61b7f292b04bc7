#include "cli/version.h"

namespace vorn_cli {

// The build defines it; nothing looks it up at run time.
std::string get_cli_version() { return VORN_CLI_VERSION; }

}  // namespace vorn_cli
