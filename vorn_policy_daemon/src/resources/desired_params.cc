#include "resources/desired_params.h"

#include <string>
#include <utility>

#include "resources/canonical_json.h"
#include "resources/schema.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using base::Result;

// DeepMergeJson into `out` itself, for a base that is not kept.
void MergeInto(Json& out, const Json& overlay) {
  for (const auto& [key, value] : overlay.get_ref<const Json::object_t&>()) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.get_ref<Json::object_t&>().emplace_back(key, value);
    } else if (it->is_object() && value.is_object()) {
      MergeInto(*it, value);
    } else {
      *it = value;
    }
  }
}

// Whether `value` holds at most `levels` nested containers, itself counted.
bool NestsWithin(const Json& value, int levels) {
  if (!value.is_structured()) return true;
  if (levels == 0) return false;
  for (const Json& child : value) {
    if (!NestsWithin(child, levels - 1)) return false;
  }
  return true;
}

}  // namespace

Result<Json> DefaultsFromSchema(const Json& node) {
  if (!node.is_object()) return base::Status(codes::kInvalidSchema, "schema must be object");
  // A default on a node replaces whatever its properties would give.
  if (const Json* value = base::FindMember(node, "default")) return Result<Json>(*value);
  Json out = Json::object();
  const Json* properties = base::FindMember(node, "properties");
  if (properties == nullptr || !properties->is_object()) return out;
  // Growing one member at a time would copy every default already taken.
  out.get_ref<Json::object_t&>().reserve(properties->size());
  for (const auto& [key, property] : properties->get_ref<const Json::object_t&>()) {
    if (!property.is_object()) continue;
    VORN_ASSIGN_OR_RETURN(Json child, DefaultsFromSchema(property));
    if (child.is_object() && child.empty()) continue;
    out.get_ref<Json::object_t&>().emplace_back(key, std::move(child));
  }
  return out;
}

Json DeepMergeJson(const Json& base, const Json& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  Json out = base;
  MergeInto(out, overlay);
  return out;
}

Result<DesiredParams> ResolveDesiredParams(const Policy& policy, const Json& overlay) {
  VORN_ASSIGN_OR_RETURN(Json defaults, DefaultsFromSchema(policy.params_schema));
  if (!defaults.is_object()) return base::Status(codes::kInvalidDefaults, "schema defaults must be object");
  if (!overlay.is_object()) return base::Status(codes::kInvalidFieldType, "params overlay must be object");

  Json merged = std::move(defaults);
  MergeInto(merged, overlay);
  VORN_RETURN_IF_ERROR(ValidateAgainstSchema(policy.params_schema, merged));
  // TOML nests deeper than the JSON reader takes; stored deeper, the
  // parameters could no longer be queried, exported or imported again.
  if (!NestsWithin(merged, base::kJsonMaxDepth)) {
    return base::Status(codes::kInvalidParams,
                        "desired params nest deeper than " + std::to_string(base::kJsonMaxDepth) + " levels");
  }

  VORN_ASSIGN_OR_RETURN(std::string text, ToCanonicalJson(merged));

  DesiredParams out;
  out.policy_id = policy.policy_id;
  out.desired_signature = Sha256Hex(text);
  out.desired_canonical_json = std::move(text);
  return out;
}

}  // namespace vorn_policy::resources
