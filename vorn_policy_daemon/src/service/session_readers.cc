/*
 * Turns the `data` JSON of each session request into typed options, or into the status that
 * rejects the request. The create reader checks target_id first, then mode, confirmed and
 * confirmed_plan_signature, and stops at the first field that fails. Every id-only reader goes
 * through ReadRequiredIdOptions. It checks, in order, that `data` is an object, that the key is
 * present, that it is a string and that it is non-empty, so a request with several faults reports
 * the earliest one. The close reader reads no_rollback only after the session id has passed.
 */
#include "service/session_readers.h"

#include <utility>

namespace vorn_policy::service {

using base::Json;
using base::Result;
using sessions::SessionCloseOptions;
using sessions::SessionCreateOptions;
using sessions::SessionRollbackOptions;

// Only an absent member yields `fallback`. Any present member that is not a string is rejected,
// and the key's own name goes into the message, e.g. "mode must be string".
Result<std::string> ReadCreateOptionalString(const Json& data, std::string_view name, std::string_view fallback) {
  const Json* member = base::FindMember(data, name);
  if (member == nullptr) return Result<std::string>(std::string(fallback));
  if (!member->is_string()) {
    return base::Status(codes::kInvalidFieldType, std::string(name) + " must be string");
  }
  return Result<std::string>(member->get<std::string>());
}

Result<SessionCreateOptions> ParseSessionCreateOptions(const Json& data) {
  // The object check runs before any field is read, so null, arrays and bare strings all fail
  // here.
  if (!data.is_object()) return base::Status(codes::kInvalidRequest, "sessions.create data must be object");
  const Json* target = base::FindMember(data, "target_id");
  if (target == nullptr) return base::Status(codes::kMissingField, "missing required field: target_id");
  if (!target->is_string()) return base::Status(codes::kInvalidFieldType, "target_id must be string");
  SessionCreateOptions options;
  options.target_id = target->get<std::string>();
  // The type check comes first, so {"target_id":3} reports a wrong kind, not an empty value. A
  // single blank " " passes, since only the empty string is refused.
  if (options.target_id.empty()) return base::Status(codes::kInvalidFieldValue, "target_id must be non-empty");

  VORN_ASSIGN_OR_RETURN(std::string mode, ReadCreateOptionalString(data, "mode", "execute"));
  // Matching is exact and case-sensitive: "Plan" and "" both fail. An absent mode becomes
  // "execute".
  if (mode != "plan" && mode != "execute") {
    return base::Status(codes::kInvalidFieldValue, "mode must be plan or execute");
  }
  options.mode = std::move(mode);

  // An absent confirmed leaves the default in SessionCreateOptions untouched.
  if (const Json* confirmed = base::FindMember(data, "confirmed")) {
    if (!confirmed->is_boolean()) return base::Status(codes::kInvalidFieldType, "confirmed must be bool");
    options.confirmed = confirmed->get<bool>();
  }

  // The signature defaults to the empty string and is otherwise kept as sent, leading blanks
  // included (" ab").
  VORN_ASSIGN_OR_RETURN(std::string signature, ReadCreateOptionalString(data, "confirmed_plan_signature", ""));
  options.confirmed_plan_signature = std::move(signature);
  return options;
}

namespace {

// A present member must be a non-empty string; null is a wrong kind, never
// an absent id.
Result<std::string> ReadIdMember(const Json& member, std::string_view key) {
  // The key goes after a fixed prefix, e.g. "field must be string: session_id". The create reader
  // instead puts the name first.
  if (!member.is_string()) return base::Status(codes::kInvalidFieldType, "field must be string: " + std::string(key));
  std::string id = member.get<std::string>();
  if (id.empty()) return base::Status(codes::kInvalidFieldValue, std::string(key) + " must be non-empty");
  return Result<std::string>(std::move(id));
}

}  // namespace

// This reader does not check that `data` is an object; callers that need that check must do it
// first.
Result<std::optional<std::string>> ReadOptionalIdField(const Json& data, std::string_view key) {
  using R = Result<std::optional<std::string>>;
  const Json* member = base::FindMember(data, key);
  // Absence is a successful empty optional, which the caller can tell apart from a rejection.
  if (member == nullptr) return R(std::nullopt);
  VORN_ASSIGN_OR_RETURN(std::string id, ReadIdMember(*member, key));
  return R(std::optional<std::string>(std::move(id)));
}

Result<std::string> ReadRequiredIdOptions(const Json& data, std::string_view request_name, std::string_view key) {
  if (!data.is_object()) {
    return base::Status(codes::kInvalidRequest, std::string(request_name) + " data must be object");
  }
  const Json* member = base::FindMember(data, key);
  if (member == nullptr) return base::Status(codes::kMissingField, "missing required field: " + std::string(key));
  return ReadIdMember(*member, key);
}

Result<std::string> ReadSessionIdOptions(const Json& data, std::string_view request_name) {
  // request_name only shapes the non-object message, e.g. "sessions.apply data must be object".
  return ReadRequiredIdOptions(data, request_name, "session_id");
}

Result<std::string> ParseSessionPreCheckOptions(const Json& data) {
  return ReadSessionIdOptions(data, "sessions.pre_check");
}
Result<std::string> ParseSessionBackupOptions(const Json& data) {
  return ReadSessionIdOptions(data, "sessions.backup");
}
Result<std::string> ParseSessionApplyOptions(const Json& data) {
  return ReadSessionIdOptions(data, "sessions.apply");
}
Result<std::string> ParseSessionVerifyOptions(const Json& data) {
  return ReadSessionIdOptions(data, "sessions.verify");
}
Result<std::string> ParseSessionCommitOptions(const Json& data) {
  return ReadSessionIdOptions(data, "sessions.commit");
}
Result<std::string> ParseSessionMonitorOptions(const Json& data) {
  return ReadSessionIdOptions(data, "sessions.monitor");
}

// Rollback needs nothing beyond the session id, so it wraps the shared reader's result.
Result<SessionRollbackOptions> ParseSessionRollbackOptions(const Json& data) {
  VORN_ASSIGN_OR_RETURN(std::string id, ReadSessionIdOptions(data, "sessions.rollback"));
  return Result<SessionRollbackOptions>(SessionRollbackOptions{std::move(id)});
}

Result<SessionCloseOptions> ParseSessionCloseOptions(const Json& data) {
  VORN_ASSIGN_OR_RETURN(std::string id, ReadSessionIdOptions(data, "sessions.close"));
  SessionCloseOptions options;
  options.session_id = std::move(id);
  // This runs only after the id has been accepted. So {"no_rollback":"true"} reports the missing
  // session_id, and a present null here is a wrong kind.
  if (const Json* no_rollback = base::FindMember(data, "no_rollback")) {
    if (!no_rollback->is_boolean()) return base::Status(codes::kInvalidFieldType, "field must be bool: no_rollback");
    options.no_rollback = no_rollback->get<bool>();
  }
  return options;
}

}  // namespace vorn_policy::service
