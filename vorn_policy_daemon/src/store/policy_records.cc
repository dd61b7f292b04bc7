/*
 * Reads and writes the policies_current, policies_archive and backups tables for Store, binding
 * each method's arguments to one fixed SQL string. Writes go through detail::RunWrite. Writes that
 * name a current policy and must find it go through RunWriteOnPolicy, which turns zero changed
 * rows into a not-found status; CompareAndSetPolicyState instead returns the change count as a
 * bool. Reads decode rows with DecodePolicyCurrent, which turns the stored state text back into a
 * PolicyState. States are stored as the text from PolicyStateName, so reads fail on any text that
 * ParsePolicyState does not accept.
 */
#include <sqlite3.h>

#include "store/statement_helpers.h"
#include "store/store.h"

namespace vorn_policy::store {
namespace {

using detail::Param;

// No OR REPLACE, so a second row with the same policy_id fails the step with a UNIQUE constraint
// error, and the first row stays as it was.
constexpr std::string_view kInsertPolicyCurrent =
    "INSERT INTO policies_current(  policy_id, desired_signature, desired_canonical_json, state, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6);";
// policy_id is the primary key, so this matches at most one row.
constexpr std::string_view kGetPolicyCurrent =
    "SELECT policy_id, desired_signature, desired_canonical_json, state, created_at, updated_at FROM "
    "policies_current WHERE policy_id=?1;";
// The IN list compares exact text, so a state stored in another case is not selected; rows come
// back sorted by policy_id.
constexpr std::string_view kListMonitoredPolicies =
    "SELECT policy_id, desired_signature, desired_canonical_json, state, created_at, updated_at FROM "
    "policies_current WHERE state IN ('MONITORED_COMMITTED', 'MONITORED_APPLIED', 'MONITOR_VERIFY_FAILED') ORDER BY "
    "policy_id ASC;";
constexpr std::string_view kUpdatePolicyState =
    "UPDATE policies_current SET state=?2, updated_at=?3 WHERE policy_id=?1;";
// The row changes only if the id, the current state and the signature all match. The call site
// binds the signature last, as ?5.
constexpr std::string_view kCompareAndSetPolicyState =
    "UPDATE policies_current SET state=?3, updated_at=?4 WHERE policy_id=?1 AND state=?2 AND desired_signature=?5;";
constexpr std::string_view kUpdatePolicyDesired =
    "UPDATE policies_current SET desired_signature=?2, desired_canonical_json=?3, updated_at=?4 WHERE "
    "policy_id=?1;";
constexpr std::string_view kDeletePolicyCurrent = "DELETE FROM policies_current WHERE policy_id=?1;";
// end_state is always the literal UNLIVE. Nothing here stops the same policy_id from being
// archived more than once.
constexpr std::string_view kInsertPolicyArchive =
    "INSERT INTO policies_archive(  policy_id, desired_signature, desired_canonical_json, end_state, end_reason, "
    "ended_at, related_session_ids) VALUES (?1, ?2, ?3, 'UNLIVE', ?4, ?5, ?6);";
// REPLACE keeps one row per policy_id and overwrites both backup_json and created_at.
constexpr std::string_view kUpsertBackup =
    "INSERT OR REPLACE INTO backups(policy_id, backup_json, created_at) VALUES (?1, ?2, ?3);";
constexpr std::string_view kGetBackupJson = "SELECT backup_json FROM backups WHERE policy_id=?1;";
constexpr std::string_view kDeleteBackup = "DELETE FROM backups WHERE policy_id=?1;";

// The status message seen by callers also carries the policy id, as "policy not found: ghost".
constexpr char kPolicyNotFoundMessage[] = "policy not found";

// The state is parsed first, so a bad stored name fails the whole read.
Result<PolicyCurrentRow> DecodePolicyCurrent(const Statement& statement) {
  VORN_ASSIGN_OR_RETURN(PolicyState state, ParsePolicyState(statement.ColumnText(3)));
  PolicyCurrentRow row;
  // The column indexes follow the SELECT order shared by kGetPolicyCurrent and
  // kListMonitoredPolicies.
  row.policy_id = statement.ColumnText(0);
  row.desired_signature = statement.ColumnText(1);
  row.desired_canonical_json = statement.ColumnText(2);
  row.state = state;
  row.created_at = statement.ColumnInt64(4);
  row.updated_at = statement.ColumnInt64(5);
  return row;
}

// A write whose target row must exist.
Status RunWriteOnPolicy(Store& store, std::string_view sql, std::string_view policy_id,
                        std::initializer_list<Param> params) {
  VORN_RETURN_IF_ERROR(detail::RunWrite(store, sql, params));
  // A failed write returns its own error first. Only a successful write that changed no row
  // becomes kPolicyNotFound.
  return CheckRowsChanged(store.connection(), codes::kPolicyNotFound, kPolicyNotFoundMessage, policy_id);
}

}  // namespace

Status Store::InsertPolicyCurrent(const PolicyCurrentRow& row) {
  return detail::RunWrite(*this, kInsertPolicyCurrent,
                          {Param::Text(row.policy_id), Param::Text(row.desired_signature),
                           Param::Text(row.desired_canonical_json), Param::Text(PolicyStateName(row.state)),
                           Param::Int64(row.created_at), Param::Int64(row.updated_at)});
}

// A missing row is an ok result holding nullopt, while the write methods report a missing policy
// as an error.
Result<std::optional<PolicyCurrentRow>> Store::GetPolicyCurrent(std::string_view policy_id) {
  using R = Result<std::optional<PolicyCurrentRow>>;
  VORN_ASSIGN_OR_RETURN(Statement statement, detail::PrepareBound(*this, kGetPolicyCurrent, {Param::Text(policy_id)}));
  VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
  if (!stepped) return R(std::nullopt);
  VORN_ASSIGN_OR_RETURN(PolicyCurrentRow row, DecodePolicyCurrent(statement));
  return R(std::move(row));
}

// An empty table gives an empty vector. The first row whose state fails to decode fails the whole
// call, and the rows gathered so far are dropped.
Result<std::vector<PolicyCurrentRow>> Store::ListMonitoredPolicies() {
  VORN_ASSIGN_OR_RETURN(Statement statement, PrepareKept(kListMonitoredPolicies));
  std::vector<PolicyCurrentRow> rows;
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
    if (!stepped) break;
    VORN_ASSIGN_OR_RETURN(PolicyCurrentRow row, DecodePolicyCurrent(statement));
    rows.push_back(std::move(row));
  }
  return rows;
}

// A row that matches keeps the update even when it already holds that state; for example, APPLIED
// set to APPLIED still counts as found.
Status Store::UpdatePolicyState(std::string_view policy_id, PolicyState state, std::int64_t updated_at) {
  return RunWriteOnPolicy(
      *this, kUpdatePolicyState, policy_id,
      {Param::Text(policy_id), Param::Text(PolicyStateName(state)), Param::Int64(updated_at)});
}

Result<bool> Store::CompareAndSetPolicyState(std::string_view policy_id, PolicyState expected_state,
                                             PolicyState new_state, std::string_view expected_signature,
                                             std::int64_t updated_at) {
  // Example: for row p1 in MONITORED_COMMITTED with sig-1, a call that expects sig-0 changes
  // nothing and returns false, while a step error such as a trigger abort is returned as a failed
  // Result.
  VORN_RETURN_IF_ERROR(detail::RunWrite(
      *this, kCompareAndSetPolicyState,
      {Param::Text(policy_id), Param::Text(PolicyStateName(expected_state)),
       Param::Text(PolicyStateName(new_state)), Param::Int64(updated_at), Param::Text(expected_signature)}));
  // A mismatch or a missing row is an answer, not an error.
  return Result<bool>(sqlite3_changes64(connection()) > 0);
}

// state and created_at are left as they were.
Status Store::UpdatePolicyDesired(std::string_view policy_id, std::string_view desired_signature,
                                  std::string_view desired_canonical_json, std::int64_t updated_at) {
  return RunWriteOnPolicy(*this, kUpdatePolicyDesired, policy_id,
                          {Param::Text(policy_id), Param::Text(desired_signature),
                           Param::Text(desired_canonical_json), Param::Int64(updated_at)});
}

Status Store::DeletePolicyCurrent(std::string_view policy_id) {
  return RunWriteOnPolicy(*this, kDeletePolicyCurrent, policy_id, {Param::Text(policy_id)});
}

Status Store::InsertPolicyArchive(std::string_view policy_id, std::string_view desired_signature,
                                  std::string_view desired_canonical_json, std::string_view end_reason,
                                  std::int64_t ended_at, std::optional<std::string_view> related_session_ids) {
  // A nullopt related_session_ids is stored as NULL, while an empty view is stored as empty text.
  return detail::RunWrite(*this, kInsertPolicyArchive,
                          {Param::Text(policy_id), Param::Text(desired_signature),
                           Param::Text(desired_canonical_json), Param::Text(end_reason), Param::Int64(ended_at),
                           Param::OptionalText(related_session_ids)});
}

Status Store::UpsertBackup(std::string_view policy_id, std::string_view backup_json, std::int64_t created_at) {
  return detail::RunWrite(*this, kUpsertBackup,
                          {Param::Text(policy_id), Param::Text(backup_json), Param::Int64(created_at)});
}

Result<std::optional<std::string>> Store::GetBackupJson(std::string_view policy_id) {
  using R = Result<std::optional<std::string>>;
  VORN_ASSIGN_OR_RETURN(Statement statement, detail::PrepareBound(*this, kGetBackupJson, {Param::Text(policy_id)}));
  VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
  if (!stepped) return R(std::nullopt);
  // A stored empty backup_json comes back as an empty string, not nullopt.
  return R(statement.ColumnText(0));
}

Status Store::DeleteBackup(std::string_view policy_id) {
  // Uses plain RunWrite, so deleting a backup that does not exist is ok.
  return detail::RunWrite(*this, kDeleteBackup, {Param::Text(policy_id)});
}

}  // namespace vorn_policy::store
