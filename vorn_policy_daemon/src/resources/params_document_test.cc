/*
 * Checks the params exchange document, both as exact text and as a round trip. Each export is
 * assembled as the daemon does it: a header, then AppendTable for each policy, which parses stored
 * canonical text before writing its table. The cases cover value formatting, failures that must
 * leave earlier text untouched, comment sanitizing, description lookup and reader errors.
 * AwkwardParams gathers boundary values and is sent through the full reader, the quick reader and
 * the import resolver, which must all give back the same JSON.
 */
#include "resources/params_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "resources/canonical_json.h"
#include "resources/params_plan.h"
#include "resources/toml_json.h"
#include "resources/toml_plain_reader.h"
#include "test_support.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

Json Parse(std::string_view text) { return testing::ParseJsonOrFail(text); }

// The table of a policy whose stored canonical text is `stored`.
base::Status AppendTable(std::string& tables, std::string_view policy_id, std::string_view stored,
                         const Json* schema) {
  // The policy id also serves as the label, so a parse failure names the policy, as in "...for
  // policy: p".
  base::Result<Json> desired = ParseStoredDesiredParams(stored, policy_id);
  if (!desired.ok()) return desired.status();
  return AppendPolicyParamsTable(tables, policy_id, *desired, schema);
}

// Of the four descriptions, only the two non-empty strings produce comment lines. The empty one
// and the number 7 produce none, and the two-line one becomes two comment lines.
TEST(ParamsDocument, SessionExportText) {
  const Json schema = Parse(R"({"type":"object","additionalProperties":false,"properties":{)"
                            R"("allow_users":{"type":"array","description":""},)"
                            R"("max_auth_tries":{"type":"integer",)"
                            R"("description":"Attempts before the connection drops"},)"
                            R"("port":{"type":"integer","description":"Listen port\nchange with care"},)"
                            R"("banner":{"type":"string","description":7}}})");
  std::string text;
  ASSERT_TRUE(AppendSessionExportHeader(text, "s-1", "APPLIED", R"(["web"])", R"(["base","extra"])",
                                        {"ssh-hardening", "sysctl"})
                  .ok());
  std::string tables;
  ASSERT_TRUE(AppendTable(tables, "ssh-hardening",
                                      R"({"allow_users":["alice","bob"],"banner":"hi","max_auth_tries":3,"port":22})",
                                      &schema)
                  .ok());
  // An empty object gives only its table header. The empty line before it comes from its being the
  // second table.
  ASSERT_TRUE(AppendTable(tables, "sysctl", "{}", nullptr).ok());
  text += tables;

  // The parameters follow the sorted key order of the stored canonical text, and each description
  // comes right above its own key.
  EXPECT_EQ(text,
            "# vorn-policy-core session parameter export\n"
            "# session_id = \"s-1\"\n"
            "# current_status = \"APPLIED\"\n"
            "# target_ids = [\"web\"]\n"
            "# profile_ids = [\"base\", \"extra\"]\n"
            "# policy_ids = [\"ssh-hardening\", \"sysctl\"]\n"
            "# Edit policy parameters below, then import this file.\n"
            "# If the session has advanced, import will first plan rollback/replay and ask for confirmation.\n"
            "\n"
            "[ssh-hardening]\n"
            "allow_users = [\"alice\", \"bob\"]\n"
            "banner = \"hi\"\n"
            "# Attempts before the connection drops\n"
            "max_auth_tries = 3\n"
            "# Listen port\n"
            "# change with care\n"
            "port = 22\n"
            "\n"
            "[sysctl]\n");
}

// The policy header has an empty line on each side of its edit hint and no rollback line, and the
// nested object becomes an inline table.
TEST(ParamsDocument, PolicyExportText) {
  std::string text;
  AppendPolicyExportHeader(text, "sysctl");
  std::string tables;
  ASSERT_TRUE(AppendTable(tables, "sysctl", R"({"values":{"a":1}})", nullptr).ok());
  text += tables;
  EXPECT_EQ(text,
            "# vorn-policy-core policy parameter export\n"
            "# policy_id = \"sysctl\"\n"
            "\n"
            "# Edit policy parameters below, then import this file.\n"
            "\n"
            "[sysctl]\n"
            "values = { a = 1 }\n");
}

TEST(ParamsDocument, ValueTexts) {
  struct Case {
    const char* name;
    Json value;
    std::string text;
  };
  // 100000.25 checks that all digits are kept rather than rounded to six. -0.0 keeps its sign and
  // gains ".0". The string literals are split after \x escapes because a hex escape would
  // otherwise take in the digits and letters after it. U+00A0 is kept raw, since only U+0080 to
  // U+009F are escaped.
  const Case cases[] = {
      {"true", Json(true), "true"},
      {"negative", Json(std::int64_t{-42}), "-42"},
      {"int64 min", Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {"unsigned in range", Json(std::uint64_t{9223372036854775807u}), "9223372036854775807"},
      {"half", Json(0.5), "0.5"},
      {"tenth", Json(0.1), "0.1"},
      {"all digits kept", Json(3.14159265), "3.14159265"},
      {"fraction beyond six digits", Json(100000.25), "100000.25"},
      {"integral float", Json(1.0), "1.0"},
      {"integral float in exponent form", Json(2.5e7), "2.5e+07"},
      {"integral float in fixed notation", Json(123456.0), "123456.0"},
      {"exponent", Json(1e300), "1e+300"},
      {"small exponent", Json(1e-7), "1e-07"},
      {"negative zero", Json(-0.0), "-0.0"},
      {"string escapes", Json("q\"b\\n\nt\tc\x01 d\x7f"), R"("q\"b\\n\nt\tc\u0001 d\u007F")"},
      {"non-ASCII kept", Json("caf\xc3\xa9"), "\"caf\xc3\xa9\""},
      {"C1 controls escaped, the next character kept", Json("\xc2\x80" "a\xc2\x9b" "2J\xc2\x9f\xc2\xa0"),
       "\"\\u0080a\\u009B2J\\u009F\xc2\xa0\""},
      {"invalid UTF-8 replaced", Json(std::string("a\xff")), "\"a\xef\xbf\xbd\""},
      {"empty array", Json::array(), "[]"},
      {"short scalar array", Parse(R"([1,"a",2.5,true])"), R"([1, "a", 2.5, true])"},
      {"empty table", Json::object(), "{}"},
      {"inline table with quoted keys", Parse(R"({"a.b":1,"":[1,{"c d":"x"}]})"),
       R"({ "a.b" = 1, "" = [1, { "c d" = "x" }] })"},
      {"sixty wide stays on one line", Parse(R"(["aaaaaaaaaaaaaaaa","aaaa","aaaa","aaaa","aaaa","aaaa"])"),
       R"(["aaaaaaaaaaaaaaaa", "aaaa", "aaaa", "aaaa", "aaaa", "aaaa"])"},
      {"sixty-one wide spans lines", Parse(R"(["aaaaaaaaaaaaaaaaa","aaaa","aaaa","aaaa","aaaa","aaaa"])"),
       "[\n    \"aaaaaaaaaaaaaaaaa\",\n    \"aaaa\",\n    \"aaaa\",\n    \"aaaa\",\n    \"aaaa\",\n"
       "    \"aaaa\",\n]"},
      {"containers span lines", Parse(R"([[1],{"a":[2,3]}])"), "[\n    [1],\n    { a = [2, 3] },\n]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> text = FormatTomlValue(c.value);
    ASSERT_TRUE(text.ok()) << text.status().message();
    EXPECT_EQ(*text, c.text);
  }
}

// Each case is also run through AppendTomlHeaderLine, which must fail the same way without
// touching its output.
TEST(ParamsDocument, ValuesTomlCannotCarry) {
  constexpr const char* kUnrepresentable = "desired params contain a value that TOML exchange cannot represent";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Json value;
    const char* message;
  };
  const Case cases[] = {
      {"null", Json(nullptr), kUnrepresentable},
      {"above int64", Json(std::uint64_t{9223372036854775808u}), kUnrepresentable},
      {"NaN", Json(nan), "NaN/Inf is not allowed"},
      {"infinity deep inside", Json::array({Json::object({{"a", Json::array({1, -inf})}})}), "NaN/Inf is not allowed"},
      // The first fault in document order decides, however deep it lies.
      {"null before NaN", Json::array({Json::array({nullptr}), nan}), kUnrepresentable},
      {"NaN before null", Json::object({{"a", nan}, {"b", nullptr}}), "NaN/Inf is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> text = FormatTomlValue(c.value);
    EXPECT_EQ(text.status().code(), "UNSUPPORTED_PARAM_TYPE");
    EXPECT_EQ(text.status().message(), c.message);
    // Pre-filled so that any partial write would show.
    std::string header = "kept";
    base::Status s = AppendTomlHeaderLine(header, "k", c.value);
    EXPECT_EQ(s.code(), "UNSUPPORTED_PARAM_TYPE");
    EXPECT_EQ(header, "kept");
  }
}

TEST(ParamsDocument, WriterFailuresLeaveTheTextAlone) {
  struct Case {
    const char* name;
    const char* stored;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {"not JSON", "{", "INVALID_STORED_PARAMS", "invalid stored desired params for policy: p"},
      {"not an object", "[1]", "INVALID_STORED_PARAMS", "stored desired params must be object: p"},
      {"null member", R"({"a":1,"b":null})", "UNSUPPORTED_PARAM_TYPE",
       "desired params contain a value that TOML exchange cannot represent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands for a table already written. It must survive every failure unchanged.
    std::string tables = "[q]\n";
    base::Status s = AppendTable(tables, "p", c.stored, nullptr);
    EXPECT_EQ(s.code(), c.code);
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(tables, "[q]\n");
  }

  const struct {
    const char* targets;
    const char* profiles;
    const char* code;
    const char* message;
  } headers[] = {
      {"web", "[]", "INVALID_STORED_PARAMS", "invalid stored desired params for policy: target_ids"},
      {"[]", "", "INVALID_STORED_PARAMS", "invalid stored desired params for policy: profile_ids"},
      {"[null]", "[]", "UNSUPPORTED_PARAM_TYPE", "desired params contain a value that TOML exchange cannot represent"},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.message);
    std::string out;
    base::Status s = AppendSessionExportHeader(out, "s", "CREATED", h.targets, h.profiles, {});
    EXPECT_EQ(s.code(), h.code);
    EXPECT_EQ(s.message(), h.message);
    // Each failing header leaves `out` empty.
    EXPECT_EQ(out, "");
  }
}

TEST(ParamsDocument, CommentLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string lines;
  };
  // An explicit length keeps the NUL byte in the string. CR LF gives one line break, a lone CR
  // another. NEL (U+0085) and CSI (U+009B) become single blanks, and a lone lead byte such as
  // "\xc3" is replaced.
  const Case cases[] = {
      {"plain", "Port to listen on", "# Port to listen on\n"},
      {"line ends of every kind", "a\nb\r\nc\rd", "# a\n# b\n# c\n# d\n"},
      {"blank line kept", "a\n\nb", "# a\n# \n# b\n"},
      {"trailing break", "a\n", "# a\n# \n"},
      {"controls blanked", std::string("a\tb\x01" "c\x7f" "d\0e", 9), "# a b c d e\n"},
      {"C1 controls blanked", "a\xc2\x9b" "2J b\xc2\x85" "c\xc2\xa0" "d", "# a 2J b c\xc2\xa0" "d\n"},
      {"invalid UTF-8 replaced", "bad \xc3 \xff ok \xe4\xb8\xad", "# bad \xef\xbf\xbd \xef\xbf\xbd ok \xe4\xb8\xad\n"},
      {"table header stays a comment", "x\n[evil]\ny = 1", "# x\n# [evil]\n# y = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    AppendTomlComment(out, c.text);
    EXPECT_EQ(out, c.lines);
  }
}

// "anything" in place of an index still reaches "size", because a node without properties steps
// into items whatever the segment is. "flat" has no items, and "plain" has neither properties nor
// items, so deeper paths find nothing.
TEST(ParamsDocument, LookupParamDescription) {
  const Json schema = Parse(R"({"description":"root","properties":{)"
                            R"("limits":{"type":"array",)"
                            R"("items":{"properties":{"size":{"description":"size of one"}}}},)"
                            R"("flat":{"type":"array"},)"
                            R"("odd":{"description":["not","text"]},)"
                            R"("plain":{"description":"plain one"}}})");
  struct Case {
    std::vector<std::string> path;
    const char* description;
  };
  const Case cases[] = {
      {{}, "root"},
      {{"plain"}, "plain one"},
      {{"limits", "0", "size"}, "size of one"},
      {{"limits", "anything", "size"}, "size of one"},
      {{"flat", "0", "size"}, ""},
      {{"odd"}, ""},
      {{"missing"}, ""},
      {{"plain", "deeper"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::DumpCompact(Json(c.path)));
    EXPECT_EQ(LookupParamDescription(schema, c.path), c.description);
  }
  // A root that is not an object gives nothing for a non-empty path.
  EXPECT_EQ(LookupParamDescription(Json("not a schema"), {"a"}), "");
}

TEST(ParamsDocument, ReaderFailures) {
  struct Case {
    const char* name;
    std::string text;
    const char* code;
    const char* message;  // a prefix for syntax errors
  };
  // For syntax errors only the prefix is compared (rfind at 0), since the rest of the message
  // comes from the reader. The NUL case uses an explicit length so the byte stays in the text.
  const Case cases[] = {
      {"empty", "", "INVALID_PARAMS", "params TOML must contain at least one policy table"},
      {"header only", "# vorn-policy-core policy parameter export\n# policy_id = \"p\"\n", "INVALID_PARAMS",
       "params TOML must contain at least one policy table"},
      {"key before the first table", "level = 1\n[p]\na = 1\n", "INVALID_FIELD_TYPE",
       "top-level TOML key must be a policy table: level"},
      {"array of tables", "[[p]]\na = 1\n", "INVALID_FIELD_TYPE", "top-level TOML key must be a policy table: p"},
      {"syntax error", "[p]\na = \n", "INVALID_TOML", "policy params import: "},
      {"integer out of range", "[p]\na = 9223372036854775808\n", "INVALID_TOML", "policy params import: "},
      {"date", "[p]\nwhen = 2024-01-01\n", "UNSUPPORTED_TOML_TYPE", "unsupported TOML type at root.p.when"},
      {"nan", "[p]\na = nan\n", "INVALID_NUMBER", "NaN/Inf is not allowed"},
      {"not UTF-8", "[p]\na = \"\xff\"\n", "INVALID_TOML", "policy params import: invalid UTF-8"},
      {"NUL between tables", std::string("[p]\na = 1\n\0[q]\nb = 2\n", 19), "INVALID_TOML", "policy params import: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ParamsTables> tables = ParseParamsToml(c.text, "policy params import");
    EXPECT_FALSE(tables.ok());
    EXPECT_EQ(tables.status().code(), c.code);
    EXPECT_EQ(tables.status().message().rfind(c.message, 0), 0u) << tables.status().message();
  }
}

// The dotted header [a.b] builds table "a" holding "b", and an empty [c] still counts as a table.
TEST(ParamsDocument, ReaderTakesDottedHeadersAsNestedTables) {
  base::Result<ParamsTables> tables = ParseParamsToml("[a.b]\nx = 1\n[c]\n", "session params import");
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  ASSERT_EQ(tables->size(), 2u);
  EXPECT_EQ(base::DumpCompact(tables->at("a")), R"({"b":{"x":1}})");
  EXPECT_EQ(base::DumpCompact(tables->at("c")), "{}");
}

// Every kind of value an export may hold, in one policy's table.
Json AwkwardParams() {
  Json params = Json::object();
  params["int_zero"] = 0;
  params["int_min"] = std::numeric_limits<std::int64_t>::min();
  params["int_max"] = std::numeric_limits<std::int64_t>::max();
  params["tenth"] = 0.1;
  params["huge"] = 1e300;
  params["tiny"] = -1e-300;
  params["subnormal"] = 5e-324;
  params["largest"] = std::numeric_limits<double>::max();
  params["pi"] = 3.141592653589793;
  params["integral_float"] = 1.0;
  params["wide_integral_float"] = 1.2345678901234568e+20;
  params["quotes"] = "say \"hi\" and 'bye' \\ \"\"\" '''";
  params["lines"] = "one\ntwo\r\nthree\r";
  // The explicit length keeps the leading NUL.
  params["controls"] = std::string("\x00\x01\x08\x1b\x1f\x7f\t", 7);
  params["c1_controls"] = "\xc2\x80\xc2\x85\xc2\x9b" "31m\xc2\x9f\xc2\xa0";
  params["unicode"] = "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80";
  params["empty_string"] = "";
  params["comment_like"] = "# not a comment\n[not_a_table]";
  params["a.b"] = "dotted key";
  params["with space"] = 1;
  params[""] = "empty key";
  params["caf\xc3\xa9"] = "non-ASCII key";
  params["q\"uote\nkey"] = true;
  params["empty_array"] = Json::array();
  params["empty_object"] = Json::object();
  params["nested"] = Parse(R"({"z":{"y":[1,[2,[3,{"x":"deep"}]]]},"list":[{"a":1},{"b":[true,false]}],"e":{}})");
  params["mixed"] = Parse(R"([1,"two",3.5,true,[],{},[[]]])");
  Json long_array = Json::array();
  for (int i = 0; i < 500; ++i) long_array.push_back("element-" + std::to_string(i));
  params["long_array"] = long_array;
  params["long_string"] = std::string(5000, 'x');
  return params;
}

TEST(ParamsDocument, ExportReadsBackAsTheSameValues) {
  const Json params = AwkwardParams();
  // The descriptions carry a table header, a key line, triple quotes, DEL, NUL and U+2028. The
  // session id and a target id carry "\n[...]", and 200 long policy ids make one very long header
  // line, all of which must stay inside comments.
  const Json schema = Parse(R"({"properties":{"tenth":{"description":"line one\n[evil]\nx = 1\r\n\u007f\u0000end"},)"
                            R"("huge":{"description":"\"\"\"\n'''"},"unicode":{"description":"\u2028 sep"}}})");
  std::vector<std::string> policy_ids;
  for (int i = 0; i < 200; ++i) policy_ids.push_back("policy-" + std::to_string(i) + std::string(100, 'p'));

  std::string text;
  ASSERT_TRUE(AppendSessionExportHeader(text, "s\n[x]", "CREATED", R"(["web\n[t]"])", R"(["base"])", policy_ids).ok());
  std::string tables;
  ASSERT_TRUE(AppendTable(tables, "first", base::DumpCompact(params), &schema).ok());
  ASSERT_TRUE(AppendTable(tables, "second", R"({"only":1})", &schema).ok());
  ASSERT_TRUE(AppendTable(tables, "empty", "{}", &schema).ok());
  text += tables;

  base::Result<ParamsTables> read = ParseParamsToml(text, "session params import");
  ASSERT_TRUE(read.ok()) << read.status().message() << "\n" << text;
  ASSERT_EQ(read->size(), 3u);
  const Json& first = read->at("first");
  for (const auto& [key, value] : params.items()) {
    SCOPED_TRACE(key);
    const Json* back = base::FindMember(first, key);
    ASSERT_NE(back, nullptr);
    EXPECT_TRUE(base::JsonEquals(*back, value)) << back->dump() << " vs " << value.dump();
  }
  // Matching sizes show that no extra member was produced, such as a description line read as a
  // key.
  EXPECT_EQ(first.size(), params.size());
  EXPECT_EQ(base::DumpCompact(read->at("second")), R"({"only":1})");
  EXPECT_EQ(base::DumpCompact(read->at("empty")), "{}");
  // The canonical text, and so the signature, comes back unchanged.
  EXPECT_EQ(*ToCanonicalJson(first), *ToCanonicalJson(params));

  // The quick reader may decline a text; the full one must read it the same.
  TomlJsonResult full = ParseTomlTextWithFullReader(text, "full");
  ASSERT_TRUE(full.ok()) << full.status().message();
  EXPECT_TRUE(base::JsonEquals(full->at("first"), params));
}

TEST(ParamsDocument, UneditedExportImportsAsUnchanged) {
  // What is stored is the canonical text: the export reads that, and the
  // import resolves the table over the schema and compares canonical texts.
  const Json params = AwkwardParams();
  const std::string stored = *ToCanonicalJson(params);
  Policy policy;
  policy.policy_id = "first";
  policy.params_schema = Parse(R"({"type":"object","additionalProperties":false,"properties":{}})");
  for (const auto& [key, value] : params.items()) {
    // The schema types each parameter by its JSON kind, so that resolution validates every awkward
    // value as it stands. Each description tries to leave its comment with "\n[x]\ny = 1".
    const char* type = value.is_object()           ? "object"
                       : value.is_array()          ? "array"
                       : value.is_string()         ? "string"
                       : value.is_boolean()        ? "boolean"
                       : value.is_number_integer() ? "integer"
                                                   : "number";
    policy.params_schema["properties"][key] =
        Json::object({{"type", type}, {"description", "about " + key + "\n[x]\ny = 1"}});
  }

  std::string tables;
  ASSERT_TRUE(AppendTable(tables, "first", stored, &policy.params_schema).ok());
  base::Result<ParamsTables> read = ParseParamsToml(tables, "policy params import");
  ASSERT_TRUE(read.ok()) << read.status().message();
  base::Result<PolicyImportEntry> entry =
      ResolvePolicyImportEntry(policy, read->at("first"), Sha256Hex(stored), stored);
  ASSERT_TRUE(entry.ok()) << entry.status().message();
  EXPECT_TRUE(entry->unchanged);
  EXPECT_EQ(entry->desired_canonical_json, stored);
  EXPECT_TRUE(entry->parameter_changes.empty());
}

TEST(ParamsDocument, QuickReaderTakesExportedDocuments) {
  // The full reader takes long in proportion to values times line length;
  // an exported document must not depend on it.
  Json params = Json::object();
  const Json awkward = AwkwardParams();
  params["x"] = awkward.at("nested");
  params["y"] = awkward.at("long_array");
  params["z"] = 0.1;
  params["w"] = "text\n";
  std::string text;
  AppendPolicyExportHeader(text, "p");
  // The table is appended to the header text itself, so `tables` is not empty and an empty line
  // goes before [p].
  ASSERT_TRUE(AppendTable(text, "p", base::DumpCompact(params), nullptr).ok());
  // A value means the quick reader accepted the text: header comments, a multi-line array and
  // nested inline tables.
  std::optional<Json> quick = ReadPlainToml(text);
  ASSERT_TRUE(quick.has_value()) << text;
  EXPECT_TRUE(base::JsonEquals(quick->at("p"), params));
}

}  // namespace
}  // namespace vorn_policy::resources
