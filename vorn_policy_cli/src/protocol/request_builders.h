#pragma once

// One builder per kind of request the client sends, the commands' and the
// session-id lookup of shell completion. Builders only make records: they
// neither send nor print, and apart from the id check of
// events_list_request they pass every value on unchanged for the daemon to
// judge. Members a builder sends "when given" are left out when absent, but
// an empty text or a zero is still sent. Single-threaded (one request
// counter per process).

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/envelope.h"

namespace vorn_cli {

// "ctl-<pid>-<wall-clock ns>-<counter>"; the counter starts at 1.
std::string new_request_id();

// Takes `data` as it is; no data gives a new empty object.
RequestEnvelope make_request(std::string module, std::string action, std::optional<JsonObject> data = std::nullopt);

RequestEnvelope resources_check_request();
RequestEnvelope resources_list_request();
RequestEnvelope resource_list_request(const std::string& module);
RequestEnvelope resource_show_request(const std::string& module, const std::string& id_field,
                                      const std::string& resource_id);
RequestEnvelope resource_check_request(const std::string& module, const std::string& id_field,
                                       const std::optional<std::string>& resource_id = std::nullopt);

RequestEnvelope session_create_request(const std::string& target_id, const std::string& mode, bool confirmed = false,
                                       const std::string& confirmed_plan_signature = "");
RequestEnvelope session_list_request();
RequestEnvelope session_id_request(const std::string& action, const std::string& session_id);
RequestEnvelope session_export_params_request(const std::string& session_id,
                                              const std::optional<std::string>& policy_id = std::nullopt);
RequestEnvelope session_import_params_request(const std::string& session_id, const std::string& toml_text,
                                              const std::string& mode, bool confirmed = false,
                                              const std::string& confirmed_plan_signature = "");
RequestEnvelope session_close_request(const std::string& session_id, bool no_rollback);

RequestEnvelope policy_export_params_request(const std::string& policy_id);
RequestEnvelope policy_import_params_request(const std::string& policy_id, const std::string& toml_text,
                                             const std::string& mode, bool confirmed = false,
                                             const std::string& confirmed_plan_signature = "");
RequestEnvelope policy_status_request(const std::string& policy_id);
RequestEnvelope policy_monitor_request(const std::string& policy_id);

// Exactly one of the two ids must be given; otherwise InvalidValueError
// "must set exactly one of session_id or policy_id", and no id is used up.
RequestEnvelope events_list_request(const std::optional<std::string>& session_id = std::nullopt,
                                    const std::optional<std::string>& policy_id = std::nullopt,
                                    std::optional<std::int64_t> after_event_id = std::nullopt,
                                    std::optional<std::int64_t> page_size = std::nullopt);

// The one page of sessions that completion offers ids from. Its id,
// "completion-<pid>-<wall-clock ns>", takes no value of the counter.
RequestEnvelope completion_session_list_request(std::int64_t page_size);

}  // namespace vorn_cli
