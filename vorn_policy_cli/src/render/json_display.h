#pragma once

// JSON as the operator reads it: the display writer (indented by two, or on
// one line), the number text both use, and the removal of internal member
// names before anything is shown. These texts are for reading; nothing
// parses them back. Pure functions; any thread.
//
// Number text: an integer as its decimal digits; any other number in the
// shortest form that reads back as the same double, with a point and at
// least one digit after it (2.0, 0.0001), and in exponent form, with a sign
// and at least two exponent digits, below 1e-4 or from 1e16 on (1e-05,
// 1e+16). Strings escape the quotation mark, backslash and C0 controls as
// JSON requires; other characters stand as they are.

#include <string>
#include <string_view>

#include "protocol/envelope.h"

namespace vorn_cli::render {

// The 25 member names never shown, compared exactly.
bool is_hidden_key(std::string_view name);

std::string number_text(const Json& number);
std::string double_text(double value);

// A copy of `value` without hidden members, at every depth.
Json clean_for_display(const Json& value);

// The display texts of the cleaned value.
std::string json_text(const Json& value);
std::string json_inline(const Json& value);

// The indented text of `value` as it is, hidden members included (the raw
// answer), in the order of its members.
std::string json_text_uncleaned(const Json& value);

}  // namespace vorn_cli::render
