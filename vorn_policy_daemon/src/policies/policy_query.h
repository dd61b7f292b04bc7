#pragma once

// policies.query: what the host holds now for the thing one policy
// controls, as its query script reports it, beside the policy's stored
// state and desired parameters. Before the query script runs, the policy is
// re-verified wherever the state machine allows a verify in its state; that
// verify is a policy step that may move the state and is recorded as a
// "policies.query.verify" event. The query script itself changes nothing.
//
// Runs on the request thread, which holds the policy runtime mutex; scripts
// run to their end one after the other. Every outcome, failures included,
// is a filled PolicyQueryResult; nothing is thrown or logged.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "policy/policy_step.h"
#include "policy/script_runner.h"
#include "resources/catalog.h"
#include "store/store.h"

namespace vorn_policy::policies {

enum class QueryValueKind {
  kUnknown,  // the query script did not run
  kKnown,    // it ran and gave a usable value
  kError,    // it was started and failed, or its output was unusable
};

// "unknown", "known", "error".
std::string_view QueryValueKindName(QueryValueKind kind);

// What the query found on the host.
struct PolicyQueryCurrent {
  QueryValueKind kind = QueryValueKind::kUnknown;
  base::Json value;     // the output in canonical form when known; null otherwise
  std::string message;  // empty when known; otherwise why there is no value
  // Read just before the query script started; set for known and error.
  std::optional<std::int64_t> queried_at;
  // Set when the script's run returned a result.
  std::optional<std::int32_t> exit_code;
  std::optional<bool> stdout_truncated;
  std::optional<bool> stderr_truncated;
};

struct PolicyQueryResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string policy_id;                      // the requested id, in every outcome
  std::optional<store::PolicyState> state;    // absent when no record was read
  bool query_supported = false;               // false until the policy's resource was found
  policy::VerifyResult verify_status = policy::VerifyResult::kUnknown;
  base::Json desired;  // the stored desired parameters; null when unread or invalid
  PolicyQueryCurrent current;
};

PolicyQueryCurrent MakeUnknownQueryCurrent(std::string message);

// `run` is null when the run returned no result.
PolicyQueryCurrent MakeErrorQueryCurrent(std::string message, const policy::ScriptRunResult* run,
                                         std::int64_t queried_at);

struct QueryVerifyOutcome {
  store::PolicyState state = store::PolicyState::kCreated;  // after the step
  policy::VerifyResult verify_result = policy::VerifyResult::kNotRun;
};

// The verify before a query: nothing at all before APPLIED or where verify
// is rejected ("not_run"); otherwise the policy's verify script as a policy
// step. A failure is what the step could not get past (the script runner,
// the state write, the event); whatever was written before it stays.
base::Result<QueryVerifyOutcome> RunQueryVerifyStep(store::Store& store, const store::PolicyCurrentRow& row,
                                                    const resources::Policy& policy);

// Loads the resource tree afresh for this one query, also inside a session,
// profile or target query.
void RunPolicyQuery(PolicyQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                    const std::string& policy_id);

}  // namespace vorn_policy::policies
