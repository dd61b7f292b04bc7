#pragma once

// The payload of every event the daemon records: a compact JSON object whose
// members keep the order they are added in. The order of each kind of event
// is part of what is stored, so it is fixed by the code that records that
// kind; this builder fixes how each kind of value is written, so that two
// events never disagree on how a state, a count or a script run looks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "policy/script_runner.h"
#include "store/states.h"

namespace vorn_policy::policy {

class EventPayload {
 public:
  EventPayload& Text(std::string_view key, std::string_view text);
  EventPayload& Int(std::string_view key, std::int64_t number);
  EventPayload& Flag(std::string_view key, bool flag);
  EventPayload& Value(std::string_view key, base::Json value);
  // The stored names of the two stored enumerations.
  EventPayload& State(std::string_view key, store::PolicyState state);
  // The state's name, or null when there is none.
  EventPayload& State(std::string_view key, const std::optional<store::PolicyState>& state);
  EventPayload& Stage(std::string_view key, store::SessionStatus status);
  // The figures of a script run: its exit code under `exit_key`, the byte
  // lengths of its captured output and whether each was cut, and the output
  // file's error when the run has one. The output itself is never recorded.
  EventPayload& ScriptRun(const ScriptRunResult& run, std::string_view exit_key = "exit_code");

  // Compact text; invalid UTF-8 from a script or a file is replaced.
  std::string Dump() const;

 private:
  base::Json members_ = base::Json::object();
};

}  // namespace vorn_policy::policy
