#pragma once

// One monitor step on one policy: monitor_verify runs its verify script,
// monitor_apply its apply script, each as a policy step whose state is
// stored by compare-and-set and whose event ("monitor.verify",
// "monitor.apply") names the given source. Neither locks anything nor reads
// the resource tree: the caller holds the policy runtime mutex and hands in
// the current record and the policy.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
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

}  // namespace vorn_policy::policy
