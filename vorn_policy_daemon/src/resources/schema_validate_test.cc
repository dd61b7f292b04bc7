/*
 * Drives ValidateAgainstSchema through tables of schema node and parameter value, most wrapped as
 * the single property "p" of a closed root, so failures read "root.p: ...". Each expected message
 * pins down the order in which checks run, the path format for members and array elements, and
 * that the walk stops at the first failure. Separate tests cover the pattern guards that keep the
 * regex compiler and matcher within the stack, a non-object root, and the exported helpers called
 * directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/schema.h"
#include "test_support.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using vorn_policy::testing::Repeated;

Json Parse(const std::string& text) { return testing::ParseJsonOrFail(text); }

// A root that declares one property `p` with the node `property`.
Json RootWith(const std::string& property) {
  // The property text is spliced in unparsed, so the root is always closed and declares only "p".
  return Parse(R"({"type":"object","additionalProperties":false,"properties":{"p":)" + property + "}}");
}

// One table row; RunCases compares the message only when error is non-empty and otherwise expects
// success.
struct Case {
  std::string property;  // the node of `p`
  std::string value;     // the whole parameter object
  std::string error;     // empty when the value conforms
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto s = ValidateAgainstSchema(RootWith(c.property), Parse(c.value));
    // An empty error means the value must conform; the code is then not checked.
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << c.property << " / " << c.value << " -> " << s.message();
    } else {
      // Every failure reached through an object root carries this code; only a non-object root
      // differs.
      EXPECT_EQ(s.code(), "SCHEMA_VALIDATE_FAILED") << c.property << " / " << c.value;
      EXPECT_EQ(s.message(), c.error) << c.property << " / " << c.value;
    }
  }
}

// Uses its own root so required and a second property can be tested together.
TEST(ValidateAgainstSchema, ObjectRules) {
  Json schema = Parse(
      R"({"type":"object","additionalProperties":false,"required":["name"],)"
      R"("properties":{"name":{"type":"string"},"port":{"type":"integer"}}})");
  struct ObjectCase {
    const char* value;
    const char* error;
  } cases[] = {
      {R"({"name":"x"})", ""},
      {R"({"name":"x","port":1})", ""},
      {R"({})", "root: missing required field: name"},
      {R"({"name":"x","extra":1,"zz":2})", "root: unknown property: extra"},
      {R"({"zz":2,"name":"x","extra":1})", "root: unknown property: zz"},
      {R"({"name":5})", "root.name: expected string"},
      {R"([])", "root: expected object"},
  };
  // The two unknown-member rows show that the first extra key in the value's text order is the one
  // reported: extra in one, zz in the other.
  for (const auto& c : cases) {
    auto s = ValidateAgainstSchema(schema, Parse(c.value));
    EXPECT_EQ(s.message(), c.error) << c.value;
    // An OK status is expected to report an empty code, so one comparison covers both outcomes.
    EXPECT_EQ(s.code(), *c.error ? "SCHEMA_VALIDATE_FAILED" : "") << c.value;
  }
}

// Nested nodes are free of the root's rules: without properties they declare none, and
// additionalProperties applies only when false. Keys join the path with a plain dot, so key "a.b"
// reads as "root.p.a.b".
TEST(ValidateAgainstSchema, NestedObjectRules) {
  RunCases({
      // A declared property absent from the value is not checked.
      {R"({"type":"object","properties":{"q":{"type":"integer"}}})", R"({})", ""},
      {R"({"type":"object","properties":{"q":{"type":"integer"}}})", R"({"p":{"q":"x"}})", "root.p.q: expected integer"},
      // additionalProperties absent counts as true.
      {R"({"type":"object","properties":{}})", R"({"p":{"any":1}})", ""},
      // Without `properties` a nested node declares none.
      {R"({"type":"object"})", R"({"p":{"any":1}})", ""},
      {R"({"type":"object","additionalProperties":false})", R"({"p":{"any":1}})", "root.p: unknown property: any"},
      {R"({"type":"object","additionalProperties":false})", R"({"p":{}})", ""},
      {R"({"type":"object","properties":{"q":{}}})", R"({"p":{"q":1}})", "root.p.q: schema missing type"},
      {R"({"type":"object","properties":{"q":5}})", R"({"p":{"q":1}})",
       "root.p: invalid property schema (not object): q"},
      {R"({"type":"object","properties":{"a.b":{"type":"boolean"}}})", R"({"p":{"a.b":1}})", "root.p.a.b: expected boolean"},
  });
}

// Integer typing is strict: 8080.0, 3.0 and an unsigned value above int64 are refused, and number
// refuses that unsigned value too. multipleOf is not enforced, so 5 passes multipleOf 7.
TEST(ValidateAgainstSchema, NumberRules) {
  RunCases({
      {R"({"type":"integer","maximum":1024})", R"({"p":8080})", "root.p: number > maximum"},
      {R"({"type":"integer","maximum":1024})", R"({"p":8080.0})", "root.p: expected integer"},
      {R"({"type":"integer"})", R"({"p":3.0})", "root.p: expected integer"},
      {R"({"type":"integer"})", R"({"p":18446744073709551615})", "root.p: expected integer"},
      {R"({"type":"integer","minimum":-5})", R"({"p":-6})", "root.p: number < minimum"},
      {R"({"type":"integer","minimum":-5})", R"({"p":-5})", ""},
      {R"({"type":"number"})", R"({"p":3})", ""},
      {R"({"type":"number"})", R"({"p":3.5})", ""},
      {R"({"type":"number"})", R"({"p":"3"})", "root.p: expected number"},
      {R"({"type":"number"})", R"({"p":18446744073709551615})", "root.p: expected number"},
      {R"({"type":"number","exclusiveMinimum":0})", R"({"p":0})", "root.p: number <= exclusiveMinimum"},
      {R"({"type":"number","exclusiveMinimum":0})", R"({"p":0.5})", ""},
      {R"({"type":"number","exclusiveMaximum":1.5})", R"({"p":1.5})", "root.p: number >= exclusiveMaximum"},
      {R"({"type":"number","maximum":1.5})", R"({"p":1.5})", ""},
      // Bounds are tried in table order.
      {R"({"type":"number","maximum":0,"minimum":10})", R"({"p":5})", "root.p: number < minimum"},
      {R"({"type":"number","multipleOf":7})", R"({"p":5})", ""},
  });
}

// maxLength counts bytes, so "é", two bytes in UTF-8, fails 1 and passes 2. Patterns match
// anywhere unless anchored, and a back-reference or an unbalanced pattern is an invalid-pattern
// failure.
TEST(ValidateAgainstSchema, StringRules) {
  RunCases({
      {R"({"type":"string"})", R"({"p":1})", "root.p: expected string"},
      {R"({"type":"string","maxLength":1})", R"({"p":"é"})", "root.p: string too long"},
      {R"({"type":"string","maxLength":2})", R"({"p":"é"})", ""},
      {R"({"type":"string","minLength":3})", R"({"p":"ab"})", "root.p: string too short"},
      // Negative bounds are compared as signed numbers.
      {R"({"type":"string","minLength":-1})", R"({"p":""})", ""},
      {R"({"type":"string","maxLength":-1})", R"({"p":""})", "root.p: string too long"},
      {R"({"type":"string","pattern":"^[a-z]+$"})", R"({"p":"abc1"})", "root.p: string does not match pattern"},
      {R"({"type":"string","pattern":"^[a-z]+$"})", R"({"p":"abc"})", ""},
      {R"({"type":"string","pattern":"[0-9]"})", R"({"p":"abc1"})", ""},
      {R"({"type":"string","pattern":"^A"})", R"({"p":"a"})", "root.p: string does not match pattern"},
      {R"({"type":"string","pattern":"[a-"})", R"({"p":"a"})", "root.p: invalid regex pattern in schema"},
      {R"({"type":"string","pattern":"(a"})", R"({"p":"a"})", "root.p: invalid regex pattern in schema"},
      // Back-references would need an exponential matcher: refused.
      {R"({"type":"string","pattern":"(a)\\1"})", R"({"p":"aa"})", "root.p: invalid regex pattern in schema"},
      {R"({"type":"string","pattern":5})", R"({"p":"a"})", "root.p: pattern must be a string"},
  });
}

// A 60000-character value against a starred alternation must finish in both outcomes; the trailing
// "c" makes it fail at the end anchor.
TEST(ValidateAgainstSchema, LongValueAgainstPatternDoesNotExhaustTheStack) {
  Json schema = RootWith(R"({"type":"string","pattern":"^(a|b)*$"})");
  Json value = Json::object();
  value["p"] = std::string(60000, 'a');
  EXPECT_TRUE(ValidateAgainstSchema(schema, value).ok());
  value["p"] = std::string(60000, 'a') + "c";
  EXPECT_EQ(ValidateAgainstSchema(schema, value).message(), "root.p: string does not match pattern");
}

// Deeply nested groups, and very long sequences, overflowed the stack of
// the regex compiler and ended the daemon; they are a bad pattern, while
// brackets and escapes that only look like groups are not.
TEST(ValidateAgainstSchema, PatternsTooDeepOrLongForTheCompilerAreRefused) {
  struct PatternCase {
    std::string pattern;
    std::string error;
  };
  const std::string bad = "root.p: invalid regex pattern in schema";
  const std::string no_match = "root.p: string does not match pattern";
  // Worked limits: 300 nested groups of any kind exceed 256, and 4097 bytes exceed 4096; 256
  // groups around 3584 letters is exactly 4096 bytes at depth 256, so it compiles and only fails
  // to match "a". Bracketed or escaped parentheses add no depth, so 1000 of them pass the guard.
  const std::vector<PatternCase> cases = {
      {Repeated("(", 20000) + "a" + Repeated(")", 20000), bad},
      {Repeated("(", 300) + "a" + Repeated(")", 300), bad},
      {Repeated("(?:", 300) + "a" + Repeated(")", 300), bad},
      {Repeated("(?=", 300) + "a" + Repeated(")", 300), bad},
      // A ")" inside brackets closes no group.
      {Repeated("([)]", 300) + "a" + Repeated(")", 300), bad},
      {Repeated("([[=)=]]", 300) + "a" + Repeated(")", 300), bad},
      {Repeated("a", 100000), bad},
      {Repeated("a", 4097), bad},
      {Repeated("(", 200) + "a" + Repeated(")", 200), ""},
      {Repeated("(", 256) + Repeated("a", 3584) + Repeated(")", 256), no_match},
      {Repeated("a", 4096), no_match},
      {Repeated("[(]", 1000) + "a", no_match},
      {Repeated("\\(", 1000) + "a", no_match},
  };
  for (const auto& c : cases) {
    Json property = Json::object();
    property["type"] = "string";
    property["pattern"] = c.pattern;
    // The schema is built as a tree so the long patterns need no JSON escaping.
    Json schema = Parse(R"({"type":"object","additionalProperties":false,"properties":{}})");
    schema["properties"]["p"] = property;
    auto s = ValidateAgainstSchema(schema, Parse(R"({"p":"a"})"));
    // Only the first 16 characters of a pattern are printed, keeping failures for the huge ones
    // readable.
    EXPECT_EQ(s.message(), c.error) << c.pattern.substr(0, 16);
  }
}

// Negative bounds behave as in the string rules; uniqueItems sees 1 and 1.0 as different but
// objects with the same members in another order as equal. Element paths add the index in
// brackets, ahead of any member name.
TEST(ValidateAgainstSchema, ArrayRules) {
  RunCases({
      {R"({"type":"array"})", R"({"p":{}})", "root.p: expected array"},
      {R"({"type":"array","minItems":2})", R"({"p":[1]})", "root.p: array too small"},
      {R"({"type":"array","maxItems":1})", R"({"p":[1,2]})", "root.p: array too large"},
      {R"({"type":"array","minItems":-3})", R"({"p":[]})", ""},
      {R"({"type":"array","maxItems":-1})", R"({"p":[]})", "root.p: array too large"},
      {R"({"type":"array","uniqueItems":true})", R"({"p":[1,2,1]})", "root.p: array has duplicate items"},
      {R"({"type":"array","uniqueItems":true})", R"({"p":[1,1.0]})", ""},
      {R"({"type":"array","uniqueItems":true})", R"({"p":[{"a":1,"b":2},{"b":2,"a":1}]})",
       "root.p: array has duplicate items"},
      {R"({"type":"array","uniqueItems":false})", R"({"p":[1,1]})", ""},
      {R"({"type":"array","items":{"type":"string"}})", R"({"p":["a","b",3]})", "root.p[2]: expected string"},
      {R"({"type":"array","items":{"type":"object","properties":{"n":{"type":"string"}}}})",
       R"({"p":[{"n":"a"},{"n":1}]})", "root.p[1].n: expected string"},
      {R"({"type":"array","items":[]})", R"({"p":[1]})", "root.p: items schema must be object"},
  });
}

// enum and const compare with the same equality, so 1.0 is neither 1 nor in [1,2]; an empty enum
// refuses everything, and "null" is not a supported type.
TEST(ValidateAgainstSchema, ConstEnumAndTypeRules) {
  RunCases({
      {R"({"type":"integer","enum":[1,2]})", R"({"p":1.0})", "root.p: value not in enum"},
      {R"({"type":"integer","enum":[1,2]})", R"({"p":2})", ""},
      {R"({"type":"integer","enum":[]})", R"({"p":2})", "root.p: value not in enum"},
      {R"({"type":"object","enum":[{"a":1,"b":[1]}]})", R"({"p":{"b":[1],"a":1}})", ""},
      {R"({"type":"number","const":1})", R"({"p":1.0})", "root.p: value does not equal const"},
      {R"({"type":"string","const":"x"})", R"({"p":"x"})", ""},
      // const and enum come before type, and type is still required.
      {R"({"const":1})", R"({"p":1})", "root.p: schema missing type"},
      {R"({"type":"string","const":1})", R"({"p":"x"})", "root.p: value does not equal const"},
      {R"({"type":"null"})", R"({"p":null})", "root.p: unsupported type"},
      {R"({"type":"boolean"})", R"({"p":0})", "root.p: expected boolean"},
      {R"({"type":"boolean"})", R"({"p":false})", ""},
  });
}

// This is the one path that yields INVALID_SCHEMA from validation, with no path prefix in the
// message.
TEST(ValidateAgainstSchema, NonObjectRootIsAnInvalidSchema) {
  auto s = ValidateAgainstSchema(Json::array(), Json::object());
  EXPECT_EQ(s.code(), "INVALID_SCHEMA");
  EXPECT_EQ(s.message(), "schema root must be an object");
}

// The path given is only a label for messages; CheckNumericBounds is also called directly with a
// double, outside any type dispatch.
TEST(ValidateSchemaNode, StartsAtTheGivenPath) {
  auto s = ValidateSchemaNode(Parse(R"({"type":"integer","minimum":3})"), Json(1), "root.limits.max");
  EXPECT_EQ(s.message(), "root.limits.max: number < minimum");
  auto bounds = CheckNumericBounds(Parse(R"({"maximum":2})"), "x", 2.5);
  EXPECT_EQ(bounds.code(), "SCHEMA_VALIDATE_FAILED");
  EXPECT_EQ(bounds.message(), "x: number > maximum");
  EXPECT_EQ(MakeSchemaValidationError("a", "b").message(), "a: b");
}

}  // namespace
}  // namespace vorn_policy::resources
