/*
 * Tests the structural check run on a parameter schema before any value is validated, and the two
 * helpers it exposes. The accepted cases show that the check looks only at the JSON kind of each
 * keyword's value, not at its meaning or its fit with the node's type. The refused cases pin down
 * both the error code and the exact "path: text" message of the first fault. Paths start at "root"
 * and grow by ".properties.<name>" and ".items" as the check descends. Unknown keywords are
 * refused at the root, in properties and inside items.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resources/schema.h"
#include "test_support.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

// Every schema here is written as JSON text; the helper turns it into a Json tree for the call
// under test.
Json Parse(const std::string& text) { return testing::ParseJsonOrFail(text); }

// A valid root around one property `p` whose node is `property`.
std::string WithProperty(const std::string& property) {
  // The property text is spliced in unparsed, so passing "5" yields a property whose node is a
  // number rather than an object.
  return R"({"type":"object","additionalProperties":false,"properties":{"p":)" + property + "}}";
}

TEST(CheckParamsSchema, AcceptsWellFormedSchemas) {
  // Each of these means nothing or fails later, yet the check passes them: a fractional minimum on
  // an integer, multipleOf 0, negative sizes, the unbalanced pattern "[", a numeric description,
  // const, enum and default values of any kind, and minimum on a string node.
  for (const std::string& text : std::vector<std::string>{
           std::string(R"({"type":"object","additionalProperties":false,"properties":{}})"),
           WithProperty(R"({})"),  // no type: the validation refuses it later
           WithProperty(R"({"type":"integer","minimum":1.5,"maximum":10,"multipleOf":0})"),
           WithProperty(R"({"type":"array","minItems":-1,"maxItems":3,"uniqueItems":true,"items":{"type":"string"}})"),
           WithProperty(R"({"type":"string","minLength":0,"maxLength":-4,"pattern":"[","description":7})"),
           WithProperty(R"({"type":"object","additionalProperties":true,"required":["a","b"]})"),
           WithProperty(R"({"type":"string","default":5,"const":[1],"enum":[null,{"a":1}]})"),
           WithProperty(R"({"minimum":1,"type":"string"})"),
           std::string(R"({"type":"object","additionalProperties":false,"properties":{},"required":["x"],"description":"d"})"),
       }) {
    // The schema text and the refusing status are printed so a wrongly refused case is easy to
    // find.
    auto s = CheckParamsSchema(Parse(text));
    EXPECT_TRUE(s.ok()) << text << " -> " << s.code() << " " << s.message();
  }
}

TEST(CheckParamsSchema, ReportsTheFirstFault) {
  // One schema with the code and full message of the fault the check must report first; both are
  // compared as strings, so the message wording is part of what these cases pin down.
  struct Case {
    std::string schema;
    const char* code;
    const char* message;
  } cases[] = {
      {"[]", "INVALID_SCHEMA", "root: schema must be an object"},
      {R"({"type":"Object","additionalProperties":false,"properties":{}})", "INVALID_SCHEMA",
       "root.type: v1 requires root type == \"object\""},
      {R"({"additionalProperties":false,"properties":{}})", "INVALID_SCHEMA",
       "root.type: v1 requires root type == \"object\""},
      {R"({"type":"object","additionalProperties":true,"properties":{}})", "INVALID_SCHEMA",
       "root.additionalProperties: v1 requires additionalProperties == false"},
      {R"({"type":"object","properties":{}})", "INVALID_SCHEMA",
       "root.additionalProperties: v1 requires additionalProperties == false"},
      {R"({"type":"object","additionalProperties":false})", "INVALID_SCHEMA",
       "root.properties: v1 requires properties to be an object"},
      {R"({"type":"object","additionalProperties":false,"properties":[]})", "INVALID_SCHEMA",
       "root.properties: v1 requires properties to be an object"},
      {R"({"type":"object","additionalProperties":false,"properties":{},"title":"x"})",
       "UNSUPPORTED_SCHEMA_KEYWORD", "root: unsupported keyword: title"},
      {WithProperty(R"({"type":"string","format":"ipv4"})"), "UNSUPPORTED_SCHEMA_KEYWORD",
       "root.properties.p: unsupported keyword: format"},
      // The keyword pass runs before any value is looked at.
      {WithProperty(R"({"type":5,"Type":"string"})"), "UNSUPPORTED_SCHEMA_KEYWORD",
       "root.properties.p: unsupported keyword: Type"},
      {WithProperty(R"({"type":"null"})"), "INVALID_SCHEMA", "root.properties.p.type: unsupported type value: null"},
      {WithProperty(R"({"type":5})"), "INVALID_SCHEMA", "root.properties.p.type: type must be a string"},
      {WithProperty(R"({"enum":"a"})"), "INVALID_SCHEMA", "root.properties.p.enum: enum must be an array"},
      {WithProperty(R"({"properties":1})"), "INVALID_SCHEMA", "root.properties.p.properties: properties must be an object"},
      {WithProperty("5"), "INVALID_SCHEMA", "root.properties: property schema must be an object"},
      {WithProperty(R"({"required":"a"})"), "INVALID_SCHEMA", "root.properties.p.required: expected array of strings"},
      {R"({"type":"object","additionalProperties":false,"properties":{},"required":[1]})", "INVALID_SCHEMA",
       "root.required: expected array of strings (element is not string)"},
      {WithProperty(R"({"additionalProperties":"no"})"), "INVALID_SCHEMA",
       "root.properties.p.additionalProperties: additionalProperties must be a boolean"},
      {WithProperty(R"({"exclusiveMaximum":"1"})"), "INVALID_SCHEMA",
       "root.properties.p.exclusiveMaximum: numeric constraint must be a number"},
      {WithProperty(R"({"multipleOf":true})"), "INVALID_SCHEMA",
       "root.properties.p.multipleOf: numeric constraint must be a number"},
      {WithProperty(R"({"maxLength":10.0})"), "INVALID_SCHEMA",
       "root.properties.p.maxLength: size constraint must be an integer"},
      {WithProperty(R"({"minItems":18446744073709551615})"), "INVALID_SCHEMA",
       "root.properties.p.minItems: size constraint must be an integer"},
      {WithProperty(R"({"pattern":1})"), "INVALID_SCHEMA", "root.properties.p.pattern: pattern must be a string"},
      {WithProperty(R"({"items":[]})"), "INVALID_SCHEMA", "root.properties.p.items: items must be an object"},
      {WithProperty(R"({"type":"array","items":{"minimum":"x"}})"), "INVALID_SCHEMA",
       "root.properties.p.items.minimum: numeric constraint must be a number"},
      {WithProperty(R"({"uniqueItems":1})"), "INVALID_SCHEMA", "root.properties.p.uniqueItems: uniqueItems must be boolean"},
      {WithProperty(R"({"type":"object","properties":{"q":{"items":{"bad":1}}}})"), "UNSUPPORTED_SCHEMA_KEYWORD",
       "root.properties.p.properties.q.items: unsupported keyword: bad"},
      // A fault inside a property is found before later members of its parent.
      {R"({"type":"object","additionalProperties":false,"properties":{"p":{"type":1}},"required":[1]})",
       "INVALID_SCHEMA", "root.properties.p.type: type must be a string"},
  };
  // From the table: the root type is case-sensitive, a missing additionalProperties is refused
  // like true, a float such as 10.0 or a number beyond int64 is not a size integer, and a property
  // node that is not an object is reported at "root.properties" rather than under its own name.
  for (const auto& c : cases) {
    auto s = CheckParamsSchema(Parse(c.schema));
    EXPECT_EQ(s.code(), c.code) << c.schema;
    EXPECT_EQ(s.message(), c.message) << c.schema;
  }
}

// The path argument only prefixes messages and is not checked against the node's position, so any
// label such as "anything" is accepted.
TEST(CheckSchemaNode, UsesTheGivenPath) {
  auto s = CheckSchemaNode(Parse(R"({"type":"string","x":1})"), "root.properties.name");
  EXPECT_EQ(s.code(), "UNSUPPORTED_SCHEMA_KEYWORD");
  EXPECT_EQ(s.message(), "root.properties.name: unsupported keyword: x");
  EXPECT_TRUE(CheckSchemaNode(Parse(R"({"type":"string"})"), "anything").ok());
}

// Issues are formatted as the path, a colon and a space, then the text, with the code passed
// through unchanged.
TEST(MakeSchemaIssue, JoinsPathAndText) {
  auto s = MakeSchemaIssue("INVALID_SCHEMA", "root.a", "text");
  EXPECT_EQ(s.code(), "INVALID_SCHEMA");
  EXPECT_EQ(s.message(), "root.a: text");
}

}  // namespace
}  // namespace vorn_policy::resources
