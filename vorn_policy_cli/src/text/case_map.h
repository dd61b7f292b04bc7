#pragma once

// Case as Unicode maps it, code point by code point (simple mappings), for
// comparing words of the daemon's texts and environment settings without
// regard to case. Pure functions; any thread.

#include <string>
#include <string_view>

namespace vorn_cli::text {

// The number of code points never changes; bytes that are not valid UTF-8
// stay as they are.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace vorn_cli::text
