/*
 * Each setter stores one member in a JSON object and returns the builder so calls chain; Dump
 * writes the object compactly. States and stages go through Text as their stored names, so every
 * event writes them alike.
 */
#include "policy/event_payload.h"

#include <utility>

namespace vorn_policy::policy {

EventPayload& EventPayload::Text(std::string_view key, std::string_view text) {
  members_[std::string(key)] = std::string(text);
  return *this;
}

EventPayload& EventPayload::Int(std::string_view key, std::int64_t number) {
  members_[std::string(key)] = number;
  return *this;
}

EventPayload& EventPayload::Flag(std::string_view key, bool flag) {
  members_[std::string(key)] = flag;
  return *this;
}

EventPayload& EventPayload::Value(std::string_view key, base::Json value) {
  members_[std::string(key)] = std::move(value);
  return *this;
}

EventPayload& EventPayload::State(std::string_view key, store::PolicyState state) {
  return Text(key, store::PolicyStateName(state));
}

EventPayload& EventPayload::State(std::string_view key, const std::optional<store::PolicyState>& state) {
  // An absent state is written as JSON null rather than left out, so the key is always present.
  if (!state.has_value()) return Value(key, base::Json(nullptr));
  return State(key, *state);
}

EventPayload& EventPayload::Stage(std::string_view key, store::SessionStatus status) {
  return Text(key, store::SessionStatusName(status));
}

EventPayload& EventPayload::ScriptRun(const ScriptRunResult& run, std::string_view exit_key) {
  Int(exit_key, run.exit_code);
  // Only the byte sizes of the text held in the run are stored, never the text itself.
  Int("stdout_len", static_cast<std::int64_t>(run.stdout_text.size()));
  Int("stderr_len", static_cast<std::int64_t>(run.stderr_text.size()));
  Flag("stdout_truncated", run.stdout_truncated);
  Flag("stderr_truncated", run.stderr_truncated);
  // This member appears only when the run has an output file error.
  if (run.output_json_error.has_value()) Text("output_json_error", *run.output_json_error);
  return *this;
}

std::string EventPayload::Dump() const { return base::DumpCompact(members_); }

}  // namespace vorn_policy::policy
