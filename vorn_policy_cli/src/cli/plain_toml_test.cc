/*
 * Two table-driven tests tie the quick reader to the full one, always asking for the top-level
 * string under policy_id. The first feeds documents inside the plain subset. For each it checks
 * that the reader takes the document, that it gives the expected id, and that
 * detail::toml_text_string_member with false gives that same id, so a case only passes when both
 * readers agree with it. The second feeds documents outside the subset, valid or not, and checks
 * only that each is declined.
 */
#include "cli/plain_toml.h"

#include <gtest/gtest.h>

#include "cli/completion_lookups.h"

namespace vorn_cli::completion_runtime {
namespace {

using Id = std::optional<std::string>;

// Documents the quick reader takes: it must give what the full reader
// gives, and that must be the expected id.
TEST(PlainTomlTest, TakenDocumentsGiveWhatTheFullReaderGives) {
  // One case: a name for failure messages, the document, and the expected id, std::nullopt where
  // the key is absent or its value is not a top-level string.
  struct Case {
    const char* name;
    std::string text;
    Id id;
  };
  // Null ids cover the key only inside a table, a number, an array, a header's table and the empty
  // document; the empty string is a taken value, distinct from none.
  const Case cases[] = {
      {"a policy file",
       "api_version = \"vorn.policy/v1\"\npolicy_id = \"demo-motd\"\nname = \"Demo\"\n\n[capabilities]\nquery = "
       "true\nmonitor = false\n\n[scripts]\napply = \"apply.sh\"\n\n[monitor]\ndefault_interval_sec = 600\n",
       "demo-motd"},
      {"a profile file: policy_id only in its arrays of tables",
       "profile_id = 'demo'\n\n[[policies]]\npolicy_id = \"a\"\n\n[[policies]]\npolicy_id = \"b\"\n\n"
       "[params.demo-motd]\nmessage = \"hi\"\n[params.demo-limits]\nmax_sessions = 25\n",
       std::nullopt},
      {"the key quoted", "\"policy_id\" = 'p'\n", "p"},
      {"escapes", R"(policy_id = "a\tb\"c\\d")", "a\tb\"c\\d"},
      {"a literal string keeps backslashes", R"(policy_id = 'C:\dir')", "C:\\dir"},
      {"the empty string", "policy_id = \"\"", ""},
      {"multi-line, first line end trimmed", "policy_id = \"\"\"\nab\\\n   \n  cd\"\"\"\n", "abcd"},
      {"multi-line literal ending in quotes", "policy_id = '''x'''''\n", "x''"},
      {"multi-line ending in one quote", "policy_id = \"\"\"say \"hi\"\"\"\"\n", "say \"hi\""},
      {"non-ASCII text", "policy_id = \"策略-一\" # 注释\n", "策略-一"},
      {"CRLF line ends", "a = 1\r\npolicy_id = \"crlf\"\r\n[t]\r\nb = [1,\r\n 2]\r\n", "crlf"},
      {"comments and blank lines everywhere",
       "# head\n\n  policy_id = \"c\"   # after\n\t\nx = [ # open\n  1, # one\n  -2_000,\n] # close\n", "c"},
      {"nested arrays of mixed values", "policy_id = \"m\"\nx = [[1, 'a'], [true, [\"b\"]], []]\n", "m"},
      {"integers at their bounds", "policy_id = \"i\"\na = +0\nb = -0\nc = 999_999_999_999_999_999\n", "i"},
      {"a header below an array of tables", "policy_id = \"h\"\n[[a]]\nx = 1\n[a.b]\ny = 2\n[[a]]\n[a.b]\n", "h"},
      {"blanks inside headers", "policy_id = \"b\"\n[ a . \"b.c\" ]\n[[ d ]]\n", "b"},
      {"no final line end", "policy_id = \"end\"", "end"},
      {"the id only in a table", "[t]\npolicy_id = \"nested\"\n", std::nullopt},
      {"the id a number", "policy_id = 7\n", std::nullopt},
      {"the id an array of strings", "policy_id = [\"a\"]\n", std::nullopt},
      {"the id a header's table", "[policy_id]\nx = \"a\"\n", std::nullopt},
      {"an empty document", "", std::nullopt},
  };
  for (const Case& c : cases) {
    // Names the case in any failure, so one bad entry among many can be found.
    SCOPED_TRACE(c.name);
    const PlainTomlAnswer answer = read_plain_toml_string(c.text, "policy_id");
    EXPECT_FALSE(answer.declined);
    EXPECT_EQ(answer.value, c.id);
    // The full reader meets the same expectation, so each case proves agreement between the
    // readers, not just the quick reader's own idea of TOML.
    EXPECT_EQ(detail::toml_text_string_member(c.text, "policy_id", false), c.id);
  }
}

// Documents outside the plain subset, valid or not, go to the full reader.
TEST(PlainTomlTest, DeclinesErrorsAndEverythingOutsideThePlainSubset) {
  // No expected value: declining is all these cases assert.
  struct Case {
    const char* name;
    std::string text;
  };
  // Several entries are valid TOML yet must be declined so the full reader decides them. The bound
  // cases sit one step past the reader's limits: seventeen brackets against a depth of 16,
  // seventeen header keys against 16, nineteen digits against 18.
  const Case cases[] = {
      {"an unterminated string", "policy_id = \"x\n"},
      {"a key twice", "policy_id = \"a\"\npolicy_id = \"b\"\n"},
      {"a table twice", "[t]\n[t]\n"},
      {"an array of tables over a table", "[t]\n[[t]]\n"},
      {"a header under a value", "policy_id = \"a\"\n[policy_id.x]\n"},
      {"a key over a sub-table", "[a.b]\n[a]\nb = 1\n"},
      // Valid, but the full reader refuses some of these: it decides them all.
      {"a super-table after its sub-table", "policy_id = \"s\"\n[a.b]\nc = 1\n[a]\nd = 2\n"},
      {"a super-table around an array of tables", "a = \"\"\n[[x.y]]\nz = 0\n[x]\nw = 2\n[[x.y]]\n"},
      {"two values on a line", "a = 1 b = 2\n"},
      {"a dotted key", "a.b = 1\n"},
      {"an inline table", "a = { b = 1 }\n"},
      {"a float", "a = 1.5\n"},
      {"a date", "a = 1979-05-27\n"},
      {"a date and time", "a = 1979-05-27T07:32:00Z\n"},
      {"inf", "a = inf\n"},
      {"a hexadecimal integer", "a = 0x1F\n"},
      {"a leading zero", "a = 01\n"},
      {"a stray underscore", "a = 1__0\n"},
      {"nineteen digits", "a = 1000000000000000000\n"},
      {"a unicode escape", "a = \"\\u00e9\"\n"},
      {"an unknown escape", "a = \"\\q\"\n"},
      {"the empty key", "\"\" = 1\n"},
      {"a lone carriage return", "a = 1\rb = 2\n"},
      {"a control character in a comment", "a = 1 # \x01\n"},
      {"a control character in a string", "a = \"\x7f\"\n"},
      {"a byte order mark", "\xEF\xBB\xBFpolicy_id = \"x\"\n"},
      {"an array without its end", "a = [1, 2\n"},
      {"an array without a comma", "a = [1 2]\n"},
      {"a header without its end", "[t\n"},
      {"an array-of-tables header with a blank between brackets", "[[t] ]\n"},
      {"six quotes ending a multi-line string", "a = \"\"\"x\"\"\"\"\"\"\n"},
      {"arrays nested too deep", "a = " + std::string(17, '[') + std::string(17, ']') + "\n"},
      {"a header path too long", "[a.b.c.d.e.f.g.h.i.j.k.l.m.n.o.p.q]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only declined is checked; a declined answer's value is left unexamined.
    EXPECT_TRUE(read_plain_toml_string(c.text, "policy_id").declined);
  }
}

}  // namespace
}  // namespace vorn_cli::completion_runtime
