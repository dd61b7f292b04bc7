/*
 * Tests turning TOML into JSON through three entry points: text via ParseTomlTextAsJson, in-memory
 * toml::value via TomlToJson, and files via LoadTomlFileAsJson. Each test feeds a table of inputs
 * and checks the resulting JSON, or the exact status code and message. The message usually starts
 * with the source name given by the caller. The cases cover each value kind, integer and float
 * ranges, UTF-8 checks, nesting and cost limits applied before parsing, and the table-extension
 * rules. Those rules must come out the same from the quick reader and from
 * ParseTomlTextWithFullReader.
 */
#include "resources/toml_json.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "test_support.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

// Concatenates `part` n times; n of zero or less gives an empty string. Used to build deep
// brackets, long lines and large comment blocks.
std::string Repeat(std::string_view part, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(part);
  return out;
}

// Builds a dotted key of `segments` bare keys, e.g. DottedKey(3) is "k.k.k"; any count below 2
// gives just "k".
std::string DottedKey(int segments) {
  std::string out = "k";
  for (int i = 1; i < segments; ++i) out.append(".k");
  return out;
}

// One document holding every JSON kind. "\xC3\xA9" is the UTF-8 é, and the TOML escape \t becomes
// a tab. The quoted key "x.y" under [t] stays a single key instead of a path. Array of tables
// [[rules]] becomes a JSON array of objects.
TEST(TomlToJson, ConvertsEveryJsonKind) {
  auto r = ParseTomlTextAsJson(
      "b = true\n"
      "i = -42\n"
      "f = 1.5\n"
      "s = \"caf\xC3\xA9 \\t\"\n"
      "arr = [1, \"two\", [3]]\n"
      "inline = { x = 1, y = { z = false } }\n"
      "[[rules]]\nname = \"a\"\n[[rules]]\nname = \"b\"\n"
      "[t]\n\"x.y\" = 1\n",
      "test");
  ASSERT_TRUE(r.ok()) << r.status().message();
  auto expected = base::ParseJsonStrict(
      R"({"b":true,"i":-42,"f":1.5,"s":"café \t","arr":[1,"two",[3]],)"
      R"("inline":{"x":1,"y":{"z":false}},"rules":[{"name":"a"},{"name":"b"}],"t":{"x.y":1}})");
  ASSERT_TRUE(expected.ok());
  EXPECT_TRUE(base::JsonEquals(*r, *expected)) << base::DumpCompact(*r);
  // Integer and float kinds are checked apart from the value comparison, so -42 must stay an
  // integer and 1.5 a float.
  EXPECT_TRUE(r->at("i").is_number_integer());
  EXPECT_TRUE(r->at("f").is_number_float());
}

// An empty document gives an empty object, not null or an error.
TEST(TomlToJson, EmptyTextIsEmptyObject) {
  auto r = ParseTomlTextAsJson("", "test");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Json::object());
}

// Members come out in byte order: "Mid" sorts first because 'M' (0x4D) is below 'a' (0x61),
// regardless of the order written.
TEST(TomlToJson, MembersComeOutInSortedKeyOrder) {
  auto r = ParseTomlTextAsJson("zeta = 1\nalpha = 2\nMid = 3\n", "test");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(base::DumpCompact(*r), R"({"Mid":3,"alpha":2,"zeta":1})");
}

// Unsupported values report a path rooted at "root", with array indexes as [n] and the TOML type
// name. A quoted "x.y" key and nested tables t.x both print as root.t.x.y. NaN and both infinities
// share one code and message.
TEST(TomlToJson, FailuresNameCodeAndMessage) {
  struct Case {
    const char* text;
    const char* code;
    const char* message;
  } cases[] = {
      {"f = nan\n", "INVALID_NUMBER", "NaN/Inf is not allowed"},
      {"f = +inf\n", "INVALID_NUMBER", "NaN/Inf is not allowed"},
      {"f = -inf\n", "INVALID_NUMBER", "NaN/Inf is not allowed"},
      {"d = 1979-05-27\n", "UNSUPPORTED_TOML_TYPE", "unsupported TOML type at root.d (type=local_date)"},
      {"[a]\nb = [1, 2, 07:32:00]\n", "UNSUPPORTED_TOML_TYPE",
       "unsupported TOML type at root.a.b[2] (type=local_time)"},
      {"[[rules]]\nat = 1\n[[rules]]\nat = 1979-05-27T07:32:00Z\n", "UNSUPPORTED_TOML_TYPE",
       "unsupported TOML type at root.rules[1].at (type=offset_datetime)"},
      {"t = 1979-05-27T07:32:00\n", "UNSUPPORTED_TOML_TYPE", "unsupported TOML type at root.t (type=local_datetime)"},
      {"[t]\n\"x.y\" = 1979-05-27\n", "UNSUPPORTED_TOML_TYPE", "unsupported TOML type at root.t.x.y (type=local_date)"},
      {"[t.x]\ny = 1979-05-27\n", "UNSUPPORTED_TOML_TYPE", "unsupported TOML type at root.t.x.y (type=local_date)"},
  };
  for (const auto& c : cases) {
    auto r = ParseTomlTextAsJson(c.text, "test");
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().code(), c.code) << c.text;
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
}

// Integer literals are range-checked against int64 before any conversion. 2^63-1 is accepted and
// 2^63 refused, while negatives reach -2^63. In hex, 0xffffffffffffffff is 2^64-1 and refused. The
// octal 0o1 followed by 21 sevens is 1+63 bits, also 2^64-1. Binary 1 followed by 64 zeros is
// 2^64. Leading zeros and underscores do not count against the length: "0b1" plus 62 "_0" is 2^62,
// and 0b1_0_1 is 5.
TEST(TomlToJson, IntegerRangeIsCheckedOnTheLiteral) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  const std::string ones63(63, '1');
  struct Case {
    std::string literal;
    bool ok;
    std::int64_t value;
  } cases[] = {
      {"9223372036854775807", true, kMax},
      {"+9_223_372_036_854_775_807", true, kMax},
      {"-9223372036854775808", true, kMin},
      {"0x7fffffffffffffff", true, kMax},
      {"9223372036854775808", false, 0},  // 2^63
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"0xffffffffffffffff", false, 0},
      {"0o1777777777777777777777", false, 0},
      // The reader wraps binary literals instead of clamping them.
      {"0b1" + std::string(64, '0'), false, 0},
      // 63 binary digits and more fit when their value does.
      {"0b" + ones63, true, kMax},
      {"0b0000" + ones63, true, kMax},
      {"0b1" + Repeat("_0", 62), true, std::int64_t{1} << 62},
      {"0b1_0_1", true, 5},
  };
  // The source name "params" is what appears before ": integer out of range" in the failure
  // message.
  for (const auto& c : cases) {
    auto r = ParseTomlTextAsJson("a = " + c.literal + "\n", "params");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.literal << ": " << r.status().message();
      EXPECT_EQ(r->at("a").get<std::int64_t>(), c.value) << c.literal;
    } else {
      EXPECT_FALSE(r.ok()) << c.literal;
      EXPECT_EQ(r.status().code(), "INVALID_TOML") << c.literal;
      EXPECT_EQ(r.status().message(), "params: integer out of range") << c.literal;
    }
  }
}

// A 63-digit binary string used as a bare key must stay a key string, while the same text in value
// position becomes int64 max.
TEST(TomlToJson, LongBinaryLiteralsAreRewrittenOnlyWhereValuesStand) {
  const std::string ones63(63, '1');
  auto key = ParseTomlTextAsJson("0b" + ones63 + " = [0b" + ones63 + "]\n", "test");
  ASSERT_TRUE(key.ok()) << key.status().message();
  EXPECT_EQ(key->at("0b" + ones63).at(0).get<std::int64_t>(), std::numeric_limits<std::int64_t>::max());
  // Still a syntax error when more word characters follow.
  EXPECT_EQ(ParseTomlTextAsJson("a = 0b" + ones63 + "2\n", "test").status().code(), "INVALID_TOML");
}

// 1.7976931348623157e308 is the largest finite double and is kept exactly. 1.8e308 and 1e400
// overflow to infinity, so they get the same refusal as a written inf.
TEST(TomlToJson, FloatOverflowIsRefusedLikeInfinity) {
  auto largest = ParseTomlTextAsJson("f = 1.7976931348623157e308\n", "test");
  ASSERT_TRUE(largest.ok()) << largest.status().message();
  EXPECT_EQ(largest->at("f").get<double>(), std::numeric_limits<double>::max());
  for (const char* literal : {"1e400", "-1e400", "1.8e308"}) {
    auto r = ParseTomlTextAsJson(std::string("f = ") + literal + "\n", "test");
    EXPECT_EQ(r.status().code(), "INVALID_NUMBER") << literal;
    EXPECT_EQ(r.status().message(), "NaN/Inf is not allowed") << literal;
  }
}

// Each text breaks exactly one rule: a missing value, a trailing comma in an inline table, a time
// without seconds, a line break inside an inline table, a duplicate key, or a missing key.
TEST(TomlToJson, SyntaxErrorsStartWithTheSourceName) {
  // TOML 1.1 relaxations are not available in the reader we use, so these
  // are syntax errors like any other.
  for (const char* text : {"a = 1\nb = \n", "t = { a = 1, }\n", "t = 07:32\n", "t = {\n a = 1 }\n",
                           "a = 1\na = 2\n", "= 1\n"}) {
    auto r = ParseTomlTextAsJson(text, "session params import");
    EXPECT_EQ(r.status().code(), "INVALID_TOML") << text;
    // rfind with position 0 is a starts-with test; the next check requires some reader text after
    // the prefix.
    EXPECT_EQ(r.status().message().rfind("session params import: ", 0), 0u) << r.status().message();
    EXPECT_GT(r.status().message().size(), std::string("session params import: ").size()) << text;
  }
}

// Bad UTF-8 is refused in literal, multi-line and basic strings and in comments. 0xFF never starts
// a sequence, and 0xC3 0x28 lacks a continuation byte. Valid two- and four-byte sequences in the
// first case must pass.
TEST(TomlToJson, InvalidUtf8IsRefusedWherever) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"a = 'caf\xC3\xA9'\nb = \"\xF0\x9F\x99\x82\"\n", true},
      {"a = 1\nb = '\xFF'\n", false},
      {"a = '''\n\xC3\x28'''\n", false},
      {"a = \"\xED\xA0\x80\"\n", false},  // a surrogate
      {"a = 1 # \xC0\xAF\n", false},       // an overlong '/'
      {"a = 'x\xE2\x82'\n", false},        // cut short
  };
  for (const auto& c : cases) {
    auto r = ParseTomlTextAsJson(c.text, "utf8");
    EXPECT_EQ(r.ok(), c.ok) << c.text << " -> " << r.status().message();
    if (!c.ok) {
      EXPECT_EQ(r.status().code(), "INVALID_TOML") << c.text;
    }
  }
  EXPECT_EQ(ParseTomlTextAsJson("a = 1\nb = '\xFF'\n", "utf8").status().message(), "utf8: invalid UTF-8 sequence at line 2");
}

// The cases agree with a limit of 64 nested tables and arrays below the root. 64 arrays pass and
// 65 fail, and the same holds for inline tables. DottedKey(65) is 64 tables plus a leaf, and a
// 64-key header plus x is the same depth. 60 header tables plus 4 arrays make 64, while 5 arrays
// make 65. A 64-key [[...]] fails because the array and its element table add two levels. Brackets
// in strings and comments do not count. 200000 levels must fail with this message instead of
// exhausting the stack.
TEST(TomlToJson, NestingIsBoundedBeforeParsing) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"a = " + Repeat("[", 64) + "1" + Repeat("]", 64) + "\n", true},
      {"a = " + Repeat("[", 65) + "1" + Repeat("]", 65) + "\n", false},
      {"a = " + Repeat("{b=", 64) + "1" + Repeat("}", 64) + "\n", true},
      {"a = " + Repeat("{b=", 65) + "1" + Repeat("}", 65) + "\n", false},
      {DottedKey(65) + " = 1\n", true},
      {DottedKey(66) + " = 1\n", false},
      {"[" + DottedKey(64) + "]\nx = 1\n", true},
      {"[" + DottedKey(65) + "]\nx = 1\n", false},
      {"[" + DottedKey(60) + "]\nx = " + Repeat("[", 4) + Repeat("]", 4) + "\n", true},
      {"[" + DottedKey(60) + "]\nx = " + Repeat("[", 5) + Repeat("]", 5) + "\n", false},
      {"[[" + DottedKey(64) + "]]\nx = 1\n", false},
      // Brackets inside strings and comments are not nesting.
      {"a = \"" + Repeat("[", 100) + "\"\nb = '" + Repeat("{", 100) + "'\n# " + Repeat("[", 100) +
           "\nc = \"\"\"\n" + Repeat("[", 100) + "\n\"\"\"\n",
       true},
      // Far deeper than the reader's own recursion could survive.
      {"a = " + Repeat("[", 200000) + "\n", false},
      {DottedKey(200000) + " = 1\n", false},
  };
  for (const auto& c : cases) {
    auto r = ParseTomlTextAsJson(c.text, "deep");
    EXPECT_EQ(r.ok(), c.ok) << c.text.substr(0, 80) << " -> " << r.status().message().substr(0, 200);
    if (!c.ok) {
      EXPECT_EQ(r.status().code(), "INVALID_TOML");
      EXPECT_EQ(r.status().message(), "deep: nesting too deep");
    }
  }
}

// Three ideas are checked: a simple document stays on the quick reader however long its lines, a
// date forces the full reader, and the cost guard then decides. One line of 20001 numbers passes
// alone but is refused once a date is added. An unclosed array is refused before the full reader
// sees it. comment_block is 4000 comment lines of 51 bytes; it counts only when directly above a
// line of many values.
TEST(TomlToJson, TextsTooCostlyForTheFullReaderAreRefused) {
  // The full reader scans a value's whole line, and the comment lines just
  // above it, once per value: many values on one long line would keep it
  // busy for minutes.
  const std::string many_numbers = "a = [" + Repeat("1, ", 20000) + "1]\n";
  const std::string comment_block = Repeat("# " + std::string(48, 'c') + "\n", 4000);
  struct Case {
    std::string text;
    // An ok status has an empty code and message, so "" here means the document must be accepted.
    const char* code;  // empty: accepted
    const char* message;
  } cases[] = {
      // A plain document is read by the quick reader, however long its lines.
      {many_numbers, "", ""},
      // Anything the quick reader leaves to the full one is bounded first.
      {many_numbers + "d = 1979-05-27\n", "INVALID_TOML", "doc: too many values on long lines"},
      {"a = [" + Repeat("1, ", 20000) + "\n", "INVALID_TOML", "doc: too many values on long lines"},
      {"a = [\n" + comment_block + Repeat("1, ", 1000) + "\n]\nd = 1979-05-27\n", "INVALID_TOML",
       "doc: too many values on long lines"},
      // A few values on a long line, or many on short ones, keep the full
      // reader's own verdict.
      {"s = \"" + std::string(1 << 18, 'x') + "\"\nd = 1979-05-27\n", "UNSUPPORTED_TOML_TYPE",
       "unsupported TOML type at root.d (type=local_date)"},
      {"a = [\n" + Repeat("\"\"\"\n" + std::string(100, 'x') + "\n\"\"\",\n", 1500) + "]\nd = 1979-05-27\n",
       "UNSUPPORTED_TOML_TYPE", "unsupported TOML type at root.d (type=local_date)"},
      // Values behind a bracket on their line, or with other lines between
      // them and the comments, make the reader look no further up.
      {comment_block + "a = [" + Repeat("1, ", 2000) + "]\nd = 1979-05-27\n", "UNSUPPORTED_TOML_TYPE",
       "unsupported TOML type at root.d (type=local_date)"},
      {comment_block + "a = [\n" + Repeat("1, ", 1000) + "\n]\nd = 1979-05-27\n", "UNSUPPORTED_TOML_TYPE",
       "unsupported TOML type at root.d (type=local_date)"},
  };
  for (const auto& c : cases) {
    auto r = ParseTomlTextAsJson(c.text, "doc");
    EXPECT_EQ(r.status().code(), c.code) << c.text.substr(0, 80);
    EXPECT_EQ(r.status().message(), c.message) << c.text.substr(0, 80);
  }
}

TEST(TomlToJson, TablesGetTheAnswerTomlGivesThemWhateverReaderTakesThem) {
  // The reader refuses these itself, with its own text.
  constexpr std::string_view kReaders = "(the reader's own text)";
  struct Case {
    std::string text;
    const char* json;     // the value, when the document is valid
    std::string_view message;  // else INVALID_TOML with this message after "doc: "
  } cases[] = {
      // An array written as a value is closed: no header or dotted key may
      // reach into it, empty or not, however the path gets there.
      {"a = []\n[[a.b]]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = []\n[a.b]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = []\na.b = 1\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"x.a = []\n[x.a.b]\n", nullptr, "cannot extend x.a, at line 2: it is an array written as a value"},
      {"a = [ # none yet\n]\n[ a . b ]\n", nullptr, "cannot extend a, at line 3: it is an array written as a value"},
      {"\"a\" = []\n[\"\\u0061\".b]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"[t]\na = []\n[t.a.b.c]\n", nullptr, "cannot extend t.a, at line 3: it is an array written as a value"},
      {"[[t]]\na = []\n[t.a.b]\n", nullptr, "cannot extend t.a, at line 3: it is an array written as a value"},
      {"a = []\n[a.b]\nd = 1979-05-27\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = [1]\n[a.b]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = [[]]\n[a.b]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = [{ b = 1 }]\n[a.c]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = [{ b = 1 }]\n[[a.c]]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"a = [{ b = [] }]\n[a.b.c]\n", nullptr, "cannot extend a, at line 2: it is an array written as a value"},
      {"tab = { inner.table = [{}], inner.table.val = \"bad\" }\n", nullptr,
       "cannot extend inner.table, at line 1: it is an array written as a value"},
      {"x = [{ a = [], a.b = 1 }]\n", nullptr, "cannot extend a, at line 1: it is an array written as a value"},
      // Neighbours that stay valid: a new element of an array of tables, a
      // dotted key beside the array, arrays of inline tables left alone.
      {"[[t]]\na = []\n[[t]]\n[t.a.b]\n", R"({"t":[{"a":[]},{"a":{"b":{}}}]})", {}},
      {"a = []\nb.c = 1\n", R"({"a":[],"b":{"c":1}})", {}},
      {"a = [{ b = 1 }]\nx = [{ c.d = 1, c.e = [] }]\n", R"({"a":[{"b":1}],"x":[{"c":{"d":1,"e":[]}}]})", {}},
      {"[[a]]\n[a.b]\nc = 1\n", R"({"a":[{"b":{"c":1}}]})", {}},
      // Other values and closed tables are refused by the reader, as before.
      {"a = {}\n[a.b]\n", nullptr, kReaders},
      {"a = 1\n[a.b]\n", nullptr, kReaders},
      {"a = []\n[[a]]\n", nullptr, kReaders},
      {"a = [{}]\n[[a]]\n", nullptr, kReaders},
      // A table may be defined after the tables below it, arrays of tables
      // included.
      {"[x.y.z]\n[x]\nw = 1\n", R"({"x":{"w":1,"y":{"z":{}}}})", {}},
      {"[[x.y]]\nz = 1\n[x]\nw = 2\n", R"({"x":{"w":2,"y":[{"z":1}]}})", {}},
      {"[[x.y]]\n[x]\n[[x.y]]\n", R"({"x":{"y":[{},{}]}})", {}},
      {"[[a.b.c]]\n[a]\n[a.b]\nd = 1\n", R"({"a":{"b":{"c":[{}],"d":1}}})", {}},
      {"[[a]]\n[[a.b.c]]\n[a.b]\nv = 1\n[[a]]\n[[a.b.c]]\n[a.b]\nv = 2\n",
       R"({"a":[{"b":{"c":[{}],"v":1}},{"b":{"c":[{}],"v":2}}]})", {}},
      {"[[x.y]]\n[x]\nk.v = 1\n[x.k.w]\nq = 1\n[[x.k.a]]\n", R"({"x":{"k":{"a":[{}],"v":1,"w":{"q":1}},"y":[{}]}})",
       {}},
      // Keys of the document never meet the key the reader is shown.
      {"[[x.y]]\n[x]\na = 1\n[x.\"\\u00010\"]\nb = 2\n", R"({"x":{"\u00010":{"b":2},"a":1,"y":[{}]}})", {}},
      // ... but only once, and not over what is already there.
      {"[[x.y]]\n[x]\n[x]\n", nullptr, kReaders},
      {"[[x.y]]\n[x.y]\n", nullptr, kReaders},
      {"[[x.y]]\n[x]\ny = 1\n", nullptr, "x.y is defined twice, at line 3"},
      {"[[x.a]]\n[x]\na.b = 1\n", nullptr, "x.a is defined twice, at line 3"},
      {"[[x.y]]\n[x.q.r]\n[x]\nq.s = 1\n", nullptr, "x.q is defined twice, at line 4"},
      {"[[x.y]]\n[x]\nk = {}\n[x.k.z]\n", nullptr, "x.k is defined twice, at line 4"},
      {"[[x.y]]\n[x]\nk.v = 1\n[x.k]\n", nullptr, "x.k is defined twice, at line 4"},
      {"[[x.y]]\n[x]\nk.w.v = 1\n[[x.k.w]]\n", nullptr, "x.k.w is defined twice, at line 4"},
      {"[[x.y]]\n[x]\nk = []\n[x.k.z]\n", nullptr, "cannot extend x.k, at line 4: it is an array written as a value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Both results are built before the checks, so a difference between the two readers fails the
    // same case.
    for (const auto& r : {ParseTomlTextAsJson(c.text, "doc"), ParseTomlTextWithFullReader(c.text, "doc")}) {
      if (c.json != nullptr) {
        ASSERT_TRUE(r.ok()) << r.status().message();
        EXPECT_EQ(base::DumpCompact(r.value()), c.json);
        continue;
      }
      EXPECT_EQ(r.status().code(), "INVALID_TOML");
      // Refusals left to the reader are checked only by prefix, because the reader's wording is
      // not fixed here.
      if (c.message == kReaders) {
        EXPECT_EQ(r.status().message().rfind("doc: [error] toml::", 0), 0u) << r.status().message();
      } else {
        EXPECT_EQ(r.status().message(), "doc: " + std::string(c.message));
      }
    }
  }
  // The rewritten header keeps every value where the document put it.
  auto dated = ParseTomlTextAsJson("[[x.y]]\n[x]\nd = 1979-05-27\n", "doc");
  EXPECT_EQ(dated.status().message(), "unsupported TOML type at root.x.d (type=local_date)");
}

// TomlToJson converts a value built in code with the same number rules. A default-constructed
// toml::value is empty and is refused without the path prefix.
TEST(TomlToJson, ConvertsAValueBuiltInMemory) {
  toml::value v(toml::table{{"a", toml::value(1)}, {"b", toml::value(toml::array{toml::value(2.5)})}});
  auto r = TomlToJson(v, "root");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(base::DumpCompact(*r), R"({"a":1,"b":[2.5]})");

  auto empty = TomlToJson(toml::value(), "root.x");
  EXPECT_EQ(empty.status().code(), "INVALID_TOML");
  EXPECT_EQ(empty.status().message(), "empty TOML value");
}

// The error makers are checked directly. The syntax error's own text follows the source name and
// ": ".
TEST(TomlErrors, MakersFormatTheirMessages) {
  auto s = MakeUnsupportedTomlTypeError("root.a", toml::value_t::local_time);
  EXPECT_EQ(s.code(), "UNSUPPORTED_TOML_TYPE");
  EXPECT_EQ(s.message(), "unsupported TOML type at root.a (type=local_time)");
  toml::syntax_error error("the reader's text", toml::source_location());
  auto invalid = MakeInvalidTomlError("policy params import", error);
  EXPECT_EQ(invalid.code(), "INVALID_TOML");
  EXPECT_EQ(invalid.message(), "policy params import: the reader's text");
}

// Each test gets its own temporary directory, so file names can repeat across tests.
class TomlFileTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

TEST_F(TomlFileTest, LoadsARegularFile) {
  auto file = dir_ / "policy.toml";
  testing::WriteFile(file, "api_version = \"vorn.policy/v1\"\n[capabilities]\nquery = true\n");
  auto r = LoadTomlFileAsJson(file);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->at("capabilities").at("query"), true);
}

TEST_F(TomlFileTest, EmptyFileIsEmptyObject) {
  auto file = dir_ / "empty.toml";
  testing::WriteFile(file, "");
  auto r = LoadTomlFileAsJson(file);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, Json::object());
}

// The path keeps its "sub/.." form in the message; it is not normalised. sub is created so the
// path resolves to bad.toml.
TEST_F(TomlFileTest, SyntaxErrorMessageStartsWithThePathAsGiven) {
  auto file = dir_ / "sub" / ".." / "bad.toml";
  std::filesystem::create_directory(dir_ / "sub");
  testing::WriteFile(dir_ / "bad.toml", "a = 1\nb = 2\nc = = 3\n");
  auto r = LoadTomlFileAsJson(file);
  EXPECT_EQ(r.status().code(), "INVALID_TOML");
  EXPECT_EQ(r.status().message().rfind(file.native() + ": ", 0), 0u) << r.status().message();
}

// A FIFO, a missing path and a directory all give IO_ERROR prefixed with the path. For a missing
// file, the system's error text follows that prefix.
TEST_F(TomlFileTest, RefusesWhatIsNotAReadableRegularFile) {
  auto fifo = dir_ / "fifo.toml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto missing = dir_ / "missing.toml";
  auto directory = dir_ / "dir.toml";
  std::filesystem::create_directory(directory);
  for (const auto& path : {fifo, missing, directory}) {
    // A FIFO with no writer would block an open for reading forever.
    auto r = LoadTomlFileAsJson(path);
    EXPECT_EQ(r.status().code(), "IO_ERROR") << path;
    EXPECT_EQ(r.status().message().rfind(path.native() + ": ", 0), 0u) << r.status().message();
  }
  EXPECT_EQ(LoadTomlFileAsJson(missing).status().message(), missing.native() + ": No such file or directory");
}

// The file is kTomlMaxFileBytes plus 3 bytes ("# ", the payload, the newline), just over the cap.
// It is refused as IO_ERROR before any parsing.
TEST_F(TomlFileTest, RefusesAFileOverTheSizeCap) {
  auto file = dir_ / "big.toml";
  testing::WriteFile(file, "# " + std::string(kTomlMaxFileBytes, 'x') + "\n");
  auto r = LoadTomlFileAsJson(file);
  EXPECT_EQ(r.status().code(), "IO_ERROR");
}

}  // namespace
}  // namespace vorn_policy::resources
