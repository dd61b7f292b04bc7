#include "resources/desired_params.h"

#include <utility>

#include "resources/canonical_json.h"
#include "resources/schema.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using base::Result;

DesiredParams Failed(const base::Status& status) {
  DesiredParams out;
  out.code = status.code;
  out.message = status.message;
  return out;
}

}  // namespace

Result<Json> DefaultsFromSchema(const Json& node) {
  if (!node.is_object()) return Result<Json>::Fail("INVALID_SCHEMA", "schema must be object");
  // A default on a node replaces whatever its properties would give.
  if (const Json* value = base::FindMember(node, "default")) return Result<Json>::Ok(*value);
  Json out = Json::object();
  const Json* properties = base::FindMember(node, "properties");
  if (properties == nullptr || !properties->is_object()) return Result<Json>::Ok(std::move(out));
  for (const auto& [key, property] : properties->get_ref<const Json::object_t&>()) {
    if (!property.is_object()) continue;
    Result<Json> child = DefaultsFromSchema(property);
    if (!child.ok) return child;
    if (child.value->is_object() && child.value->empty()) continue;
    out.get_ref<Json::object_t&>().emplace_back(key, std::move(*child.value));
  }
  return Result<Json>::Ok(std::move(out));
}

Json DeepMergeJson(const Json& base, const Json& overlay) {
  if (!base.is_object() || !overlay.is_object()) return overlay;
  Json out = base;
  for (const auto& [key, value] : overlay.get_ref<const Json::object_t&>()) {
    auto it = out.find(key);
    if (it == out.end()) {
      out.get_ref<Json::object_t&>().emplace_back(key, value);
    } else if (it->is_object() && value.is_object()) {
      *it = DeepMergeJson(*it, value);
    } else {
      *it = value;
    }
  }
  return out;
}

DesiredParams ResolveDesiredParams(const Policy& policy, const Json& overlay) {
  Result<Json> defaults = DefaultsFromSchema(policy.params_schema);
  if (!defaults.ok) return Failed(defaults.status());
  if (!defaults.value->is_object()) return Failed(base::MakeStatus("INVALID_DEFAULTS", "schema defaults must be object"));
  if (!overlay.is_object()) return Failed(base::MakeStatus("INVALID_FIELD_TYPE", "params overlay must be object"));

  Json merged = DeepMergeJson(*defaults.value, overlay);
  base::Status valid = ValidateAgainstSchema(policy.params_schema, merged);
  if (!valid.IsOk()) return Failed(valid);

  Result<std::string> text = ToCanonicalJson(merged);
  if (!text.ok) return Failed(text.status());

  DesiredParams out;
  out.policy_id = policy.policy_id;
  out.desired_signature = Sha256Hex(*text.value);
  out.desired_canonical_json = std::move(*text.value);
  out.ok = true;
  return out;
}

}  // namespace vorn_policy::resources
