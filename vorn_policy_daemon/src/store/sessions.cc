#include <algorithm>
#include <optional>

#include "store/statement_helpers.h"
#include "store/store.h"

namespace vorn_policy::store {
namespace {

using detail::Param;

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions(  session_id, state, stage_goal, target_id, profile_id, selector_summary_json,  "
    "cursor_policy_id, reason_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10);";
constexpr std::string_view kUpdateSession =
    "UPDATE sessions SET state=?2, stage_goal=?3, cursor_policy_id=?4, reason_json=?5, updated_at=?6 WHERE "
    "session_id=?1;";
constexpr std::string_view kGetSession =
    "SELECT session_id, state, stage_goal, target_id, profile_id, selector_summary_json, cursor_policy_id, "
    "reason_json, created_at, updated_at FROM sessions WHERE session_id=?1;";
constexpr std::string_view kListSessions =
    "SELECT session_id, state, stage_goal, target_id, profile_id, selector_summary_json, cursor_policy_id, "
    "reason_json, created_at, updated_at FROM sessions ORDER BY created_at DESC, rowid DESC LIMIT ?1;";
// The same without a limit.
constexpr std::string_view kListAllSessions =
    "SELECT session_id, state, stage_goal, target_id, profile_id, selector_summary_json, cursor_policy_id, "
    "reason_json, created_at, updated_at FROM sessions ORDER BY created_at DESC, rowid DESC;";
// Every session in the table's own order, with what the listed order is
// decided by. SQLite sets up its sorter afresh for every ORDER BY, which
// costs more than reading a few rows; sorting them here gives its order as
// long as every created_at is an integer, as the schema stores them.
constexpr std::string_view kListAllSessionsUnsorted =
    "SELECT session_id, state, stage_goal, target_id, profile_id, selector_summary_json, cursor_policy_id, "
    "reason_json, created_at, updated_at, rowid, typeof(created_at) = 'integer' FROM sessions;";

// Stored NULL and stored "" both mean "none".
std::optional<std::string> NonEmpty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string_view> AsView(const std::optional<std::string>& text) {
  if (!text.has_value()) return std::nullopt;
  return std::string_view(*text);
}

// State before stage goal: a row with both bad reports the state.
Result<SessionRow> DecodeSessionRow(const Statement& statement) {
  VORN_ASSIGN_OR_RETURN(SessionState state, ParseSessionState(statement.ColumnText(1)));
  VORN_ASSIGN_OR_RETURN(SessionStatus stage_goal, ParseSessionStatus(statement.ColumnText(2)));
  SessionRow row;
  row.session_id = statement.ColumnText(0);
  row.state = state;
  row.stage_goal = stage_goal;
  row.target_id = statement.ColumnText(3);
  row.profile_id = statement.ColumnText(4);
  row.selector_summary_json = statement.ColumnText(5);
  row.cursor_policy_id = NonEmpty(statement.ColumnText(6));
  row.reason_json = NonEmpty(statement.ColumnText(7));
  row.created_at = statement.ColumnInt64(8);
  row.updated_at = statement.ColumnInt64(9);
  return row;
}

}  // namespace

Status Store::InsertSession(const SessionRow& row) {
  return detail::RunWrite(
      *this, kInsertSession,
      {Param::Text(row.session_id), Param::Text(SessionStateName(row.state)),
       Param::Text(SessionStatusName(row.stage_goal)), Param::Text(row.target_id), Param::Text(row.profile_id),
       Param::Text(row.selector_summary_json), Param::OptionalText(AsView(row.cursor_policy_id)),
       Param::OptionalText(AsView(row.reason_json)), Param::Int64(row.created_at), Param::Int64(row.updated_at)});
}

Status Store::UpdateSession(const SessionRow& row) {
  VORN_RETURN_IF_ERROR(detail::RunWrite(
      *this, kUpdateSession,
      {Param::Text(row.session_id), Param::Text(SessionStateName(row.state)),
       Param::Text(SessionStatusName(row.stage_goal)), Param::OptionalText(AsView(row.cursor_policy_id)),
       Param::OptionalText(AsView(row.reason_json)), Param::Int64(row.updated_at)}));
  return CheckRowsChanged(connection(), codes::kSessionNotFound, "session not found", row.session_id);
}

Result<std::optional<SessionRow>> Store::GetSession(std::string_view session_id) {
  using R = Result<std::optional<SessionRow>>;
  VORN_ASSIGN_OR_RETURN(Statement statement, detail::PrepareBound(*this, kGetSession, {Param::Text(session_id)}));
  VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
  if (!stepped) return R(std::nullopt);
  VORN_ASSIGN_OR_RETURN(SessionRow row, DecodeSessionRow(statement));
  return R(std::move(row));
}

namespace {

// Steps the statement to its end, decoding each row for `take`.
template <typename Take>
Status DecodeEachSessionRow(Statement& statement, Take take) {
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
    if (!stepped) return base::OkStatus();
    VORN_ASSIGN_OR_RETURN(SessionRow row, DecodeSessionRow(statement));
    take(statement, std::move(row));
  }
}

// Every session, newest first, sorted here; nothing when a row is one the
// sort cannot order as SQLite would (a created_at that is not an integer)
// or anything fails, so that the ORDER BY decides and reports it as before.
std::optional<std::vector<SessionRow>> ListAllSessionsSortedHere(Store& store) {
  Result<Statement> statement = detail::PrepareBound(store, kListAllSessionsUnsorted, {});
  if (!statement.ok()) return std::nullopt;
  struct Listed {
    std::int64_t rowid;
    SessionRow row;
  };
  std::vector<Listed> listed;
  bool sortable = true;
  const Status decoded = DecodeEachSessionRow(*statement, [&](const Statement& row_statement, SessionRow row) {
    sortable = sortable && row_statement.ColumnInt64(11) == 1;
    listed.push_back(Listed{row_statement.ColumnInt64(10), std::move(row)});
  });
  if (!decoded.ok() || !sortable) return std::nullopt;
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.row.created_at != b.row.created_at) return a.row.created_at > b.row.created_at;
    return a.rowid > b.rowid;
  });
  std::vector<SessionRow> rows;
  rows.reserve(listed.size());
  for (Listed& entry : listed) rows.push_back(std::move(entry.row));
  return rows;
}

}  // namespace

Result<std::vector<SessionRow>> Store::ListSessions(std::int64_t limit) {
  // A negative LIMIT means none to SQLite as well.
  if (limit < 0) {
    std::optional<std::vector<SessionRow>> sorted = ListAllSessionsSortedHere(*this);
    if (sorted.has_value()) return std::move(*sorted);
  }
  VORN_ASSIGN_OR_RETURN(Statement statement, limit < 0 ? detail::PrepareBound(*this, kListAllSessions, {})
                                                       : detail::PrepareBound(*this, kListSessions, {Param::Int64(limit)}));
  std::vector<SessionRow> rows;
  VORN_RETURN_IF_ERROR(DecodeEachSessionRow(statement, [&rows](const Statement&, SessionRow row) {
    rows.push_back(std::move(row));
  }));
  return rows;
}

}  // namespace vorn_policy::store
