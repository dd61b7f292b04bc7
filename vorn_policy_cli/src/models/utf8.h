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

}  // namespace vorn_cli
