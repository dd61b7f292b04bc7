#pragma once

// The canonical JSON text: the form in which desired parameters and backups
// are stored, and the bytes a desired-parameters signature (its SHA-256,
// also made here) is taken over. It has its own writer, never the library's,
// so that no library release can move a byte of it; a stored text reads
// back to a value that writes the same text again.
//
// No state: any thread may call it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::resources {

// The canonical text of a JSON value: members sorted by key bytes at every
// depth, no white space, fixed number and escape rules. It is a stored
// format (signatures are compared across releases), so it must never change.
// Fails with "INVALID_NUMBER" for an unsigned integer above INT64_MAX or a
// non-finite double.
base::Result<std::string> ToCanonicalJson(const base::Json& value);

// Reads a canonical text back. The writer gives the double -0.0 the text
// "-0", which a JSON reader takes for the integer 0 and would write back as
// "0"; read here as -0.0, every value writes its canonical text again.
// Otherwise strict JSON as base::ParseJsonStrict reads it, with its failures.
base::Result<base::Json> ParseCanonicalJson(std::string_view text);

// A deep copy with object members in canonical key order and integers as
// signed 64-bit values.
base::Result<base::Json> CanonicalizeJson(const base::Json& value);

// Appends `value` with members in the order the value holds them; its input
// is the output of CanonicalizeJson. On failure `out` keeps what was written.
base::Status WriteCanonicalJson(std::string& out, const base::Json& value);

// Appends the quoted, escaped text.
base::Status EscapeCanonicalString(std::string& out, std::string_view text);

// Appends the decimal digits of `n`.
base::Status WriteCanonicalInt64(std::string& out, std::int64_t n);

using JsonMember = base::Json::object_t::value_type;

// An object's members in canonical order: keys compared as unsigned bytes.
std::vector<const JsonMember*> SortedMembers(const base::Json::object_t& members);

// SHA-256 of the bytes as 64 lower-case hex digits. A failing digest ends
// the process: no caller could recover from it.
std::string Sha256Hex(std::string_view data);

}  // namespace vorn_policy::resources
