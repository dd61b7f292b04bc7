#pragma once

// Parameter schemas: the closed subset of JSON Schema (version 1) that a
// `params.schema.toml` may use, checked when its policy is loaded, and the
// validation of desired parameters against a checked schema before they are
// stored. Both report the first fault only, named by its path. A `pattern`
// is bounded in size and runs on the polynomial regex executor, so neither a
// long value nor a hostile pattern can exhaust the caller's stack.
//
// Pure functions of their arguments; callable from any thread.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::resources {

// --- Well-formedness of a parameter schema -------------------------------

// The root rules of schema version 1, then every node: "INVALID_SCHEMA" or
// "UNSUPPORTED_SCHEMA_KEYWORD" with "<path>: <text>"; the first fault wins.
base::Status CheckParamsSchema(const base::Json& schema);

// One node and, recursively, its `properties` and `items`.
base::Status CheckSchemaNode(const base::Json& node, std::string_view path);

// A status with `code` and the message "<path>: <text>".
base::Status MakeSchemaIssue(std::string_view code, std::string_view path, std::string_view text);

// "<path>.<key>": how both the check and the validation name a member.
std::string SchemaMemberPath(std::string_view path, std::string_view key);

// --- Validation of parameters against a schema ---------------------------

// Success when `value` conforms; otherwise "SCHEMA_VALIDATE_FAILED" with
// "<path>: <violation>" for the first violation met. A non-object schema is
// "INVALID_SCHEMA" "schema root must be an object".
base::Status ValidateAgainstSchema(const base::Json& schema, const base::Json& value);

// One schema node against the value found at `path`.
base::Status ValidateSchemaNode(const base::Json& node, const base::Json& value, std::string_view path);

// `minimum`, `maximum`, `exclusiveMinimum`, `exclusiveMaximum` of `node`.
base::Status CheckNumericBounds(const base::Json& node, std::string_view path, double x);

// "SCHEMA_VALIDATE_FAILED" with "<path>: <text>".
base::Status MakeSchemaValidationError(std::string_view path, std::string_view text);

}  // namespace vorn_policy::resources
