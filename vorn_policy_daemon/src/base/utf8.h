#pragma once

// The one definition of well-formed UTF-8 that the JSON reader and writer,
// the TOML bridge and the params document writer share, so that they agree
// on which bytes are text. Pure; any thread may call it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn_policy::base {

// Length of the well-formed UTF-8 sequence that starts at `text[i]` (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the byte
// there starts none. `i` must be inside `text`.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

// Appends the UTF-8 sequence of a code point (at most U+10FFFF; callers
// refuse surrogates before).
void AppendUtf8(std::string& out, std::uint32_t code);

}  // namespace vorn_policy::base
