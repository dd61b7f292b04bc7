#pragma once

// White space as Unicode defines it (the ideographic space included), for
// the operator's answers and the daemon's messages. Pure functions; any
// thread.

#include <string_view>

namespace vorn_cli::text {

bool is_space(char32_t c);

// Without the white space at both ends, or at the end; a byte that is not
// valid UTF-8 is never white space.
std::string_view trim(std::string_view s);
std::string_view trim_end(std::string_view s);

}  // namespace vorn_cli::text
