/*
 * Keeps which sessions own which policies in policy_owners and reads that link in both directions.
 * Writes are single statements run through RunWrite, and plain id lists go through ListIds.
 * ListPolicyOwners joins each owner with its session row and decodes that session's state and
 * stage goal. It then compares the row count with a separate count to catch owners whose session
 * row is absent.
 */
#include "store/statement_helpers.h"
#include "store/store.h"

namespace vorn_policy::store {
namespace {

using detail::Param;

constexpr std::string_view kInsertPolicyOwner =
    "INSERT INTO policy_owners(policy_id, session_id, order_index, created_at) VALUES (?1, ?2, ?3, ?4);";
constexpr std::string_view kDeletePolicyOwner = "DELETE FROM policy_owners WHERE policy_id=?1 AND session_id=?2;";
constexpr std::string_view kCountPolicyOwners = "SELECT COUNT(1) FROM policy_owners WHERE policy_id=?1;";
// Equal order_index values fall back to policy_id. Indexes 0, 1, 1, 2 for z, b, a, c therefore
// list as z, a, b, c.
constexpr std::string_view kListSessionPolicyIds =
    "SELECT policy_id FROM policy_owners WHERE session_id=?1 ORDER BY order_index ASC, policy_id ASC;";
constexpr std::string_view kListPolicySessionIds =
    "SELECT session_id FROM policy_owners WHERE policy_id=?1 ORDER BY session_id ASC;";
// Lists the oldest session first, with ties broken by session id. The inner join returns only
// owners whose session row exists.
constexpr std::string_view kListPolicyOwners =
    "SELECT po.policy_id, po.session_id, po.created_at,        s.state, s.stage_goal, s.created_at, s.updated_at "
    "FROM policy_owners po JOIN sessions s ON s.session_id = po.session_id WHERE po.policy_id=?1 ORDER BY "
    "s.created_at ASC, po.session_id ASC;";

// Column 0 of every row, in the statement's order.
Result<std::vector<std::string>> ListIds(Store& store, std::string_view sql, std::string_view key) {
  VORN_ASSIGN_OR_RETURN(Statement statement, detail::PrepareBound(store, sql, {Param::Text(key)}));
  std::vector<std::string> ids;
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
    if (!stepped) break;
    ids.push_back(statement.ColumnText(0));
  }
  return ids;
}

// Parses the two stored names before filling the row, so an unrecognised state or stage goal fails
// the whole list with the parser's status. Column 2 is the owner's created_at, and columns 5 and 6
// are the session's created and updated times.
Result<PolicyOwnerRow> DecodeOwnerRow(const Statement& statement) {
  VORN_ASSIGN_OR_RETURN(SessionState state, ParseSessionState(statement.ColumnText(3)));
  VORN_ASSIGN_OR_RETURN(SessionStatus stage_goal, ParseSessionStatus(statement.ColumnText(4)));
  PolicyOwnerRow row;
  row.policy_id = statement.ColumnText(0);
  row.session_id = statement.ColumnText(1);
  row.session_state = state;
  row.session_stage_goal = stage_goal;
  row.created_at = statement.ColumnInt64(2);
  row.session_created_at = statement.ColumnInt64(5);
  row.session_updated_at = statement.ColumnInt64(6);
  return row;
}

}  // namespace

Status Store::InsertPolicyOwner(std::string_view policy_id, std::string_view session_id, std::int64_t order_index,
                                std::int64_t created_at) {
  return detail::RunWrite(*this, kInsertPolicyOwner,
                          {Param::Text(policy_id), Param::Text(session_id), Param::Int64(order_index),
                           Param::Int64(created_at)});
}

// As the tests show, deleting a pair that does not exist still succeeds.
Status Store::DeletePolicyOwner(std::string_view policy_id, std::string_view session_id) {
  return detail::RunWrite(*this, kDeletePolicyOwner, {Param::Text(policy_id), Param::Text(session_id)});
}

Result<std::int64_t> Store::CountPolicyOwners(std::string_view policy_id) {
  using R = Result<std::int64_t>;
  VORN_ASSIGN_OR_RETURN(Statement statement, detail::PrepareBound(*this, kCountPolicyOwners, {Param::Text(policy_id)}));
  VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
  // COUNT yields one row even when nothing matches, so a missing row is reported as an unexpected
  // result rather than taken as 0.
  if (!stepped) return base::Status(codes::kSqliteUnexpectedResult, "COUNT() returned no row");
  return R(statement.ColumnInt64(0));
}

Result<std::vector<std::string>> Store::ListSessionPolicyIds(std::string_view session_id) {
  return ListIds(*this, kListSessionPolicyIds, session_id);
}

Result<std::vector<std::string>> Store::ListPolicySessionIds(std::string_view policy_id) {
  return ListIds(*this, kListPolicySessionIds, policy_id);
}

Result<std::vector<PolicyOwnerRow>> Store::ListPolicyOwners(std::string_view policy_id) {
  std::vector<PolicyOwnerRow> rows;
  {
    VORN_ASSIGN_OR_RETURN(Statement statement,
                          detail::PrepareBound(*this, kListPolicyOwners, {Param::Text(policy_id)}));
    while (true) {
      VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
      if (!stepped) break;
      VORN_ASSIGN_OR_RETURN(PolicyOwnerRow row, DecodeOwnerRow(statement));
      rows.push_back(std::move(row));
    }
  }
  // The inner join silently drops an owner whose session row is gone; the
  // count of owner rows exposes it.
  VORN_ASSIGN_OR_RETURN(std::int64_t count, CountPolicyOwners(policy_id));
  // For example, if p is owned by s1 and by a session "gone" with no row, the join yields 1 row
  // against a count of 2, and the list fails naming p.
  if (count != static_cast<std::int64_t>(rows.size())) {
    return base::Status(codes::kInternalError, "policy owner points to missing session: " + std::string(policy_id));
  }
  return rows;
}

}  // namespace vorn_policy::store
