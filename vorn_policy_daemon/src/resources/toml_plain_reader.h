#pragma once

// A quick reader for the plain documents that make up nearly every resource
// tree: tables, arrays of tables, dotted and quoted keys, strings, integers,
// floats, booleans, arrays and inline tables. It returns the document exactly
// as the full TOML bridge would convert it (members in byte order of their
// keys), or nothing. Nothing means "not plain enough to be sure": a syntax
// error, a date or time, nan or inf, a number out of range, a table
// redefinition rule or any other corner. The caller then reads the text with
// the full reader, which also writes the error messages, so this reader only
// ever decides how fast a document is read, never what it means.
//
// Part of the TOML bridge (toml_json.cc), which tries it first. Keeps no
// state; any thread may call it.

#include <optional>
#include <string_view>

#include "base/json.h"

namespace vorn_policy::resources {

// Expects valid UTF-8 (the bridge checks it first). Never throws.
std::optional<base::Json> ReadPlainToml(std::string_view text);

}  // namespace vorn_policy::resources
