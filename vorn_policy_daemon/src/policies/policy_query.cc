/*
 * Answers a query on one policy, filling a PolicyQueryResult stage by stage. QueryPolicy reads the
 * stored record and its desired JSON, loads the catalog and finds the policy. RunQueryVerifyStep
 * then runs a journaled verify when the state allows one. If the policy can be queried,
 * RunQueryScript runs the query script and ReadQueryValue judges its output. Each stage returns at
 * its first failure, so the result keeps what was learnt up to that point. The current value is
 * "unknown" until the script is started, and after that it is "error" or "known".
 */
#include "policies/policy_query.h"

#include <utility>

#include "base/clock.h"
#include "policy/standing.h"
#include "policy/step_journal.h"
#include "resources/canonical_json.h"

namespace vorn_policy::policies {

using base::Json;
using base::Result;
using base::Status;
using policy::VerifyResult;

namespace {

// The query's output file, named to the script by VORN_QUERY_OUT_PATH.
constexpr std::string_view kQueryOutputVariable = "VORN_QUERY_OUT_PATH";
constexpr std::string_view kQueryOutputFile = "query.json";

// "null" is a valid stored value; any other text that reads as null (white
// space around it) is not one the store ever wrote.
Result<Json> ParseStoredDesired(const std::string& text) {
  Result<Json> parsed = resources::ParseCanonicalJson(text);
  // For example, " null " parses to null but is not the exact text "null", so it is rejected as
  // internal.
  if (!parsed.ok() || (parsed->is_null() && text != "null")) {
    return Status(codes::kInternalError, "stored desired json is invalid");
  }
  return parsed;
}

// Judges the query script's run: a value only from an exit status of 0 and
// an output that parses, has a canonical form and parses again from it.
Result<Json> ReadQueryValue(const policy::ScriptRunResult& run, const std::string& policy_id,
                            std::string& current_message) {
  // The status message and the current message can differ. On a parse failure, for example, the
  // status carries the parser's detail, while current only says "query output json parse failed".
  auto invalid = [&current_message](std::string message, std::string current) -> Status {
    current_message = std::move(current);
    return Status(codes::kQueryOutputInvalid, std::move(message));
  };
  // A nonzero exit is judged before the output is looked at, so an exit of 1 with valid JSON still
  // fails.
  if (run.exit_code != 0) {
    current_message = "query script failed";
    return Status(codes::kQueryScriptFailed, "query script failed: " + policy_id);
  }
  if (run.output_json_error.has_value()) return invalid(*run.output_json_error, *run.output_json_error);
  if (!run.output_json.has_value()) return invalid("missing query output json", "missing query output json");
  Result<Json> output = base::ParseJsonStrict(*run.output_json);
  if (!output.ok()) {
    return invalid("query output json parse failed: " + output.status().message(), "query output json parse failed");
  }
  // The value is parsed back from its canonical text, so the value returned is exactly what that
  // text reads as.
  Result<std::string> canonical = resources::ToCanonicalJson(*output);
  if (!canonical.ok()) return invalid(canonical.status().message(), canonical.status().message());
  Result<Json> value = base::ParseJsonStrict(*canonical);
  if (!value.ok()) {
    return invalid("canonical query output parse failed: " + value.status().message(),
                   "canonical query output parse failed");
  }
  return value;
}

// Steps 7 to 9: the query script and its output, for a policy that can be
// queried; fills the success or the failure into `result`.
void RunQueryScript(PolicyQueryResult& result, const store::PolicyCurrentRow& row, const resources::Policy& policy) {
  policy::ScriptRunOptions options;
  options.output_env_var = std::string(kQueryOutputVariable);
  options.output_file_name = std::string(kQueryOutputFile);
  options.resources_root = policy.resources_root;
  // The time is taken before the script starts.
  const std::int64_t queried_at = base::NowUnixSeconds();
  const std::optional<std::filesystem::path> script = policy::ScriptPathFor(policy, policy::PolicyAction::kQuery);
  Result<policy::ScriptRunResult> run =
      script.has_value()
          ? policy::RunPolicyScript(policy.policy_id, policy::PolicyActionName(policy::PolicyAction::kQuery),
                                    policy.policy_dir, *script, row.desired_canonical_json, options)
          : Result<policy::ScriptRunResult>(Status(codes::kInternalError, "missing script for action"));
  if (!run.ok()) {
    // No run result exists here, so nullptr leaves the exit code and truncation flags unset.
    result.current = MakeErrorQueryCurrent(run.status().message(), nullptr, queried_at);
    result.status = run.status();
    return;
  }
  std::string current_message;
  Result<Json> value = ReadQueryValue(*run, result.policy_id, current_message);
  // The run's figures go with the value as with a failure.
  result.current = MakeErrorQueryCurrent(std::move(current_message), &*run, queried_at);
  if (!value.ok()) {
    result.status = value.status();
    return;
  }
  result.current.kind = QueryValueKind::kKnown;
  result.current.value = std::move(*value);
  result.status = base::OkStatus("policy query: " + result.policy_id);
}

// Steps 1 to 6, each failure leaving the result with what the query had
// learnt so far; the current value stays "query did not run" until the
// query script is started.
void QueryPolicy(PolicyQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                 const std::string& policy_id) {
  result = PolicyQueryResult{};
  result.policy_id = policy_id;
  // This message stays unless the policy lacks query support or the query script is started.
  result.current = MakeUnknownQueryCurrent("query did not run");

  Result<std::optional<store::PolicyCurrentRow>> read = store.GetPolicyCurrent(policy_id);
  if (!read.ok()) {
    result.status = read.status();
    return;
  }
  if (!read->has_value()) {
    result.status = Status(codes::kPolicyNotFound, "policy not found: " + policy_id);
    return;
  }
  const store::PolicyCurrentRow& row = **read;
  result.state = row.state;
  // This is a first verify status taken from the state alone. It is replaced by the verify step's
  // own result further down.
  result.verify_status = policy::VerifyResultWithoutRun(row.state);

  Result<Json> desired = ParseStoredDesired(row.desired_canonical_json);
  if (!desired.ok()) {
    result.status = desired.status();
    return;
  }
  result.desired = std::move(*desired);

  Result<resources::Catalog> catalog = resources::LoadCleanCatalog(resources_dir);
  if (!catalog.ok()) {
    result.status = catalog.status();
    return;
  }
  auto found = catalog->policies.find(policy_id);
  if (found == catalog->policies.end()) {
    result.status = Status(codes::kPolicyResourceNotFound, "policy resource not found: " + policy_id);
    return;
  }
  const resources::Policy& policy = found->second;
  // Recorded before the verify, so it is reported even when the verify step fails.
  result.query_supported = policy.capability_query;

  Result<QueryVerifyOutcome> verified = RunQueryVerifyStep(store, row, policy);
  if (!verified.ok()) {
    // A failed verify step leaves its result unknown rather than the value taken from the state.
    result.verify_status = VerifyResult::kUnknown;
    result.status = verified.status();
    return;
  }
  // The state the verify stored replaces the one read at the start.
  result.state = verified->state;
  result.verify_status = verified->verify_result;

  // A policy without query support still succeeds after its verify, with an unknown current value.
  if (!policy.capability_query) {
    result.current = MakeUnknownQueryCurrent("policy does not support query");
    result.status = base::OkStatus("policy query: " + policy_id);
    return;
  }
  // The script receives the desired JSON of the row read at the start, not of the row after the
  // verify.
  RunQueryScript(result, row, policy);
}

}  // namespace

std::string_view QueryValueKindName(QueryValueKind kind) {
  switch (kind) {
    case QueryValueKind::kUnknown:
      return "unknown";
    case QueryValueKind::kKnown:
      return "known";
    case QueryValueKind::kError:
      return "error";
  }
  // Reached only for a value outside the three enumerators.
  return "unknown";
}

PolicyQueryCurrent MakeUnknownQueryCurrent(std::string message) {
  PolicyQueryCurrent current;
  current.kind = QueryValueKind::kUnknown;
  current.message = std::move(message);
  return current;
}

// With a null `run`, the exit code and truncation flags keep their defaults.
PolicyQueryCurrent MakeErrorQueryCurrent(std::string message, const policy::ScriptRunResult* run,
                                         std::int64_t queried_at) {
  PolicyQueryCurrent current;
  current.kind = QueryValueKind::kError;
  current.message = std::move(message);
  current.queried_at = queried_at;
  if (run != nullptr) {
    current.exit_code = run->exit_code;
    current.stdout_truncated = run->stdout_truncated;
    current.stderr_truncated = run->stderr_truncated;
  }
  return current;
}

Result<QueryVerifyOutcome> RunQueryVerifyStep(store::Store& store, const store::PolicyCurrentRow& row,
                                              const resources::Policy& policy) {
  // When the state does not allow a verify, nothing runs and nothing is journaled; the state is
  // returned unchanged with kNotRun.
  if (!policy::QueryMayVerify(row.state)) return QueryVerifyOutcome{row.state, VerifyResult::kNotRun};
  const policy::StepContext context{.store = store,
                                    .policy = policy,
                                    .action = policy::PolicyAction::kVerify,
                                    .caller = policy::StepCaller::kQueryVerify,
                                    .source_type = "policy",
                                    .source_id = policy.policy_id};
  // The verify's state and event in one commit, synced before the query
  // script starts.
  policy::StepJournal journal(store);
  // The journal is created before the step and finished after it, so the verify's state and event
  // are committed before the query script starts.
  VORN_ASSIGN_OR_RETURN(policy::StepOutcome outcome, policy::RunPolicyStep(context, row));
  VORN_RETURN_IF_ERROR(journal.Finish());
  // A step that gives no verify result counts as kNotRun.
  return QueryVerifyOutcome{outcome.after, outcome.verify_result.value_or(VerifyResult::kNotRun)};
}

void RunPolicyQuery(PolicyQueryResult& result, const std::filesystem::path& resources_dir, store::Store& store,
                    const std::string& policy_id) {
  QueryPolicy(result, resources_dir, store, policy_id);
}

}  // namespace vorn_policy::policies
