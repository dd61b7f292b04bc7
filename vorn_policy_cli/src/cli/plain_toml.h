#pragma once

// The quick reader behind completion's resource ids: it reads the plain
// documents that make up nearly every resource tree (headers and arrays of
// tables, one key per line, strings, decimal integers, booleans and arrays
// of these) and gives the top-level string under one key exactly as the
// full TOML reader would, or declines. Declining means "not plain enough to
// be sure": an error anywhere, a float, a date, an inline table, a dotted
// key, an escape beyond the simple ones, a table defined twice or any other
// corner. The caller then asks the full reader, so this reader only ever
// decides how fast a file is read, never what it yields. A differential
// fuzz target holds the two together.
//
// Expects text that is valid UTF-8 and passed the nesting check the full
// reader needs. Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

namespace vorn_cli::completion_runtime {

struct PlainTomlAnswer {
  bool declined = true;              // only the full reader can tell
  std::optional<std::string> value;  // when taken: the string under the key, if any
};

PlainTomlAnswer read_plain_toml_string(std::string_view text, std::string_view key);

}  // namespace vorn_cli::completion_runtime
