#pragma once

// Strict UTF-8 checking for every text that reaches a JSON writer or is read
// as a document: overlong forms, surrogates and code points above U+10FFFF
// are faults. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_cli {

// Empty for well-formed UTF-8, else a short description of the first fault.
std::optional<std::string> utf8_error(std::string_view text);

// Code points in `text`; a byte that starts no valid sequence counts as one.
std::size_t utf8_length(std::string_view text);

// The first `count` code points of `text`, and the last `count`.
std::string_view utf8_prefix(std::string_view text, std::size_t count);
std::string_view utf8_suffix(std::string_view text, std::size_t count);

// The C1 control (U+0080 to U+009F) whose two UTF-8 bytes start at `pos`:
// its code, 0x80 to 0x9F; 0 where none starts there. A terminal may take
// U+009B as the start of a control sequence.
unsigned char c1_control_at(std::string_view s, std::size_t pos);

}  // namespace vorn_cli
