#include <fmt/format.h>

#include "store/statement_helpers.h"
#include "store/store.h"

namespace vorn_policy::store {
namespace {

constexpr char kForeignKeysOn[] = "PRAGMA foreign_keys = ON;";
// Every commit is synced before it returns (power loss never takes back
// what it recorded), and with the write-ahead log that costs one sync per
// commit instead of the rollback journal's four. Only a caller that syncs
// at the points where durability matters defers the syncs in between
// (Store::DeferSyncs).
constexpr char kFullSync[] = "PRAGMA synchronous = FULL;";
// Stored in the database file, so it is set only once the file is known to
// be ours: a database of another schema version is refused unchanged.
constexpr char kWalJournal[] = "PRAGMA journal_mode = WAL;";
constexpr char kCreateMeta[] = "CREATE TABLE IF NOT EXISTS vorn_meta (  schema_version INTEGER NOT NULL);";
constexpr std::string_view kSelectVersion = "SELECT schema_version FROM vorn_meta LIMIT 1;";
constexpr std::string_view kInsertVersion = "INSERT INTO vorn_meta(schema_version) VALUES (?1);";

// Tables, then indexes; each is sent only after the one before succeeded.
constexpr const char* kSchemaStatements[] = {
    "CREATE TABLE IF NOT EXISTS policies_current (  policy_id TEXT PRIMARY KEY,  desired_signature TEXT NOT NULL,  "
    "desired_canonical_json TEXT NOT NULL,  state TEXT NOT NULL,  created_at INTEGER NOT NULL,  updated_at INTEGER "
    "NOT NULL);",
    "CREATE TABLE IF NOT EXISTS policies_archive (  archive_id INTEGER PRIMARY KEY AUTOINCREMENT,  policy_id TEXT NOT "
    "NULL,  desired_signature TEXT NOT NULL,  desired_canonical_json TEXT NOT NULL,  end_state TEXT NOT NULL,  "
    "end_reason TEXT NOT NULL,  ended_at INTEGER NOT NULL,  related_session_ids TEXT);",
    "CREATE TABLE IF NOT EXISTS policy_owners (  policy_id TEXT NOT NULL,  session_id TEXT NOT NULL,  order_index "
    "INTEGER NOT NULL,  created_at INTEGER NOT NULL,  PRIMARY KEY(policy_id, session_id));",
    "CREATE TABLE IF NOT EXISTS backups (  policy_id TEXT PRIMARY KEY,  backup_json TEXT NOT NULL,  created_at "
    "INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS sessions (  session_id TEXT PRIMARY KEY,  state TEXT NOT NULL,  stage_goal TEXT NOT "
    "NULL,  target_id TEXT NOT NULL,  profile_id TEXT NOT NULL,  selector_summary_json TEXT NOT NULL,  "
    "cursor_policy_id TEXT,  reason_json TEXT,  created_at INTEGER NOT NULL,  updated_at INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS events (  event_id INTEGER PRIMARY KEY AUTOINCREMENT,  subject_type TEXT NOT NULL,  "
    "subject_id TEXT NOT NULL,  source_type TEXT NOT NULL,  source_id TEXT NOT NULL,  session_id TEXT,  policy_id "
    "TEXT,  kind TEXT NOT NULL,  payload_json TEXT NOT NULL,  created_at INTEGER NOT NULL);",
    "CREATE INDEX IF NOT EXISTS idx_events_subject ON events(subject_type, subject_id, event_id);",
    "CREATE INDEX IF NOT EXISTS idx_events_session ON events(session_id, event_id);",
    "CREATE INDEX IF NOT EXISTS idx_events_policy ON events(policy_id, event_id);",
};

// The stored version, or none when vorn_meta has no row yet.
Result<std::optional<std::int64_t>> ReadStoredVersion(Store& store) {
  using R = Result<std::optional<std::int64_t>>;
  VORN_ASSIGN_OR_RETURN(Statement statement, store.Prepare(kSelectVersion));
  VORN_ASSIGN_OR_RETURN(bool stepped, statement.Step());
  if (!stepped) return R(std::nullopt);
  return R(statement.ColumnInt64(0));
}

}  // namespace

Status ApplySchema(Store& store) {
  VORN_RETURN_IF_ERROR(ExecSql(store, kForeignKeysOn));
  VORN_RETURN_IF_ERROR(ExecSql(store, kFullSync));
  VORN_RETURN_IF_ERROR(ExecSql(store, kCreateMeta));

  VORN_ASSIGN_OR_RETURN(std::optional<std::int64_t> version, ReadStoredVersion(store));
  if (!version.has_value()) {
    VORN_RETURN_IF_ERROR(detail::RunWrite(store, kInsertVersion, {detail::Param::Int64(kSchemaVersion)}));
  } else if (*version != kSchemaVersion) {
    // No migration: another version is refused and nothing more is touched.
    return Status{codes::kSchemaVersionMismatch,
                  fmt::format("expected schema_version={}, got={}", kSchemaVersion, *version)};
  }

  VORN_RETURN_IF_ERROR(ExecSql(store, kWalJournal));
  for (const char* sql : kSchemaStatements) VORN_RETURN_IF_ERROR(ExecSql(store, sql));
  return Status{};
}

}  // namespace vorn_policy::store
