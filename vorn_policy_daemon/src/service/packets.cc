#include "service/packets.h"

#include <utility>

namespace vorn_policy::service {

ParsedRequest ParseRequest(std::string_view packet) {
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
  const std::string& text = member->get_ref<const std::string&>();
  // Everything downstream treats ids as C strings; cut at an escaped NUL.
  return base::Result<std::string>(text.substr(0, text.find('\0')));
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
