// Well-formedness of parameter schemas: the root rules of version 1 and the
// closed keyword set, checked recursively through `properties` and `items`.

#include <set>
#include <string>
#include <string_view>

#include "resources/schema.h"

namespace vorn_policy::resources {
namespace {

using base::Json;
using base::Status;

// The closed keyword set of schema version 1; CheckSchemaNode rejects any other key in any node.
// Built on first use and kept for the life of the process.
const std::set<std::string_view>& Keywords() {
  static const std::set<std::string_view> kKeywords = {
      "type",         "enum",           "const",     "default",   "description",
      "properties",   "required",       "additionalProperties",   "minimum",
      "maximum",      "exclusiveMinimum", "exclusiveMaximum",     "multipleOf",
      "minLength",    "maxLength",      "pattern",   "items",     "minItems",
      "maxItems",     "uniqueItems",
  };
  return kKeywords;
}

// The six names a type value may take; any other string, such as null, is rejected.
bool IsTypeName(std::string_view name) {
  return name == "object" || name == "string" || name == "number" || name == "integer" ||
         name == "boolean" || name == "array";
}

// An INVALID_SCHEMA status named by the given path.
Status Invalid(std::string_view path, std::string_view text) {
  return MakeSchemaIssue(codes::kInvalidSchema, path, text);
}

// Checks the value of one keyword already known to be in the set and returns at the first fault.
// properties and items recurse through CheckSchemaNode, so a nested fault carries its full path,
// e.g. root.properties.port.type. Keywords without a branch here pass with any value.
Status CheckMember(std::string_view key, const Json& value, const std::string& member_path) {
  if (key == "type") {
    if (!value.is_string()) return Invalid(member_path, "type must be a string");
    const auto& name = value.get_ref<const std::string&>();
    if (!IsTypeName(name)) return Invalid(member_path, "unsupported type value: " + name);
  } else if (key == "enum") {
    if (!value.is_array()) return Invalid(member_path, "enum must be an array");
  } else if (key == "properties") {
    if (!value.is_object()) return Invalid(member_path, "properties must be an object");
    for (const auto& [name, property] : value.get_ref<const Json::object_t&>()) {
      // A property that is not a table is reported at the properties path itself, not at the
      // property's own path.
      if (!property.is_object()) return Invalid(member_path, "property schema must be an object");
      VORN_RETURN_IF_ERROR(CheckSchemaNode(property, SchemaMemberPath(member_path, name)));
    }
  } else if (key == "required") {
    if (!value.is_array()) return Invalid(member_path, "expected array of strings");
    for (const Json& element : value) {
      if (!element.is_string()) return Invalid(member_path, "expected array of strings (element is not string)");
    }
  } else if (key == "additionalProperties") {
    if (!value.is_boolean()) return Invalid(member_path, "additionalProperties must be a boolean");
  } else if (key == "minimum" || key == "maximum" || key == "exclusiveMinimum" || key == "exclusiveMaximum" ||
             key == "multipleOf") {
    // Accepts an integer that base::IsInt64 admits or a floating value; a string is rejected.
    if (!base::IsInt64(value) && !value.is_number_float()) {
      return Invalid(member_path, "numeric constraint must be a number");
    }
  } else if (key == "minLength" || key == "maxLength" || key == "minItems" || key == "maxItems") {
    if (!base::IsInt64(value)) return Invalid(member_path, "size constraint must be an integer");
  } else if (key == "pattern") {
    if (!value.is_string()) return Invalid(member_path, "pattern must be a string");
  } else if (key == "items") {
    if (!value.is_object()) return Invalid(member_path, "items must be an object");
    // items is checked as a node under its own member path, e.g. root.properties.tags.items, with
    // no further segment.
    return CheckSchemaNode(value, member_path);
  } else if (key == "uniqueItems") {
    if (!value.is_boolean()) return Invalid(member_path, "uniqueItems must be boolean");
  }
  // const, default and description take any value.
  return base::OkStatus();
}

}  // namespace

// Reserves the exact length before appending, e.g. root and port give root.port.
std::string SchemaMemberPath(std::string_view path, std::string_view key) {
  std::string out;
  out.reserve(path.size() + 1 + key.size());
  out.append(path);
  out.push_back('.');
  out.append(key);
  return out;
}

// For example, path root.type and text T give the message "root.type: T" under the given code.
Status MakeSchemaIssue(std::string_view code, std::string_view path, std::string_view text) {
  std::string message;
  message.reserve(path.size() + 2 + text.size());
  message.append(path);
  message.append(": ");
  message.append(text);
  return base::Status(std::string(code), std::move(message));
}

Status CheckSchemaNode(const Json& node, std::string_view path) {
  if (!node.is_object()) return Invalid(path, "schema must be an object");
  // Unknown keywords are reported before any keyword value is looked at.
  for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) {
    if (Keywords().count(key) == 0) {
      return MakeSchemaIssue(codes::kUnsupportedSchemaKeyword, path, "unsupported keyword: " + key);
    }
  }
  // Runs only when every key is known; the first faulty value in the object's iteration order
  // decides the status.
  for (const auto& [key, value] : node.get_ref<const Json::object_t&>()) {
    VORN_RETURN_IF_ERROR(CheckMember(key, value, SchemaMemberPath(path, key)));
  }
  return base::OkStatus();
}

// Checks the root rules in the order type, additionalProperties, properties, and only then the
// general node check, so a root with a wrong type and an unknown keyword reports root.type.
// additionalProperties must be present and false: a missing one is a fault.
Status CheckParamsSchema(const Json& schema) {
  if (!schema.is_object()) return Invalid("root", "schema must be an object");
  const Json* type = base::FindMember(schema, "type");
  if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "object") {
    return Invalid("root.type", "v1 requires root type == \"object\"");
  }
  const Json* additional = base::FindMember(schema, "additionalProperties");
  if (additional == nullptr || !additional->is_boolean() || additional->get<bool>()) {
    return Invalid("root.additionalProperties", "v1 requires additionalProperties == false");
  }
  const Json* properties = base::FindMember(schema, "properties");
  if (properties == nullptr || !properties->is_object()) {
    return Invalid("root.properties", "v1 requires properties to be an object");
  }
  return CheckSchemaNode(schema, "root");
}

}  // namespace vorn_policy::resources
