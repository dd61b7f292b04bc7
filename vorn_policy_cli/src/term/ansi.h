#pragma once

// Terminal escape sequences taken out of a text, for the plain-text copy
// that goes to a pager. Pure functions; any thread.

#include <string>
#include <string_view>

namespace vorn_cli::term {

// Removes control sequences (ESC "[" ...), operating-system commands
// (ESC "]" ... BEL or ESC "\") and two-character escapes. Linear in the
// length of the text.
std::string strip_ansi(std::string_view text);

}  // namespace vorn_cli::term
