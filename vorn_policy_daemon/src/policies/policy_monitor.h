#pragma once

// policies.monitor: the monitor check of one monitored policy, at once, on
// request. A policy under monitor is verified; one in a failed monitor
// state, or put there by that verify, is repaired by its apply script and
// verified once more. A verify that fails after a repair is not repaired
// again in the same request. Each step is a monitor action (a policy step
// recorded with the policy as its source) and is reported as two progress
// records, "running" and then its outcome.
//
// Runs on the request thread, which holds the policy runtime mutex, so no
// scheduler step runs meanwhile. Every outcome is written into the result;
// nothing is thrown.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "policy/monitor_actions.h"
#include "policy/progress_emitter.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policies {

struct PolicyMonitorResult {
  // A success only when the run ended in MONITORED_COMMITTED; a run that
  // ended elsewhere carries that state's name as its code.
  base::Status status = base::UnsetStatus();
  std::string policy_id;  // the requested id, in every outcome
  // Both absent in a failure: what a run gathered before it is dropped.
  std::optional<std::string> initial_state;
  std::optional<std::string> final_state;
  std::vector<policy::MonitorActionResult> steps;
  std::int64_t steps_total = 0;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  std::int64_t skipped = 0;
};

// What every step of one run works with; it owns nothing and lives for the
// run.
struct MonitorStepContext {
  const policy::ProgressEmitter& emit;
  const std::string& policy_id;
  store::Store& store;
  // The policy's record as the last step left it.
  base::Result<store::PolicyCurrentRow>& live;
  // Loaded once per request, not between steps.
  const resources::Policy& policy;
  PolicyMonitorResult& result;
};

// The policy's stored record; POLICY_NOT_FOUND "policy live record not
// found: <id>" when it has none.
base::Result<store::PolicyCurrentRow> LoadPolicyLiveRecord(store::Store& store, std::string_view policy_id);

// One step with `action`: "running", the action, its count, its outcome
// record, then the record read again into `context.live`. A failure is what
// the step could not get past (a refused record, the action, the store).
base::Result<store::PolicyCurrentRow> RunMonitorSteps(MonitorStepContext& context, policy::MonitorActionFn action);

// Checks, in order, before anything runs or is sent: a clean resource tree,
// the policy in it, its monitor capability, its stored record, a monitor
// state. Then the one to three steps of the plan.
void RunPolicyMonitor(PolicyMonitorResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                      const std::string& policy_id, const policy::ProgressEmitter& emit);

}  // namespace vorn_policy::policies
