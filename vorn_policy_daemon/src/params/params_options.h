#pragma once

// What the parameter export and import bodies take besides the resources
// root and the store: the options their request readers produce.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn_policy::params {

struct ParamsExportOptions {
  std::string session_id;
  // Set when the export is limited to this one policy of the session.
  std::optional<std::string> policy_id;
};

enum class ParamsImportMode : std::int32_t {
  kPlan = 0,     // build and answer the plan only
  kExecute = 1,  // build the plan and carry it out
};

// "plan" or "execute".
inline const char* ParamsImportModeName(ParamsImportMode mode) {
  return mode == ParamsImportMode::kExecute ? "execute" : "plan";
}

struct SessionImportParamsOptions {
  std::string session_id;
  std::string toml_text;
  ParamsImportMode mode = ParamsImportMode::kPlan;
  bool confirmed = false;
  std::string confirmed_plan_signature;
  // Never read from the request: the dispatcher's knowledge of whether the
  // monitor scheduler runs, set before the body is called.
  bool monitor_running = false;
};

struct PolicyImportParamsOptions {
  std::string policy_id;
  std::string toml_text;
  ParamsImportMode mode = ParamsImportMode::kPlan;
  bool confirmed = false;
  std::string confirmed_plan_signature;
  bool monitor_running = false;  // as for a session import
};

}  // namespace vorn_policy::params
