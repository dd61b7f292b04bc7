#pragma once

// One monitor step on one policy: monitor_verify runs its verify script,
// monitor_apply its apply script. Each asks the state machine, runs the
// script, stores the next state by compare-and-set and records one event.
// Neither locks anything nor reads the resource tree: the caller holds the
// policy runtime mutex and hands in the current record and the policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "store/states.h"
#include "policy/script_runner.h"
#include "policy/state_machine.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policy {

struct MonitorActionResult {
  // The script ran, its verdict was success and the new state was stored.
  bool succeeded = false;
  std::string action;  // "monitor_verify" or "monitor_apply"
  std::string policy_id;
  store::PolicyState before_state = store::PolicyState::kCreated;
  // The state stored by this action; before_state when nothing was stored.
  store::PolicyState after_state = store::PolicyState::kCreated;
  std::string acceptance;  // AcceptanceName of the decision
  std::string outcome;     // "ok", "failed" or "skipped"
  // monitor_verify only: "pass", "fail", "unknown" or "not_run".
  std::optional<std::string> verify_result;
  // Set whenever the script ran.
  std::optional<std::int32_t> exit_code;
  std::string message;
};

// The starting record: not succeeded, both states the row's, nothing run.
MonitorActionResult MakeMonitorActionResult(PolicyAction action, const store::PolicyCurrentRow& row,
                                            const TransitionDecision& decision);

// The two actions share one signature so that callers can hold either
// through one function pointer type.
using MonitorActionFn = base::Result<MonitorActionResult> (*)(store::Store& store, const store::PolicyCurrentRow& row,
                                                              const resources::Policy& policy,
                                                              std::string_view source_type,
                                                              std::string_view source_id);

base::Result<MonitorActionResult> RunMonitorVerify(store::Store& store, const store::PolicyCurrentRow& row,
                                                   const resources::Policy& policy, std::string_view source_type,
                                                   std::string_view source_id);

base::Result<MonitorActionResult> RunMonitorApply(store::Store& store, const store::PolicyCurrentRow& row,
                                                  const resources::Policy& policy, std::string_view source_type,
                                                  std::string_view source_id);

// Inserts the "monitor.verify" / "monitor.apply" event of one action;
// `run` is the script run, or null when no script ran.
base::Status RecordMonitorEvent(store::Store& store, const store::PolicyCurrentRow& row,
                                std::optional<store::PolicyState> next_state_on_success,
                                std::optional<store::PolicyState> next_state_on_failure,
                                const MonitorActionResult& result, const ScriptRunResult* run,
                                std::string_view source_type, std::string_view source_id, std::int64_t created_at);

}  // namespace vorn_policy::policy
