#include "resources/toml_plain_reader.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "resources/toml_json.h"

namespace vorn_policy::resources {
namespace {

// Whether the quick reader took the document, and whether the whole bridge
// then gives exactly what the full reader alone gives.
struct Outcome {
  bool taken;
  bool same;
  std::string detail;
};

Outcome Compare(const std::string& text) {
  auto plain = ReadPlainToml(text);
  auto quick = ParseTomlTextAsJson(text, "doc");
  auto full = ParseTomlTextWithFullReader(text, "doc");
  Outcome out{plain.has_value(), quick.ok() == full.ok(), ""};
  if (quick.ok() && full.ok()) {
    out.same = base::DumpCompact(*quick) == base::DumpCompact(*full) &&
               base::JsonEquals(*quick, *full);
    out.detail = base::DumpCompact(*quick) + " vs " + base::DumpCompact(*full);
  } else {
    out.same = out.same && quick.status().code() == full.status().code() && quick.status().message() == full.status().message();
    out.detail = quick.status().message() + " vs " + full.status().message();
  }
  return out;
}

struct Case {
  std::string text;
  bool taken;  // whether the quick reader is expected to take it
};

template <std::size_t N>
void ExpectAgreement(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    Outcome out = Compare(c.text);
    EXPECT_TRUE(out.same) << c.text << "\n" << out.detail;
    EXPECT_EQ(out.taken, c.taken) << c.text;
  }
}

TEST(TomlPlainReader, TakesPlainDocumentsAndAgreesWithTheFullReader) {
  const Case cases[] = {
      // The shapes of policy, schema, profile and target files.
      {R"(api_version = "vorn.policy/v1"
policy_id = "p"

[capabilities]
query = true
[scripts]
apply = "apply.sh"
[monitor]
default_interval_sec = 300
)",
       true},
      {R"(type = "object"
required = ["level"]
[properties.level]
type = "integer"
minimum = 0
[properties.hosts]
type = "array"
[properties.hosts.items]
pattern = "^[a-z.]+$"
)",
       true},
      {"[[policies]]\npolicy_id = \"a\"\n[[policies]]\npolicy_id = \"b\"\n[params.a]\nlevel = 5\n", true},
      {"[[a]]\nb = 1\n[a.c]\nd = 1\n[[a]]\nb = 2\n[[a.e]]\nf = 1\n", true},
      {"[ a . b ]\nc = 1\n[[ d ]]\n", true},
      // A table defined after the tables below it, arrays of tables included.
      {"[a.b]\n[a]\nc = 1\n", true},
      {"[[a.b]]\nd = 1\n[a]\nc = 1\n[[a.b]]\n", true},
      {"[[a.b.c]]\n[a]\n[a.b]\nd = 1\n", true},
      // Keys: bare, numeric, quoted, dotted; members come out in byte order.
      {"zeta = 1\nalpha = 2\nMid = 3\n1234 = 4\n-_ = 5\n", true},
      {"'a.b' = 1\n\"c\\td\" = 2\n\"\xc3\xa9\" = 3\n", true},
      {"a.b = 1\na.c = 2\nt = { b.c = 1, b.d = 2 }\n", true},
      // Strings.
      {R"(a = "\b\t\n\f\r\"\\ \u00e9 \U0001F600 \u0000")" "\nb = 'x\ty'\n", true},
      {"a = \"\"\"\nx\"\"\"\"\nb = \"\"\"y\"\"\"\"\"\nc = '''z'''''\nd = '''\n\\n'''\n", true},
      {"a = \"\"\"\\\n   x\\   \n  y\"\"\"\ne = \"\"\"a\tb\"\"\"\n", true},
      // Numbers, at the edges of their range too.
      {"a = 9223372036854775807\nb = -9223372036854775808\nc = +0\nd = -0\ne = 1_000\n", true},
      {"a = 0xDEAD_beef\nb = 0o7_7\nc = 0b1_0\nd = 0x7fffffffffffffff\n", true},
      {"a = 0.1\nb = -0.0\nc = 1e06\nd = 1_0.0_1e1_0\ne = 1.7976931348623157e308\n"
       "f = 2.2250738585072014e-308\ng = 5E-3\n",
       true},
      // Arrays and inline tables, with comments and line ends between values.
      {"a = [1, 'x', [2], {b = 1}, {}]\nb = [\n 1, # one\n 2,\n]\nc = []\n", true},
      // Layout: CRLF, no final line end, comments, no blanks around '='.
      {"a = 1\r\nb = 2 # c\r\n", true},
      {"a=1\n# only a comment\n\n[t]", true},
      {"", true},
  };
  ExpectAgreement(cases);
}

TEST(TomlPlainReader, LeavesEveryCornerToTheFullReader) {
  const Case cases[] = {
      // Values the bridge refuses or turns into errors of its own.
      {"a = 1979-05-27\n", false},
      {"a = 07:32:00\n", false},
      {"a = 1979-05-27 07:32:00\n", false},
      {"a = inf\nb = -nan\n", false},
      {"a = 9223372036854775808\n", false},
      {"a = -9223372036854775809\n", false},
      {"a = 0xffffffffffffffff\n", false},
      {"a = 1e400\n", false},
      // Underflow: whatever the full reader makes of it stands.
      {"a = 1e-310\n", false},
      {"a = 1e-400\n", false},
      // Syntax errors of every kind.
      {"a = 1\nb = \n", false},
      {"t = { a = 1, }\n", false},
      {"t = {\n a = 1 }\n", false},
      {"a = 1\na = 2\n", false},
      {"= 1\n", false},
      {R"(a = "\e")", false},
      {R"(a = "\ud800")", false},
      {"a = 01\nb = 1__0\nc = _1\n", false},
      {"a = +0x1\n", false},
      {"a = 1.\n", false},
      {"a = .5\n", false},
      {"a = 1 2\n", false},
      {"a = truex\n", false},
      {"[[a] ]\n", false},
      {"a = 1 # \x01\n", false},
      {"a = 1\rb = 2\n", false},
      {"a = \"\"\"x\"\"\"\"\"\"\n", false},
      // Redefinitions and extensions the quick reader does not judge.
      {"[[a.b]]\n[a]\n[a]\n", false},
      {"[[a.b]]\n[a]\nb = 1\n", false},
      {"[a]\nb.c = 1\n[a.b.d]\ne = 1\n", false},
      {"a = []\n[[a]]\n", false},
      {"a = {}\n[a.b]\n", false},
      {"[a]\n[a]\n", false},
      {"\"\" = 1\n", false},
      // Carriage returns inside multi-line strings, a byte-order mark.
      {"a = \"\"\"\r\nx\r\n\"\"\"\n", false},
      {"\xef\xbb\xbf" "a = 1\n", false},
  };
  ExpectAgreement(cases);
}

}  // namespace
}  // namespace vorn_policy::resources
