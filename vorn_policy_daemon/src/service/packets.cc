#include "service/packets.h"

#include <optional>
#include <string>
#include <utility>

namespace vorn_policy::service {
namespace {

// Everything downstream treats ids as C strings; cut at an escaped NUL.
std::string UpToNul(std::string text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
  return text;
}

// The request from an object's members when its three names are strings;
// nothing when the full parse must say what is wrong. The last of repeated
// members counts, as in the parsed object.
std::optional<RequestFields> FieldsFromMembers(base::JsonMembers& members) {
  base::Json* id = nullptr;
  base::Json* module = nullptr;
  base::Json* action = nullptr;
  base::Json* data = nullptr;
  for (auto& [key, value] : members) {
    if (key == "id") {
      id = &value;
    } else if (key == "module") {
      module = &value;
    } else if (key == "action") {
      action = &value;
    } else if (key == "data") {
      data = &value;
    }
  }
  for (const base::Json* field : {id, module, action}) {
    if (field == nullptr || !field->is_string()) return std::nullopt;
  }
  return RequestFields{UpToNul(std::move(id->get_ref<std::string&>())),
                       UpToNul(std::move(module->get_ref<std::string&>())),
                       UpToNul(std::move(action->get_ref<std::string&>())),
                       data != nullptr ? std::move(*data) : base::Json::object()};
}

}  // namespace

ParsedRequest ParseRequest(std::string_view packet) {
  // Most requests are well-formed: their members are taken as they are read,
  // without building the envelope object and looking them up in it.
  if (std::optional<base::JsonMembers> members = base::ReadJsonObjectMembers(packet)) {
    if (std::optional<RequestFields> fields = FieldsFromMembers(*members)) return std::move(*fields);
  }
  VORN_ASSIGN_OR_RETURN(base::Json parsed, base::ParseJsonStrict(packet));
  base::Json& root = parsed;
  if (!root.is_object()) return base::Status(codes::kInvalidJson, "request must be an object");

  // id before module before action: the first missing one is the one reported.
  VORN_ASSIGN_OR_RETURN(std::string id, ReadRequiredStringField(root, "id"));
  VORN_ASSIGN_OR_RETURN(std::string module, ReadRequiredStringField(root, "module"));
  VORN_ASSIGN_OR_RETURN(std::string action, ReadRequiredStringField(root, "action"));

  RequestFields fields;
  fields.id = std::move(id);
  fields.module = std::move(module);
  fields.action = std::move(action);
  auto data = root.find("data");
  if (data != root.end()) fields.data = std::move(*data);
  return fields;
}

base::Result<std::string> ReadRequiredStringField(const base::Json& object, std::string_view key) {
  const base::Json* member = base::FindMember(object, key);
  if (member == nullptr) {
    return base::Status(codes::kMissingField, "missing required field: " + std::string(key));
  }
  if (!member->is_string()) {
    return base::Status(codes::kInvalidFieldType, "field is not a string: " + std::string(key));
  }
  return base::Result<std::string>(UpToNul(member->get_ref<const std::string&>()));
}

std::string SerializeProgressPacket(std::string_view request_id, std::string_view stage, std::string_view policy_id,
                                    std::string_view status, std::string_view message) {
  base::Json inner = base::Json::object();
  inner["stage"] = stage;
  inner["policy_id"] = policy_id;
  inner["status"] = status;
  inner["message"] = message;
  base::Json packet = base::Json::object();
  packet["id"] = request_id;
  packet["kind"] = "progress";
  packet["data"] = std::move(inner);
  return base::DumpCompact(packet);
}

std::string SerializeFinalPacket(const FinalResponse& response) {
  // The envelope's members are fixed, so its text is written as it stands
  // around the four values: what DumpCompact writes for the same object,
  // without building one for every answer.
  std::string text;
  text.reserve(128);
  text.append(R"({"id":)");
  base::AppendJsonString(text, response.id);
  text.append(response.status.ok() ? R"(,"kind":"final","ok":true,"code":)" : R"(,"kind":"final","ok":false,"code":)");
  base::AppendJsonString(text, base::AnswerCode(response.status));
  text.append(R"(,"message":)");
  base::AppendJsonString(text, response.status.message());
  text.append(R"(,"data":)");
  base::AppendCompactJson(text, response.data);
  text.push_back('}');
  return text;
}

FinalResponse MakeErrorResponse(std::string_view id, std::string_view code, std::string_view message) {
  FinalResponse response;
  response.id = std::string(id);
  response.status = base::Status(code, std::string(message));
  return response;
}

std::optional<std::string> ReadOptionalStringField(const base::Json& value, std::string_view key) {
  const base::Json* member = base::FindMember(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace vorn_policy::service
