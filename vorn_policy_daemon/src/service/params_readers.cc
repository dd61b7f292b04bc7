/*
 * Turns a request's data into the options for parameter export and import, each reader stopping at
 * the first failing member. String members go through StringMember for the presence and type
 * checks. ReadParamsStringField then cuts at a NUL, while the TOML document is copied whole. Both
 * import readers read their own id member first and then share ReadImportFields, so the member
 * order and the messages are the same for sessions and policies.
 */
#include "service/params_readers.h"

#include <utility>

namespace vorn_policy::service {
namespace {

using base::Json;
using base::Result;
using base::Status;

// Gives INVALID_REQUEST with the request's name leading the message, e.g. "sessions.export_params
// data must be object".
Status NotAnObject(std::string_view request_name) {
  return Status(codes::kInvalidRequest, std::string(request_name) + " data must be object");
}

// The member's string after the type checks of ReadParamsStringField.
Result<const std::string*> StringMember(const Json& data, std::string_view key) {
  const Json* member = base::FindMember(data, key);
  if (member == nullptr) return Status(codes::kMissingField, "missing required field: " + std::string(key));
  if (!member->is_string()) return Status(codes::kInvalidFieldType, "field must be string: " + std::string(key));
  // The pointer refers into data, so it is valid only while that Json lives unchanged; each caller
  // copies the text at once.
  return &member->get_ref<const std::string&>();
}

// The document is taken whole. Cut at a NUL, the tables after it would be
// skipped as "not in the document" and their edits lost while the import
// reports success; whole, the NUL makes it invalid TOML.
Result<std::string> ReadDocumentField(const Json& data) {
  VORN_ASSIGN_OR_RETURN(const std::string* text, StringMember(data, "toml_text"));
  return *text;
}

// The fields every import request carries after the id, in their order.
template <typename Options>
Result<Options> ReadImportFields(const Json& data, Options options) {
  VORN_ASSIGN_OR_RETURN(options.toml_text, ReadDocumentField(data));
  VORN_ASSIGN_OR_RETURN(const std::string mode, ReadParamsStringField(data, "mode"));
  VORN_ASSIGN_OR_RETURN(options.mode, ParseParamsImportMode(mode));
  VORN_ASSIGN_OR_RETURN(options.confirmed, ReadConfirmedField(data));
  // An absent signature gives the empty string; a present non-string fails.
  VORN_ASSIGN_OR_RETURN(options.confirmed_plan_signature,
                        ReadParamsOptionalStringField(data, "confirmed_plan_signature"));
  options.monitor_running = false;
  return options;
}

}  // namespace

Result<std::string> ReadParamsStringField(const Json& data, std::string_view key) {
  VORN_ASSIGN_OR_RETURN(const std::string* text, StringMember(data, key));
  // find returns npos when there is no NUL, and substr(0, npos) keeps the whole text; "s\0tail"
  // gives "s".
  return text->substr(0, text->find('\0'));
}

Result<std::string> ReadParamsOptionalStringField(const Json& data, std::string_view key) {
  // Only absence gives the default: a present null or number still reaches the type check and
  // fails.
  if (base::FindMember(data, key) == nullptr) return std::string();
  return ReadParamsStringField(data, key);
}

Result<params::ParamsImportMode> ParseParamsImportMode(std::string_view text) {
  // The comparison is exact and case-sensitive, so "Plan", " plan" and "" all fail.
  if (text == "plan") return params::ParamsImportMode::kPlan;
  if (text == "execute") return params::ParamsImportMode::kExecute;
  return Status(codes::kInvalidFieldValue, "mode must be plan or execute");
}

Result<bool> ReadConfirmedField(const Json& data) {
  const Json* member = base::FindMember(data, "confirmed");
  if (member == nullptr) return false;
  if (!member->is_boolean()) return Status(codes::kInvalidFieldType, "field must be bool: confirmed");
  return member->get<bool>();
}

Result<params::ParamsExportOptions> ParseSessionExportParamsOptions(const Json& data) {
  // The object check comes first, so null or an array never reaches the member checks.
  if (!data.is_object()) return NotAnObject("sessions.export_params");
  params::ParamsExportOptions options;
  VORN_ASSIGN_OR_RETURN(options.session_id, ReadParamsStringField(data, "session_id"));
  VORN_ASSIGN_OR_RETURN(std::string policy_id, ReadParamsOptionalStringField(data, "policy_id"));
  // An empty id is no filter: the whole session is exported.
  if (!policy_id.empty()) options.policy_id = std::move(policy_id);
  return options;
}

Result<std::string> ParsePolicyExportParamsOptions(const Json& data) {
  if (!data.is_object()) return NotAnObject("policies.export_params");
  return ReadParamsStringField(data, "policy_id");
}

Result<params::SessionImportParamsOptions> ParseSessionImportParamsOptions(const Json& data) {
  if (!data.is_object()) return NotAnObject("sessions.import_params");
  params::SessionImportParamsOptions options;
  // The id is checked before any shared import member, so an object lacking both session_id and
  // toml_text reports session_id.
  VORN_ASSIGN_OR_RETURN(options.session_id, ReadParamsStringField(data, "session_id"));
  return ReadImportFields(data, std::move(options));
}

Result<params::PolicyImportParamsOptions> ParsePolicyImportParamsOptions(const Json& data) {
  if (!data.is_object()) return NotAnObject("policies.import_params");
  params::PolicyImportParamsOptions options;
  VORN_ASSIGN_OR_RETURN(options.policy_id, ReadParamsStringField(data, "policy_id"));
  return ReadImportFields(data, std::move(options));
}

}  // namespace vorn_policy::service
