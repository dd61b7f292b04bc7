/*
 * Writes and reads the events log in SQLite. InsertEvent binds one row whose session and policy
 * ids may be NULL. ListEvents picks one of four fixed queries by filter column and by whether a
 * cursor is given, then steps the query and decodes each row. Without a cursor the newest events
 * come first; with one, the events after it come oldest first, which allows paging forward.
 */
#include "store/statement_helpers.h"
#include "store/store.h"

namespace vorn_policy::store {
namespace {

using detail::Param;

constexpr std::string_view kInsertEvent =
    "INSERT INTO events(  subject_type, subject_id, source_type, source_id,  session_id, policy_id, kind, "
    "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9);";

// Columns 10 and 11 report NULL-ness directly, so an absent id and a stored empty id are told
// apart without relying on how ColumnText reads a NULL.
#define VORN_EVENT_SELECT                                                                             \
  "SELECT event_id, subject_type, subject_id, source_type, source_id,       session_id, policy_id, " \
  "kind, payload_json, created_at,       session_id IS NOT NULL, policy_id IS NOT NULL  FROM events WHERE "

// The limit is bound as given; in SQLite a negative LIMIT means no limit and 0 returns no rows.
constexpr std::string_view kSessionEventsNewest =
    VORN_EVENT_SELECT "session_id = ?1 ORDER BY event_id DESC LIMIT ?2;";
constexpr std::string_view kPolicyEventsNewest = VORN_EVENT_SELECT "policy_id = ?1 ORDER BY event_id DESC LIMIT ?2;";
// The comparison is strict. A cursor equal to the newest id returns nothing, and a cursor of 0
// starts at the oldest event.
constexpr std::string_view kSessionEventsAfter =
    VORN_EVENT_SELECT "session_id = ?1 AND event_id > ?2 ORDER BY event_id ASC LIMIT ?3;";
constexpr std::string_view kPolicyEventsAfter =
    VORN_EVENT_SELECT "policy_id = ?1 AND event_id > ?2 ORDER BY event_id ASC LIMIT ?3;";

#undef VORN_EVENT_SELECT

EventRow DecodeEventRow(const Statement& statement) {
  EventRow row;
  row.event_id = statement.ColumnInt64(0);
  row.subject_type = statement.ColumnText(1);
  row.subject_id = statement.ColumnText(2);
  row.source_type = statement.ColumnText(3);
  row.source_id = statement.ColumnText(4);
  // Presence comes from IS NOT NULL, so a stored "" stays present.
  if (statement.ColumnInt64(10) != 0) row.session_id = statement.ColumnText(5);
  if (statement.ColumnInt64(11) != 0) row.policy_id = statement.ColumnText(6);
  row.kind = statement.ColumnText(7);
  row.payload_json = statement.ColumnText(8);
  row.created_at = statement.ColumnInt64(9);
  return row;
}

}  // namespace

Status Store::InsertEvent(std::string_view subject_type, std::string_view subject_id, std::string_view source_type,
                          std::string_view source_id, std::optional<std::string_view> session_id,
                          std::optional<std::string_view> policy_id, std::string_view kind,
                          std::string_view payload_json, std::int64_t created_at) {
  return detail::RunWrite(*this, kInsertEvent,
                          {Param::Text(subject_type), Param::Text(subject_id), Param::Text(source_type),
                           Param::Text(source_id), Param::OptionalText(session_id), Param::OptionalText(policy_id),
                           Param::Text(kind), Param::Text(payload_json), Param::Int64(created_at)});
}

Result<std::vector<EventRow>> Store::ListEvents(std::string_view column, std::string_view id, std::int64_t limit,
                                                std::optional<std::int64_t> after_event_id) {
  bool by_session = column == "session_id";
  // The column is matched whole against two names before any SQL is prepared. It only chooses
  // among fixed statements and never becomes part of the SQL text.
  if (!by_session && column != "policy_id") return base::Status(codes::kInternalError, "unknown event query column");

  // The cursor form binds id, cursor and limit as ?1 to ?3, and the newest-first form binds id and
  // limit as ?1 and ?2.
  VORN_ASSIGN_OR_RETURN(
      Statement statement,
      after_event_id.has_value()
          ? detail::PrepareBound(*this, by_session ? kSessionEventsAfter : kPolicyEventsAfter,
                                 {Param::Text(id), Param::Int64(*after_event_id), Param::Int64(limit)})
          : detail::PrepareBound(*this, by_session ? kSessionEventsNewest : kPolicyEventsNewest,
                                 {Param::Text(id), Param::Int64(limit)}));

  std::vector<EventRow> rows;
  // A failing step returns its error, and the rows already decoded are discarded.
  while (true) {
    VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
    if (!stepped) break;
    rows.push_back(DecodeEventRow(statement));
  }
  return rows;
}

Result<std::vector<EventRow>> Store::ListSessionEvents(std::string_view session_id, std::int64_t limit,
                                                       std::optional<std::int64_t> after_event_id) {
  return ListEvents("session_id", session_id, limit, after_event_id);
}

Result<std::vector<EventRow>> Store::ListPolicyEvents(std::string_view policy_id, std::int64_t limit,
                                                      std::optional<std::int64_t> after_event_id) {
  return ListEvents("policy_id", policy_id, limit, after_event_id);
}

}  // namespace vorn_policy::store
