/*
 * Turns each command's arguments into a RequestEnvelope. make_request stamps a fresh id, the
 * module and the action onto a data object, and the builders fill that object member by member.
 * Members are sent in the order they are assigned here, as the tests' dumps show, so reordering
 * the assignments changes the bytes sent. Ids join the process id, the wall-clock time and a
 * per-process counter, so two ids made in the same nanosecond still differ; completion's lookup
 * skips the counter.
 */
#include "protocol/request_builders.h"

#include <time.h>
#include <unistd.h>

#include <utility>

#include "protocol/errors.h"

namespace vorn_cli {
namespace {

// A plain counter with no guard; only new_request_id advances it, so a refused events request or a
// completion lookup leaves it alone.
std::uint64_t counter = 0;

// The data for requests that carry one id, such as show, status and monitor.
JsonObject one_member(const std::string& key, const std::string& value) {
  JsonObject data = JsonObject::object();
  data[key] = value;
  return data;
}

// Session and policy imports share this body and differ only in the name of the id member.
// confirmed and the signature are sent even when false and empty.
JsonObject import_data(const std::string& id_field, const std::string& id, const std::string& toml_text,
                       const std::string& mode, bool confirmed, const std::string& confirmed_plan_signature) {
  JsonObject data = JsonObject::object();
  data[id_field] = id;
  data["toml_text"] = toml_text;
  data["mode"] = mode;
  data["confirmed"] = confirmed;
  data["confirmed_plan_signature"] = confirmed_plan_signature;
  return data;
}

// "<pid>-<wall-clock ns>": what every request id of this process starts from.
std::string process_and_time() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Seconds are scaled to nanoseconds and the remainder added: tv_sec 2 and tv_nsec 5 give
  // 2000000005.
  const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  return std::to_string(::getpid()) + "-" + std::to_string(nanoseconds);
}

}  // namespace

// The counter is advanced before it is read, so the first id of a process ends in -1 and each call
// gets a new value.
std::string new_request_id() { return "ctl-" + process_and_time() + "-" + std::to_string(++counter); }

RequestEnvelope make_request(std::string module, std::string action, std::optional<JsonObject> data) {
  RequestEnvelope request;
  request.id = new_request_id();
  request.module = std::move(module);
  request.action = std::move(action);
  // With no data a new empty object is made on each call, so editing one envelope's data never
  // reaches another.
  request.data = data.has_value() ? std::move(*data) : JsonObject::object();
  return request;
}

RequestEnvelope resources_check_request() { return make_request("resources", "check"); }

RequestEnvelope resources_list_request() { return make_request("resources", "list"); }

RequestEnvelope resource_list_request(const std::string& module) { return make_request(module, "list"); }

RequestEnvelope resource_show_request(const std::string& module, const std::string& id_field,
                                      const std::string& resource_id) {
  return make_request(module, "show", one_member(id_field, resource_id));
}

RequestEnvelope resource_check_request(const std::string& module, const std::string& id_field,
                                       const std::optional<std::string>& resource_id) {
  JsonObject data = JsonObject::object();
  // Left out only when absent; an empty id is still sent.
  if (resource_id.has_value()) data[id_field] = *resource_id;
  return make_request(module, "check", std::move(data));
}

RequestEnvelope session_create_request(const std::string& target_id, const std::string& mode, bool confirmed,
                                       const std::string& confirmed_plan_signature) {
  JsonObject data = JsonObject::object();
  data["target_id"] = target_id;
  data["mode"] = mode;
  data["confirmed"] = confirmed;
  data["confirmed_plan_signature"] = confirmed_plan_signature;
  return make_request("sessions", "create", std::move(data));
}

RequestEnvelope session_list_request() { return make_request("sessions", "list"); }

// The action is passed through as given, so this serves any sessions action that takes only a
// session id, pre_check among them.
RequestEnvelope session_id_request(const std::string& action, const std::string& session_id) {
  return make_request("sessions", action, one_member("session_id", session_id));
}

RequestEnvelope session_export_params_request(const std::string& session_id,
                                              const std::optional<std::string>& policy_id) {
  JsonObject data = one_member("session_id", session_id);
  if (policy_id.has_value()) data["policy_id"] = *policy_id;
  return make_request("sessions", "export_params", std::move(data));
}

RequestEnvelope session_import_params_request(const std::string& session_id, const std::string& toml_text,
                                              const std::string& mode, bool confirmed,
                                              const std::string& confirmed_plan_signature) {
  return make_request("sessions", "import_params",
                      import_data("session_id", session_id, toml_text, mode, confirmed, confirmed_plan_signature));
}

RequestEnvelope session_close_request(const std::string& session_id, bool no_rollback) {
  JsonObject data = one_member("session_id", session_id);
  // Sent whether true or false.
  data["no_rollback"] = no_rollback;
  return make_request("sessions", "close", std::move(data));
}

RequestEnvelope policy_export_params_request(const std::string& policy_id) {
  return make_request("policies", "export_params", one_member("policy_id", policy_id));
}

RequestEnvelope policy_import_params_request(const std::string& policy_id, const std::string& toml_text,
                                             const std::string& mode, bool confirmed,
                                             const std::string& confirmed_plan_signature) {
  return make_request("policies", "import_params",
                      import_data("policy_id", policy_id, toml_text, mode, confirmed, confirmed_plan_signature));
}

RequestEnvelope policy_status_request(const std::string& policy_id) {
  return make_request("policies", "status", one_member("policy_id", policy_id));
}

RequestEnvelope policy_monitor_request(const std::string& policy_id) {
  return make_request("policies", "monitor", one_member("policy_id", policy_id));
}

RequestEnvelope events_list_request(const std::optional<std::string>& session_id,
                                    const std::optional<std::string>& policy_id,
                                    std::optional<std::int64_t> after_event_id,
                                    std::optional<std::int64_t> page_size) {
  // Equal presence means both ids or neither were given. The check comes before make_request so
  // that a refused request takes no counter value.
  if (session_id.has_value() == policy_id.has_value()) {
    throw InvalidValueError("must set exactly one of session_id or policy_id");
  }
  JsonObject data = JsonObject::object();
  if (session_id.has_value()) data["session_id"] = *session_id;
  if (policy_id.has_value()) data["policy_id"] = *policy_id;
  // Zero is a value here and is sent; only an absent option is left out.
  if (after_event_id.has_value()) data["after_event_id"] = *after_event_id;
  if (page_size.has_value()) data["page_size"] = *page_size;
  return make_request("events", "list", std::move(data));
}

RequestEnvelope completion_session_list_request(std::int64_t page_size) {
  // Filled in by hand rather than through make_request, which would call new_request_id and
  // advance the counter.
  RequestEnvelope request;
  request.id = "completion-" + process_and_time();
  request.module = "sessions";
  request.action = "list";
  request.data["page_size"] = page_size;
  return request;
}

}  // namespace vorn_cli
