#pragma once

// Lenient reading of an answer's data, for the summaries and for the
// commands that look into an answer: neither rejects what the daemon
// sends. A missing member reads as null, a member of another type than
// expected counts as missing, and nothing here throws. Pure functions; any
// thread.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "protocol/envelope.h"

namespace vorn_cli::render {

// The member `key` of `object`; null when absent or when `object` is not an
// object.
const Json& member(const Json& object, std::string_view key);

// Whether `object` holds `key`, whatever its value (null included).
bool has(const Json& object, std::string_view key);

// Present and none of null, false, zero, "", [] and {}.
bool is_set(const Json& value);

// A string as it is, a number in its number text, true/false, "None" for
// null, an object or array as one-line JSON.
std::string text_of(const Json& value);

// The text of a set value, else "".
std::string text_if_set(const Json& value);

// The member `key` of `object` when it is a string, else "".
std::string string_member(const Json& object, std::string_view key);

// An object of these members in this order: the columns of a summary.
Json named(std::initializer_list<std::pair<const char*, Json>> members);

// Equality of decoded values as the operator means it: numbers and
// booleans by numeric value (1 equals 1.0 and true), strings by content,
// arrays in order, objects as unordered maps, null only with null.
bool loose_equal(const Json& a, const Json& b);

}  // namespace vorn_cli::render
