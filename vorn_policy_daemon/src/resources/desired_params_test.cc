/*
 * Checks how ResolveDesiredParams builds a policy's desired parameters: it merges the schema
 * defaults with the operator's overlay, validates the merged object against the schema, and
 * returns the canonical JSON text with its SHA-256 hex signature. Each case builds its Policy
 * through PolicyWithSchema, which first asserts that the schema fixture passes CheckParamsSchema,
 * so a failing case points at resolution and not at the fixture. Failure cases compare the exact
 * code and message, and some pair two faults to show which check is reached first.
 * DefaultsFromSchema and DeepMergeJson, the two steps the merge is made of, are also checked on
 * their own.
 */
#include "resources/desired_params.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "resources/canonical_json.h"
#include "resources/schema.h"
#include "resources/toml_json.h"
#include "test_support.h"

namespace vorn_policy::resources {
namespace {

using base::Json;

Json Parse(const std::string& text) { return testing::ParseJsonOrFail(text); }

// Every policy built here carries the id "sshd-hardening", which the merge test expects to find
// copied into the result. The schema text is streamed with the expectation so that an invalid
// fixture names itself.
Policy PolicyWithSchema(const std::string& schema) {
  Policy policy;
  policy.policy_id = "sshd-hardening";
  policy.params_schema = Parse(schema);
  EXPECT_TRUE(CheckParamsSchema(policy.params_schema).ok()) << schema;
  return policy;
}

// Two optional properties, and only "level" has a default. additionalProperties false makes any
// other key a validation failure.
constexpr const char* kLevelMode =
    R"({"type":"object","additionalProperties":false,"properties":{)"
    R"("level":{"type":"integer","default":3},"mode":{"type":"string"}}})";

// The same schema, but "mode" is required. An empty overlay still gets level 3 from the default
// and then fails only on the missing "mode".
constexpr const char* kLevelModeRequired =
    R"({"type":"object","additionalProperties":false,"required":["mode"],"properties":{)"
    R"("level":{"type":"integer","default":3},"mode":{"type":"string"}}})";

// A nested object whose members have defaults, plus an array default and an object default at the
// top level. It shows which kinds merge member by member and which are replaced whole.
constexpr const char* kOptions =
    R"({"type":"object","additionalProperties":false,"properties":{)"
    R"("options":{"type":"object","properties":{"size":{"type":"integer","default":10},)"
    R"("count":{"type":"integer","default":20}}},)"
    R"("list":{"type":"array","default":[1,2,3]},)"
    R"("table":{"type":"object","default":{"k":"v"}}}})";

// Trace of the kOptions case: the overlay {"options":{"count":30}} over the defaults
// {"options":{"size":10,"count":20},"list":[1,2,3],"table":{"k":"v"}} keeps size 10, replaces
// count, and the canonical text lists the keys sorted, so "list" comes first.
TEST(ResolveDesiredParams, MergesDefaultsWithTheOverlay) {
  struct Case {
    const char* schema;
    const char* overlay;
    const char* text;
  } cases[] = {
      {kLevelMode, "{}", R"({"level":3})"},
      {kLevelMode, R"({"level":5})", R"({"level":5})"},
      {kLevelMode, R"({"mode":"a\tb"})", R"({"level":3,"mode":"a\tb"})"},
      {kOptions, R"({"options":{"count":30}})",
       R"({"list":[1,2,3],"options":{"count":30,"size":10},"table":{"k":"v"}})"},
      // An array replaces the default whole; an empty object merges into one.
      {kOptions, R"({"list":[9],"table":{}})", R"({"list":[9],"options":{"count":20,"size":10},"table":{"k":"v"}})"},
      // A root default replaces the defaults of the properties.
      {R"({"type":"object","additionalProperties":false,"default":{"b":1},)"
       R"("properties":{"a":{"type":"integer","default":2},"b":{"type":"integer"}}})",
       "{}", R"({"b":1})"},
  };
  for (const auto& c : cases) {
    base::Result<DesiredParams> d = ResolveDesiredParams(PolicyWithSchema(c.schema), Parse(c.overlay));
    ASSERT_TRUE(d.ok()) << c.overlay << ": " << d.status().code() << " " << d.status().message();
    // A success carries an empty status code, which FailuresInCheckOrder also relies on for its
    // one passing case.
    EXPECT_TRUE(d.status().code().empty());
    EXPECT_EQ(d->policy_id, "sshd-hardening");
    // The canonical text is compact with sorted keys, and control characters stay escaped: the tab
    // in "a\tb" is written as the two characters \t.
    EXPECT_EQ(d->desired_canonical_json, c.text) << c.overlay;
    // The signature is the SHA-256 hex of exactly the canonical text, so any difference in
    // formatting would change it.
    EXPECT_EQ(d->desired_signature, Sha256Hex(c.text));
  }
}

// The last case, 1e308, is large but finite, so it resolves with an empty code and message.
TEST(ResolveDesiredParams, FailuresInCheckOrder) {
  struct Case {
    const char* schema;
    std::string overlay;
    const char* code;
    const char* message;
  } cases[] = {
      {kLevelModeRequired, "{}", "SCHEMA_VALIDATE_FAILED", "root: missing required field: mode"},
      {kLevelMode, R"({"level":5.0})", "SCHEMA_VALIDATE_FAILED", "root.level: expected integer"},
      {kLevelMode, R"({"extra":1})", "SCHEMA_VALIDATE_FAILED", "root: unknown property: extra"},
      {kLevelMode, "[]", "INVALID_FIELD_TYPE", "params overlay must be object"},
      {kLevelMode, R"("x")", "INVALID_FIELD_TYPE", "params overlay must be object"},
      // A non-object root default is reported before a bad overlay.
      {R"({"type":"object","additionalProperties":false,"default":1,"properties":{}})", "[]", "INVALID_DEFAULTS",
       "schema defaults must be object"},
      // A default that breaks its own schema fails until the overlay replaces it.
      {R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer","default":"x"}}})", "{}",
       "SCHEMA_VALIDATE_FAILED", "root.n: expected integer"},
      {R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"number"}}})",
       R"({"n":1e308})", "", ""},
  };
  for (const auto& c : cases) {
    base::Result<DesiredParams> d = ResolveDesiredParams(PolicyWithSchema(c.schema), Parse(c.overlay));
    EXPECT_EQ(d.status().code(), c.code) << c.overlay;
    EXPECT_EQ(d.status().message(), c.message) << c.overlay;
    // A case expects success exactly when its code is the empty string.
    EXPECT_EQ(d.ok(), *c.code == '\0');
  }
  // The default "x" breaks its own integer schema and fails with an empty overlay (see the cases
  // above). An overlay that supplies "n" replaces the default before validation, because
  // validation runs on the merged object and not on the defaults alone.
  Policy overriding = PolicyWithSchema(
      R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"integer","default":"x"}}})");
  EXPECT_TRUE(ResolveDesiredParams(overriding, Parse(R"({"n":4})")).ok());
}

// The JSON reader takes 32 nested containers, the TOML reader more: what is
// stored must read back wherever the parameters are used again.
TEST(ResolveDesiredParams, ParamsNestedBeyondTheJsonReaderFail) {
  const Policy policy = PolicyWithSchema(
      R"({"type":"object","additionalProperties":false,"properties":{"list":{"type":"array"}}})");
  struct Case {
    const char* name;
    int arrays;  // nested inside "list", below the root object
    bool ok;
  };
  // The root object counts as one level, so 31 arrays make 32 levels and are accepted, while 32
  // arrays make 33 and are refused.
  const Case cases[] = {{"32 levels with the root", 31, true}, {"33 levels with the root", 32, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json list = Json::array();
    // Each pass wraps the list built so far in a new one-element array, so c.arrays arrays exist
    // after the loop (one before it, c.arrays - 1 wraps).
    for (int i = 1; i < c.arrays; ++i) list = Json::array({std::move(list)});
    Json overlay = Json::object();
    overlay["list"] = std::move(list);
    base::Result<DesiredParams> d = ResolveDesiredParams(policy, overlay);
    ASSERT_EQ(d.ok(), c.ok) << d.status().message();
    if (c.ok) {
      // The stored text must read back through the strict JSON reader, which is what the depth
      // limit protects.
      EXPECT_TRUE(base::ParseJsonStrict(d->desired_canonical_json).ok());
    } else {
      // Too deep a value is refused before any canonical text or signature is produced.
      EXPECT_EQ(d.status().code(), "INVALID_PARAMS");
      EXPECT_EQ(d.status().message(), "desired params nest deeper than 32 levels");
    }
  }
}

// PolicyWithSchema is not used here because it expects the schema to pass CheckParamsSchema. The
// array schema is rejected before the overlay is looked at.
TEST(ResolveDesiredParams, NonObjectSchemaIsInvalid) {
  Policy policy;
  policy.policy_id = "p";
  policy.params_schema = Json::array();
  base::Result<DesiredParams> d = ResolveDesiredParams(policy, Json::object());
  EXPECT_EQ(d.status().code(), "INVALID_SCHEMA");
  EXPECT_EQ(d.status().message(), "schema must be object");
}

// Infinity cannot come from parsing JSON text, so it is set directly. Canonical JSON has no text
// for it.
TEST(ResolveDesiredParams, NumbersWithoutCanonicalFormFail) {
  Policy policy = PolicyWithSchema(
      R"({"type":"object","additionalProperties":false,"properties":{"n":{"type":"number"}}})");
  Json overlay = Json::object();
  overlay["n"] = std::numeric_limits<double>::infinity();
  base::Result<DesiredParams> d = ResolveDesiredParams(policy, overlay);
  EXPECT_EQ(d.status().code(), "INVALID_NUMBER");
  EXPECT_EQ(d.status().message(), "NaN/Inf is not allowed in canonical JSON");
}

// The two overlays differ in member order and in 2 versus 2.0 and 1 versus 1.0. The canonical text
// writes an integral double as an integer, so both give {"a":2,"b":{"x":"s","y":1}}.
TEST(ResolveDesiredParams, SignatureIgnoresMemberOrderAndIntegralDoubleKind) {
  Policy policy = PolicyWithSchema(
      R"({"type":"object","additionalProperties":false,"properties":{)"
      R"("a":{"type":"number"},"b":{"type":"object","properties":{"x":{"type":"string"},"y":{"type":"number"}}}}})");
  base::Result<DesiredParams> first = ResolveDesiredParams(policy, Parse(R"({"a":2,"b":{"x":"s","y":1}})"));
  base::Result<DesiredParams> second = ResolveDesiredParams(policy, Parse(R"({"b":{"y":1.0,"x":"s"},"a":2.0})"));
  ASSERT_TRUE(first.ok()) << first.status().message();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(first->desired_canonical_json, R"({"a":2,"b":{"x":"s","y":1}})");
  EXPECT_EQ(first->desired_canonical_json, second->desired_canonical_json);
  EXPECT_EQ(first->desired_signature, second->desired_signature);
  EXPECT_EQ(first->desired_signature, Sha256Hex(first->desired_canonical_json));

  // The same parameters read from TOML sign the same.
  auto from_toml = ParseTomlTextAsJson("a = 2.0\n[b]\ny = 1\nx = \"s\"\n", "policy params import");
  // In the TOML text, a = 2.0 is read as a float and y = 1 as an integer, with the members in a
  // different order, yet the signature is still the same.
  ASSERT_TRUE(from_toml.ok()) << from_toml.status().message();
  EXPECT_EQ(ResolveDesiredParams(policy, *from_toml)->desired_signature, first->desired_signature);
}

TEST(DefaultsFromSchema, CollectsNonEmptyDefaults) {
  struct Case {
    const char* schema;
    const char* defaults;
  } cases[] = {
      {R"({"properties":{"a":{"default":null},"b":{"type":"string"}}})", R"({"a":null})"},
      {R"({"properties":{"a":{"default":{}},"b":{"properties":{"c":{}}}}})", R"({})"},
      {R"({"properties":{"a":{"properties":{"b":{"properties":{"c":{"default":false}}}}}}})",
       R"({"a":{"b":{"c":false}}})"},
      {R"({"properties":{"a":5,"b":{"default":[1]}}})", R"({"b":[1]})"},
      {R"({"properties":[]})", R"({})"},
      {R"({"default":"x","properties":{"a":{"default":1}}})", R"("x")"},
  };
  // Empty defaults are left out: a default of {} and a subtree without defaults both give nothing.
  // A non-object property schema (a:5) and an array "properties" are skipped, a null default is
  // kept, and a root default replaces every property default.
  for (const auto& c : cases) {
    auto r = DefaultsFromSchema(Parse(c.schema));
    ASSERT_TRUE(r.ok()) << c.schema;
    EXPECT_EQ(base::DumpCompact(*r), c.defaults) << c.schema;
  }
  // Only an object can be a schema. Any other kind gives INVALID_SCHEMA.
  auto bad = DefaultsFromSchema(Json(1));
  EXPECT_EQ(bad.status().code(), "INVALID_SCHEMA");
  EXPECT_EQ(bad.status().message(), "schema must be object");
}

// Objects merge key by key, recursively. Arrays, null and scalars replace the base value, and when
// either side is not an object the overlay wins whole.
TEST(DeepMergeJson, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* base;
    const char* overlay;
    const char* merged;
  } cases[] = {
      {R"({"a":1,"b":{"c":1,"d":2}})", R"({"b":{"d":3,"e":4},"f":5})", R"({"a":1,"b":{"c":1,"d":3,"e":4},"f":5})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
      {R"({"a":1})", R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":1})", R"([1])", R"([1])"},
      {R"([1])", R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Json base = Parse(c.base);
    Json overlay = Parse(c.overlay);
    // Copies are taken before the call so the two checks below can prove that DeepMergeJson leaves
    // both of its inputs untouched.
    Json before_base = base;
    Json before_overlay = overlay;
    EXPECT_EQ(base::DumpCompact(DeepMergeJson(base, overlay)), c.merged);
    EXPECT_EQ(base, before_base);
    EXPECT_EQ(overlay, before_overlay);
  }
}

}  // namespace
}  // namespace vorn_policy::resources
