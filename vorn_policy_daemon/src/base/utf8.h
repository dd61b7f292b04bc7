#pragma once

#include <cstddef>
#include <string_view>

namespace vorn_policy::base {

// Length of the well-formed UTF-8 sequence that starts at `text[i]` (no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the byte
// there starts none. `i` must be inside `text`.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i);

}  // namespace vorn_policy::base
