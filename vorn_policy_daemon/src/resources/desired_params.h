#pragma once

// Where a policy's desired parameters come from: its schema's defaults with
// an overlay laid over them, validated against the schema, then kept as
// canonical text and its signature. Session creation (the binding's
// parameters) and parameter import (the imported table) both resolve them
// here, so the same overlay gives the same text and signature whichever of
// them made it.
//
// Pure functions of their arguments; callable from any thread.

#include <string>

#include "base/json.h"
#include "base/status.h"
#include "resources/catalog.h"

namespace vorn_policy::resources {

// A policy's desired parameters: the canonical text of the merged,
// validated parameters and its signature (the order of the stored columns).
struct DesiredParams {
  std::string policy_id;
  std::string desired_signature;       // Sha256Hex of desired_canonical_json
  std::string desired_canonical_json;  // always the text of a JSON object
};

// Schema defaults merged with `overlay`, validated against the policy's
// schema, written canonically and signed. Failures: the defaults' own
// ("INVALID_SCHEMA"), "INVALID_DEFAULTS", "INVALID_FIELD_TYPE" (overlay not
// an object), "SCHEMA_VALIDATE_FAILED", "INVALID_NUMBER".
base::Result<DesiredParams> ResolveDesiredParams(const Policy& policy, const base::Json& overlay);

// The default value a schema node describes: its `default` when present,
// otherwise the object of its properties' non-empty defaults.
base::Result<base::Json> DefaultsFromSchema(const base::Json& node);

// Objects merge key by key at every depth; anything else in the overlay
// replaces the base. Neither argument changes.
base::Json DeepMergeJson(const base::Json& base, const base::Json& overlay);

}  // namespace vorn_policy::resources
