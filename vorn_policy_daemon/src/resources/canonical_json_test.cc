/*
 * Tests pin the canonical JSON writer and reader byte for byte: double and integer digits, refused
 * numbers, key order by unsigned bytes at every depth, string escapes, empty containers and
 * literals. They check that CanonicalizeJson makes a sorted copy with signed integers, while
 * WriteCanonicalJson keeps the order it is given. They check that ParseCanonicalJson reads each
 * written text back to a value that writes the same bytes, and that Sha256Hex gives 64 lower-case
 * hex digits. The Canonical helper turns a failed write into a test failure, so each table row
 * reports on its own.
 */
#include "resources/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vorn_policy::resources {
namespace {

using base::Json;

// Never aborts the test: a failed write is reported by the EXPECT_TRUE below and yields "", which
// then also mismatches the row's expected text.
std::string Canonical(const Json& value) {
  auto r = ToCanonicalJson(value);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : std::string();
}

// Integral doubles write without fraction or exponent up to 1e16, giving "10000000000000000", and
// 1e17 switches to "1e+17". Other values keep 17 significant digits with trailing zeros dropped,
// so 0.1 gives "0.10000000000000001" but 123.456 stays "123.456". Fixed notation reaches down to
// 0.0001; 0.00001 already takes a two-digit exponent.
TEST(CanonicalJson, DoublesFollowTheNumberTable) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1"},
      {100.0, "100"},
      {2.5, "2.5"},
      {0.1, "0.10000000000000001"},
      {0.3, "0.29999999999999999"},
      {3.14, "3.1400000000000001"},
      {123.456, "123.456"},
      {0.0, "0"},
      {-0.0, "-0"},
      {0.0001, "0.0001"},
      {0.00001, "1.0000000000000001e-05"},
      {1e16, "10000000000000000"},
      {1e17, "1e+17"},
      {1e21, "1e+21"},
      {1e300, "1.0000000000000001e+300"},
      {std::ldexp(1.0, -25), "2.9802322387695312e-08"},
      {-1.5, "-1.5"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(Json(c.value)), c.text) << c.text;
}

// An int64, a uint64 and the double 1.0 all write "1", so the stored text does not depend on which
// number kind a value arrived as. The uint64 equal to INT64_MAX is the largest unsigned value
// accepted.
TEST(CanonicalJson, IntegersOfEveryKindWriteTheSameDigits) {
  EXPECT_EQ(Canonical(Json(std::int64_t{1})), "1");
  EXPECT_EQ(Canonical(Json(std::uint64_t{1})), "1");
  EXPECT_EQ(Canonical(Json(1.0)), "1");
  EXPECT_EQ(Canonical(Json(std::int64_t{0})), "0");
  EXPECT_EQ(Canonical(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(Canonical(Json(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))),
            "9223372036854775807");
}

// Each refused number fails the whole write with INVALID_NUMBER, even when nested in an array or
// object. The uint64 2^63 is the first value past INT64_MAX, and NaN, +Inf and -Inf share one
// message.
TEST(CanonicalJson, RefusesNumbersWithoutCanonicalForm) {
  struct Case {
    Json value;
    const char* message;
  } cases[] = {
      {Json(std::uint64_t{9223372036854775808ULL}), "uint64 out of int64 range"},
      {Json::array({1, Json(std::numeric_limits<std::uint64_t>::max())}), "uint64 out of int64 range"},
      {Json(std::nan("")), "NaN/Inf is not allowed in canonical JSON"},
      {Json::object({{"a", {{"b", std::numeric_limits<double>::infinity()}}}}),
       "NaN/Inf is not allowed in canonical JSON"},
      {Json(-std::numeric_limits<double>::infinity()), "NaN/Inf is not allowed in canonical JSON"},
  };
  for (const auto& c : cases) {
    auto r = ToCanonicalJson(c.value);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), "INVALID_NUMBER");
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(CanonicalJson, FirstBadNumberInCanonicalOrderIsReported) {
  // "a" sorts before "b", whatever the insertion order.
  Json value = Json::object();
  value["b"] = std::numeric_limits<double>::infinity();
  value["a"] = std::uint64_t{18446744073709551615ULL};
  // The write stops at the first bad number met, so only the unsigned value under "a" is named and
  // the infinity under "b" goes unreported.
  EXPECT_EQ(ToCanonicalJson(value).status().message(), "uint64 out of int64 range");
}

TEST(CanonicalJson, SortsKeysAsUnsignedBytesAtEveryDepth) {
  Json value = Json::object();
  value["b"] = 1;
  value["a"] = Json::array({3, 1, 2});
  // Keys are reordered but array elements are not: [3,1,2] stays as it is.
  EXPECT_EQ(Canonical(value), R"({"a":[3,1,2],"b":1})");

  // Keys compare byte by byte: 'A' (0x41) sorts before 'a' (0x61), "a" precedes its extension
  // "ab", and the key whose first byte is 0xC3 comes last, after every ASCII key.
  Json keys = Json::object();
  for (const char* k : {"a", "B", "ab", "A", "\xC3\xA9"}) keys[k] = 0;
  EXPECT_EQ(Canonical(keys), "{\"A\":0,\"B\":0,\"a\":0,\"ab\":0,\"\xC3\xA9\":0}");

  Json nested = Json::object();
  nested["z"] = Json::array({Json::object({{"y", 1}, {"x", 2}})});
  nested["m"] = Json::object({{"d", Json::object({{"q", true}, {"p", nullptr}})}, {"c", "s"}});
  // Sorting also reaches objects inside arrays and objects two levels down.
  EXPECT_EQ(Canonical(nested), R"({"m":{"c":"s","d":{"p":null,"q":true}},"z":[{"x":2,"y":1}]})");
}

TEST(CanonicalJson, EscapesFollowTheTable) {
  struct Case {
    std::string raw;
    std::string text;
  } cases[] = {
      {"", R"("")"},
      {"\"", R"("\"")"},
      {"\\", R"("\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00", 1), R"("\u0000")"},
      {"\x01\x0B\x1F", R"("\u0001\u000b\u001f")"},
      {"/\x7F", "\"/\x7F\""},
      {"\tx\x01/\xC3\xA9", "\"\\tx\\u0001/\xC3\xA9\""},
      // Invalid UTF-8 passes through untouched.
      {"\xFF\xC3", "\"\xFF\xC3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(Json(c.raw)), c.text) << c.text;
}

// Empty containers write as {} and [] with no white space, and a mixed array keeps its element
// order.
TEST(CanonicalJson, WritesEmptyContainersAndLiterals) {
  EXPECT_EQ(Canonical(Json::object()), "{}");
  EXPECT_EQ(Canonical(Json::array()), "[]");
  EXPECT_EQ(Canonical(Json("")), R"("")");
  EXPECT_EQ(Canonical(Json(nullptr)), "null");
  EXPECT_EQ(Canonical(Json::array({true, false, nullptr, "x", 1.5, -7})), R"([true,false,null,"x",1.5,-7])");
}

TEST(CanonicalJson, CanonicalizeMakesSortedCopyWithSignedIntegers) {
  Json value = Json::object();
  value["b"] = std::uint64_t{5};
  value["a"] = Json::array({std::uint64_t{7}});
  auto r = CanonicalizeJson(value);
  ASSERT_TRUE(r.ok());
  // The result is a new value: its first member is "a" although "b" was inserted first, and
  // unsigned integers turn signed even inside arrays.
  EXPECT_EQ(r->begin().key(), "a");
  EXPECT_TRUE(r->at("b").is_number_integer());
  EXPECT_TRUE(r->at("a").at(0).is_number_integer());
  EXPECT_TRUE(value["b"].is_number_unsigned());  // input untouched

  // The writer itself keeps the order it is given.
  std::string out = "prefix:";
  ASSERT_TRUE(WriteCanonicalJson(out, value).ok());
  // The text is appended after "prefix:" rather than replacing what `out` held.
  EXPECT_EQ(out, R"(prefix:{"b":5,"a":[7]})");
}

// Every canonical text reads back to a value that writes the same text
// again; "-0" would otherwise come back as the integer 0 and write "0".
TEST(CanonicalJson, ReadsBackWhatItWrote) {
  // Each text is already canonical: -0 at the top, in arrays, in nested objects and beside strings
  // that contain "-0", plus the int64 minimum and doubles at both ends of the range. Reading and
  // then writing must reproduce the same bytes.
  const char* const texts[] = {
      "-0",
      R"([-0,0,-0.5,1,-10,1e+17])",
      R"({"a":-0,"b":{"c":[-0]},"d":"-0","e":"x\"-0\\","f":-0})",
      R"({"\"-0":-0})",
      "-9223372036854775808",
      "0.10000000000000001",
      "4.9406564584124654e-324",
      "1e+308",
      "1.7976931348623157e+308",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const base::Result<Json> read = ParseCanonicalJson(text);
    ASSERT_TRUE(read.ok()) << read.status().message();
    EXPECT_EQ(Canonical(*read), text);
  }
  // Checks the value itself, not only its text: the element is a double whose sign bit is set.
  const base::Result<Json> zero = ParseCanonicalJson("[-0]");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->at(0).is_number_float());
  EXPECT_TRUE(std::signbit(zero->at(0).get<double>()));
  // Strings are left alone, and what is not JSON stays refused.
  EXPECT_EQ(ParseCanonicalJson(R"(["-0"])")->at(0), "-0");
  // A leading zero and a trailing comma are still refused: reading -0 as a double does not loosen
  // the strict reader.
  EXPECT_FALSE(ParseCanonicalJson("-01").ok());
  EXPECT_FALSE(ParseCanonicalJson("[-0,]").ok());
}

TEST(Sha256Hex, MatchesKnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same three bytes hash alike as a string_view and as a std::string, and differently from
  // "a", so the embedded NUL is hashed rather than ending the input.
  EXPECT_EQ(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex(std::string("a\0b", 3)));
  EXPECT_NE(Sha256Hex(std::string_view("a\0b", 3)), Sha256Hex("a"));
  std::string hex = Sha256Hex("{\"level\":3}");
  // Any input gives exactly 64 characters, all of them lower-case hex digits.
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace vorn_policy::resources
