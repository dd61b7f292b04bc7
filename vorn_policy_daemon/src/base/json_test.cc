/*
 * Tests for the JSON bridge, run as tables of cases through one loop each, with every failure
 * tagged by its text. Strict parsing refuses what strict JSON refuses, with the code INVALID_JSON
 * and exact messages. The quick reader must give the full reader's answer byte for byte. Repeated
 * keys keep their first place and last value, and ReadJsonObjectMembers gives members as written.
 * JsonEquals follows the system's value semantics, and DumpCompact must match the library's own
 * serializer with invalid UTF-8 replaced.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace vorn_policy::base {
namespace {

// Opening brackets then as many closing ones, e.g. Nested(2) is "[[]]"; Nested(32) is the deepest
// kJsonMaxDepth allows and Nested(33) must fail.
std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseJsonStrict, RefusesWhatStrictJsonRefuses) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {R"({"a":1})", true},
      {" [1, 2.5, \"x\", null, true] ", true},
      {"", false},
      {"{\"a\":1", false},
      {"{\"a\":1} x", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"/* c */ {}", false},
      {"NaN", false},
      {"[Infinity]", false},
      {"\xEF\xBB\xBF{}", false},
      {"\"\xC3\x28\"", false},
      {Nested(32), true},
      {Nested(33), false},
  };
  for (const auto& c : cases) {
    auto r = ParseJsonStrict(c.text);
    // Only the first 40 bytes are printed, so the deep nesting cases do not flood the output.
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 40) << " -> " << r.status().message();
    if (!r.ok()) {
      EXPECT_EQ(r.status().code(), "INVALID_JSON");
      // A refused text's message must not carry the library's "[json.exception" tag.
      EXPECT_EQ(r.status().message().find("[json.exception"), std::string::npos) << r.status().message();
    }
  }
}

TEST(ParseJsonStrict, ParsesFromTheByteRangeIncludingNul) {
  // The length 5 is given explicitly, since building from the C string alone would stop at the
  // embedded NUL and leave only the opening quote and "a".
  std::string text("\"a\0b\"", 5);
  auto r = ParseJsonStrict(text);
  // A raw NUL inside a string is a control character: refused, not cut off.
  EXPECT_FALSE(r.ok());
  auto escaped = ParseJsonStrict(R"("a\u0000b")");
  ASSERT_TRUE(escaped.ok());
  // The escape keeps the NUL inside the string, giving the three bytes a, NUL, b.
  EXPECT_EQ(escaped->get<std::string>().size(), 3u);
}

TEST(ParseJsonStrict, ANulAfterTheValueIsTrailingText) {
  using namespace std::string_literals;
  // The s literals keep their embedded NULs, which a plain C string would cut off; each case pairs
  // a text with the exact message it must fail with.
  struct Case {
    std::string text;
    const char* message;
  } cases[] = {
      {"123\0"s, "parse error at line 1, column 4: syntax error while parsing value - invalid literal; "
                 "last read: '123<U+0000>'; expected end of input"},
      {"{\"a\":1}\0garbage"s, "parse error at line 1, column 8: syntax error while parsing value - invalid "
                              "literal; last read: '1}<U+0000>'; expected end of input"},
      {"[1] \n\0\0"s, "parse error at line 2, column 1: syntax error while parsing value - invalid literal; "
                      "last read: '1] <U+000A><U+0000>'; expected end of input"},
      // Before or inside the value it always failed, with the parser's text.
      {"\0{}"s, "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
                "expected '[', '{', or a literal"},
      {"{\"a\":1\0}"s, "parse error at line 1, column 7: syntax error while parsing object - unexpected end of "
                       "input; expected '}'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJsonStrict(c.text);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), "INVALID_JSON");
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(ParseJsonStrict, NormalisesIntegerKinds) {
  // 9223372036854775807 is INT64_MAX and fits; one more than it must stay unsigned; 1.0 is a
  // double, so IsInt64 is false for it.
  auto r = ParseJsonStrict(R"([1, -1, 9223372036854775807, 9223372036854775808, 1.0])");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Json& a = *r;
  EXPECT_TRUE(IsInt64(a[0]));
  // A non-negative integer such as 1 is stored as signed, not as the library's unsigned kind.
  EXPECT_FALSE(a[0].is_number_unsigned());
  EXPECT_TRUE(IsInt64(a[1]));
  EXPECT_TRUE(IsInt64(a[2]));
  EXPECT_FALSE(IsInt64(a[3]));
  EXPECT_TRUE(a[3].is_number_unsigned());
  EXPECT_FALSE(IsInt64(a[4]));
}

// Texts the quick path reads itself and texts it must leave to the library's
// reader: either way the answer is the full reader's, byte for byte.
TEST(ParseJsonStrict, AgreesWithTheFullReader) {
  using namespace std::string_literals;
  // Well-formed texts cover member order, white space, repeated keys, escapes and multi-byte
  // UTF-8. Edge and malformed texts cover lone or broken surrogate escapes, bad escapes, overlong
  // or out-of-range UTF-8, numbers around the 64-bit limits, exponents out of range, bad literals
  // and punctuation, a byte-order mark, embedded NULs, and nesting at and past 32 levels.
  const std::string cases[] = {
      R"({"b":1,"a":{"y":[],"x":{}},"c":[1,[2,[3]]]})",
      " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : null } \n",
      R"({"a":1,"b":2,"a":3})",
      R"({"a":{"x":1},"b":2,"a":[true]})",
      R"({"":0,"":1})",
      R"(["\"\\\/\b\f\n\r\t","\u0041\u00e9\u20AC\ud83d\ude00","\u0000x"])",
      "[\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"]",
      R"(["\ud83d"])",
      R"(["\ude00"])",
      R"(["\ud83dx"])",
      R"(["\ud83d\u0041"])",
      R"(["\x"])",
      R"(["\u12G4"])",
      "[\"\x7F\"]",
      "[\"a\tb\"]",
      "[\"\xC0\xAF\"]",
      "[\"\xED\xA0\x80\"]",
      "[\"\xF4\x90\x80\x80\"]",
      "[\"\xE2\x82\"]",
      R"([0,-0,1,-1,9223372036854775807,-9223372036854775808,9223372036854775808,18446744073709551615])",
      R"([18446744073709551616,-9223372036854775809,123456789012345678901234567890])",
      R"([0.1,-0.0,0e5,1E+2,1e-2,2.5E-3,1e300,1.7976931348623157e308,4.9e-324,2.2250738585072014e-308])",
      R"([1e400])",
      R"([-1e400])",
      R"([1e-400])",
      R"([0.000e-999999])",
      R"([01])",
      R"([1.])",
      R"([.5])",
      R"([+1])",
      R"([-])",
      R"([1e])",
      R"([1e+])",
      R"([-01])",
      "[tru]",
      "[nul]",
      "{\"a\"}",
      "{\"a\":}",
      "{a:1}",
      "{\"a\":1,}",
      "[1 2]",
      "[,]",
      "{,}",
      "\"x",
      "",
      "   ",
      "1 2",
      "\"\"",
      "\"\xEF\xBB\xBF\"",
      "\xEF\xBB\xBF{}",
      "{\"a\":1}\0"s,
      "[\"a\0\"]"s,
      std::string(32, '[') + std::string(32, ']'),
      std::string(33, '[') + std::string(33, ']'),
      std::string(31, '[') + "{\"a\":1}" + std::string(31, ']'),
      std::string(32, '[') + "{\"a\":1}" + std::string(32, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    Result<Json> quick = ParseJsonStrict(text);
    Result<Json> full = ParseJsonStrictWithFullReader(text);
    // Both readers must agree on success or failure; on failure the code and the whole message
    // must match too.
    ASSERT_EQ(quick.ok(), full.ok()) << quick.status().message() << " / " << full.status().message();
    if (!quick.ok()) {
      EXPECT_EQ(quick.status().code(), full.status().code());
      EXPECT_EQ(quick.status().message(), full.status().message());
      continue;
    }
    // Identical compact text also checks member order, which JsonEquals ignores.
    EXPECT_EQ(DumpCompact(*quick), DumpCompact(*full));
    EXPECT_TRUE(JsonEquals(*quick, *full));
  }
}

TEST(ParseJsonStrict, KeepsTheFirstPlaceAndLastValueOfARepeatedKey) {
  Result<Json> r = ParseJsonStrict(R"({"a":1,"b":{"x":1},"a":[2],"b":3})");
  ASSERT_TRUE(r.ok()) << r.status().message();
  // "a" stays in first place but takes the value [2]; "b" takes 3 even though its first value was
  // an object.
  EXPECT_EQ(DumpCompact(*r), R"({"a":[2],"b":3})");
}

TEST(ReadJsonObjectMembers, GivesAnObjectsMembersAsTheTextHoldsThem) {
  // Unlike the parsed object, both "a" members are kept, in text order, and white space around the
  // object is accepted.
  std::optional<JsonMembers> members = ReadJsonObjectMembers(R"( {"a":1,"b":{"x":[1]},"a":"s"} )");
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 3u);
  EXPECT_EQ((*members)[0].first, "a");
  EXPECT_EQ(DumpCompact((*members)[1].second), R"({"x":[1]})");
  EXPECT_EQ((*members)[2].first, "a");
  EXPECT_EQ((*members)[2].second, "s");
  ASSERT_TRUE(ReadJsonObjectMembers("{}").has_value());
  EXPECT_TRUE(ReadJsonObjectMembers("{}")->empty());
  // Not an object, or not one the quick reader is sure of.
  for (const char* text : {"[1]", "\"s\"", "", "{\"a\":1", "{\"a\":1} x", "{\"a\":1,}", "{\"a\":\"\\ud800\"}"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ReadJsonObjectMembers(text).has_value());
  }
  // The object is itself one level: 31 brackets inside it make 32 levels and are read, while 32
  // brackets make 33 and give nothing.
  const std::string nested = "{\"a\":" + std::string(31, '[') + std::string(31, ']') + "}";
  EXPECT_TRUE(ReadJsonObjectMembers(nested).has_value());
  EXPECT_FALSE(ReadJsonObjectMembers("{\"a\":" + std::string(32, '[') + std::string(32, ']') + "}").has_value());
}

TEST(ParseJsonStrict, NumbersKeepTheFullReadersKinds) {
  Result<Json> r = ParseJsonStrict(R"([-0, 0.0, -0.0, 1e2, 18446744073709551615, 18446744073709551616])");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const Json& a = *r;
  EXPECT_TRUE(IsInt64(a[0]));
  EXPECT_TRUE(a[1].is_number_float());
  EXPECT_TRUE(a[2].is_number_float());
  // -0.0 stays a double and keeps its sign bit, while -0 parses as an integer.
  EXPECT_TRUE(std::signbit(a[2].get<double>()));
  EXPECT_TRUE(a[3].is_number_float());
  // 18446744073709551615 is UINT64_MAX, above int64, so it keeps the unsigned kind.
  EXPECT_TRUE(a[4].is_number_unsigned());
  // Above 64 bits an integer becomes the nearest double, as the library has it.
  EXPECT_TRUE(a[5].is_number_float());
}

TEST(JsonEquals, FollowsValueSemantics) {
  auto j = [](const char* t) { return ParseJsonStrict(t).value(); };
  // An int64 1 from the parse equals an unsigned 1, because the two integer kinds compare by
  // value.
  EXPECT_TRUE(JsonEquals(j("1"), Json(static_cast<std::uint64_t>(1))));
  EXPECT_FALSE(JsonEquals(j("1"), j("1.0")));
  EXPECT_TRUE(JsonEquals(j(R"({"a":1,"b":[1,2]})"), j(R"({"b":[1,2],"a":1})")));
  EXPECT_FALSE(JsonEquals(j("[1,2]"), j("[2,1]")));
  EXPECT_FALSE(JsonEquals(j(R"({"a":1})"), j(R"({"a":1,"b":2})")));
  // -1 and UINT64_MAX are different values, so they are not equal.
  EXPECT_FALSE(JsonEquals(j("-1"), Json(static_cast<std::uint64_t>(18446744073709551615ULL))));
  EXPECT_TRUE(JsonEquals(j("null"), j("null")));
}

TEST(DumpCompact, KeepsOrderAndSurvivesInvalidUtf8) {
  Json o = Json::object();
  o["z"] = 1;
  o["a"] = std::string("\xff");
  // Members stay in insertion order, z before a, and the invalid byte 0xFF becomes U+FFFD, the
  // bytes EF BF BD.
  EXPECT_EQ(DumpCompact(o), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

// The writer against the library's serializer with the same options, on
// every kind of value and on strings valid and not valid as UTF-8.
TEST(DumpCompact, WritesWhatTheLibraryWrites) {
  using namespace std::string_literals;
  // Strings valid and invalid as UTF-8, with quotes, backslashes, control bytes and NULs, some
  // placed past the first eight bytes and on either side of a word's end.
  const std::string strings[] = {
      "",
      "plain text",
      "\"quoted\" \\ back/slash",
      "\b\t\n\f\r",
      "\x01\x0b\x1f\x7f"s,
      "a\0b"s,
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "\xFF",
      "ok \xC3",
      "\xC3\x28 after",
      "\x80\x80",
      "\xC0\xAF",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80",
      "\xE2\x82 then \"quote\" and \n",
      // Past the first eight bytes, and on either side of a word's end.
      "01234567plain89abcdef",
      "0123456\"89abcdef\\",
      "01234567\x1f" "9abcdef\xC3\xA9",
      "0123456789abcdef\xFF",
  };
  // Every kind of value, the int64 and uint64 extremes, doubles of many magnitudes, NaN and
  // infinity.
  std::vector<Json> values = {
      Json(nullptr), Json(true), Json(false), Json::object(), Json::array(),
      Json(std::numeric_limits<std::int64_t>::min()), Json(std::int64_t{-1}), Json(std::int64_t{0}),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(0.1), Json(1.0), Json(-0.0), Json(1e300), Json(5e-324), Json(1e16), Json(123456.789), Json(-2.5e-7),
      Json(std::numeric_limits<double>::max()), Json(std::nan("")), Json(std::numeric_limits<double>::infinity()),
  };
  Json object = Json::object();
  Json array = Json::array();
  // Each string is used as a value, as an object key mapped to itself, and inside a nested array
  // and object, so keys are written through the same escaping as values.
  for (const std::string& text : strings) {
    values.emplace_back(text);
    object[text] = text;
    array.push_back(Json::array({text, Json::object({{text, 1.5}})}));
  }
  values.push_back(object);
  values.push_back(array);
  values.push_back(Json::array({Json::object(), Json::array(), Json::object({{"a", Json::array({1, nullptr})}})}));
  for (const Json& value : values) {
    // The reference is the library's own dump with no indentation, non-ASCII left as it is, and
    // invalid UTF-8 replaced.
    const std::string library = value.dump(-1, ' ', false, Json::error_handler_t::replace);
    SCOPED_TRACE(library);
    EXPECT_EQ(DumpCompact(value), library);
  }
}

}  // namespace
}  // namespace vorn_policy::base
