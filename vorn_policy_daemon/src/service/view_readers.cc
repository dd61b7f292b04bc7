/*
 * Turns the `data` of the view requests into typed options. The seven one-id readers differ only
 * in the request name and key they pass to ReadRequiredIdOptions. ParseEventsListOptions runs its
 * checks in a fixed order: object shape, then each id through ReadOptionalIdField, then the
 * exactly-one rule, then page_size, then after_event_id. It returns at the first failure, so a
 * request with several faults is told only of the earliest.
 */
#include "service/view_readers.h"

#include <optional>
#include <utility>

#include "service/session_readers.h"

namespace vorn_policy::service {

using base::Json;
using base::Result;
using base::Status;
using events::EventsListOptions;

namespace {

// An absent key gives an empty optional rather than an error, while a present null counts as given
// and fails the int64 check like any other non-integer.
Result<std::optional<std::int64_t>> ReadOptionalInt64Field(const Json& data, std::string_view key) {
  using R = Result<std::optional<std::int64_t>>;
  const Json* member = base::FindMember(data, key);
  if (member == nullptr) return R(std::nullopt);
  if (!base::IsInt64(*member)) return Status(codes::kInvalidFieldType, "field must be int64: " + std::string(key));
  return R(std::optional<std::int64_t>(member->get<std::int64_t>()));
}

}  // namespace

Result<std::string> ParseSessionStatusOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "sessions.status", "session_id");
}
Result<std::string> ParseSessionQueryOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "sessions.query", "session_id");
}
Result<std::string> ParsePolicyStatusOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "policies.status", "policy_id");
}
Result<std::string> ParsePolicyQueryOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "policies.query", "policy_id");
}
Result<std::string> ParsePolicyMonitorOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "policies.monitor", "policy_id");
}
Result<std::string> ParseProfileQueryOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "profiles.query", "profile_id");
}
Result<std::string> ParseTargetQueryOptions(const Json& data) {
  return ReadRequiredIdOptions(data, "targets.query", "target_id");
}

Result<EventsListOptions> ParseEventsListOptions(const Json& data) {
  if (!data.is_object()) return Status(codes::kInvalidRequest, "events.list data must be object");
  EventsListOptions options;
  VORN_ASSIGN_OR_RETURN(options.session_id, ReadOptionalIdField(data, "session_id"));
  VORN_ASSIGN_OR_RETURN(options.policy_id, ReadOptionalIdField(data, "policy_id"));
  // The two has_value flags being equal means both or neither were given; both set yields
  // kInvalidFieldValue, neither yields kMissingField, with one shared message.
  if (options.session_id.has_value() == options.policy_id.has_value()) {
    return Status(options.session_id.has_value() ? codes::kInvalidFieldValue : codes::kMissingField,
                  "must set exactly one of session_id or policy_id");
  }

  VORN_ASSIGN_OR_RETURN(std::optional<std::int64_t> page_size, ReadOptionalInt64Field(data, "page_size"));
  // Absent page_size becomes -1, the no-limit value, so a request with {"page_size":-1} and one
  // without it produce the same options.
  options.page_size = page_size.value_or(-1);
  // Only 0 and values below -1 are refused here: -2 and INT64_MIN fail, while 1 and INT64_MAX
  // pass.
  if (options.page_size == 0 || options.page_size < -1) {
    return Status(codes::kInvalidFieldValue, "page_size must be -1 or a positive integer");
  }

  VORN_ASSIGN_OR_RETURN(options.after_event_id, ReadOptionalInt64Field(data, "after_event_id"));
  // Zero is accepted as a cursor; only negatives are refused, and only when the key is present.
  if (options.after_event_id.has_value() && *options.after_event_id < 0) {
    return Status(codes::kInvalidFieldValue, "after_event_id must be >= 0");
  }
  return Result<EventsListOptions>(std::move(options));
}

}  // namespace vorn_policy::service
