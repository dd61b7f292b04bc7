#pragma once

// UTF-8 as the client reads it: the one strict decoder (overlong forms,
// surrogates and code points above U+10FFFF are faults) behind every count,
// width, rewrite and check of a text, and the check that a text may reach a
// JSON writer or be read as a document. A byte that starts no valid sequence
// counts as one code point of its own. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn_cli::text {

struct CodePoint {
  char32_t value;      // U+FFFD for a byte that starts no valid sequence
  std::size_t length;  // bytes it takes: 1 to 4, and 1 when not valid
  bool valid;
};

// The code point whose encoding starts at `pos`, which must be inside `s`.
CodePoint decode_at(std::string_view s, std::size_t pos);

// Empty for well-formed UTF-8, else a short description of the first fault.
std::optional<std::string> utf8_error(std::string_view s);

// Number of code points, and the byte offset after the first `n` of them
// (the whole size when `s` has fewer).
std::size_t code_point_count(std::string_view s);
std::size_t byte_offset_of(std::string_view s, std::size_t n);

// Invalid UTF-8 bytes replaced by `replacement`.
std::string replace_invalid_utf8(std::string_view s, char replacement);

}  // namespace vorn_cli::text
