#pragma once

// The daemon's SQLite state store: one Store owns one connection; every
// operation runs one statement, bound by 1-based index, and is done with it
// before returning. Each operation's statement is compiled once per
// connection and kept for the next call (compiling costs more than running
// most of them); no pool, no lock: a Store and everything made from it belong
// to one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "store/states.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn_policy::store {

using base::Result;
using base::Status;

// The only schema version this daemon reads or writes.
inline constexpr std::int64_t kSchemaVersion = 4;

// Every connection waits this long for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// ---------------------------------------------------------------------------
// Rows.

// One row of policies_current.
struct PolicyCurrentRow {
  std::string policy_id;
  std::string desired_signature;
  std::string desired_canonical_json;
  PolicyState state = PolicyState::kCreated;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// One owning session of a policy, joined with the session's record.
struct PolicyOwnerRow {
  std::string policy_id;
  std::string session_id;
  SessionState session_state = SessionState::kOpen;
  SessionStatus session_stage_goal = SessionStatus::kCreated;
  std::int64_t created_at = 0;
  std::int64_t session_created_at = 0;
  std::int64_t session_updated_at = 0;
};

// One row of sessions. Reading, NULL and "" both give an absent optional.
struct SessionRow {
  std::string session_id;
  SessionState state = SessionState::kOpen;
  SessionStatus stage_goal = SessionStatus::kCreated;
  std::string target_id;
  std::string profile_id;
  std::string selector_summary_json;
  std::optional<std::string> cursor_policy_id;
  std::optional<std::string> reason_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};

// One row of events. An optional is present exactly when its column is not
// NULL, so a stored "" stays present and distinct from NULL.
struct EventRow {
  std::int64_t event_id = 0;
  std::string subject_type;
  std::string subject_id;
  std::string source_type;
  std::string source_id;
  std::optional<std::string> session_id;
  std::optional<std::string> policy_id;
  std::string kind;
  std::string payload_json;
  std::int64_t created_at = 0;
};

// ---------------------------------------------------------------------------
// Connection handle.

// Owns one sqlite3 connection (may be null); closes it on destruction.
class SqliteHandle {
 public:
  SqliteHandle() = default;
  explicit SqliteHandle(sqlite3* db) : db_(db) {}
  ~SqliteHandle();
  SqliteHandle(SqliteHandle&& other) noexcept;
  SqliteHandle& operator=(SqliteHandle&& other) noexcept;
  SqliteHandle(const SqliteHandle&) = delete;
  SqliteHandle& operator=(const SqliteHandle&) = delete;

  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// The database holds backups of host configuration, so its files are
// private. A missing database file is created with mode 0600, also where a
// link at `path` names a file that does not exist yet (SQLite would follow
// the link and make that file with the umask's mode). kNarrow also sets an
// existing database file and its write-ahead log and index to 0600, where
// each is a regular file at its own path (a link is not followed). Nothing
// is reported: a path that cannot be opened is left for SQLite's open to
// report in its own words.
enum class ExistingFiles { kKeep, kNarrow };
void PrepareDatabaseFile(const std::string& path, ExistingFiles existing);

// sqlite3_open_v2(READWRITE|CREATE) plus the 5000 ms busy timeout.
// PrepareDatabaseFile(kKeep) first; directories are not created.
// Failure: SQLITE_OPEN_FAILED with SQLite's message (or
// "sqlite3_open_v2 failed" when it gave no connection object).
Result<SqliteHandle> OpenSqliteHandle(const std::string& path);

// ---------------------------------------------------------------------------
// Prepared statement.

class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Binds the bytes with their explicit length (64-bit, copied by SQLite);
  // an empty view binds "" (never NULL). A text over SQLite's length limit
  // fails instead of being cut. Failure: SQLITE_BIND_FAILED "bind_text: ...".
  Status BindText(int index, std::string_view text);
  // Failure: SQLITE_BIND_FAILED "bind_int64: ...".
  Status BindInt64(int index, std::int64_t value);
  // Failure: SQLITE_BIND_FAILED "bind_null: ...".
  Status BindNull(int index);
  // Failure: SQLITE_RESET_FAILED "reset: ...".
  Status Reset();
  // Failure: SQLITE_CLEAR_BINDINGS_FAILED "clear_bindings: ...".
  Status ClearBindings();
  // Value: has_row (SQLITE_ROW true, SQLITE_DONE false).
  // Failure: SQLITE_STEP_FAILED "step: ...".
  Result<bool> Step();

  // SQL NULL reads as "" (text) or 0 (integer); embedded NULs are kept.
  std::string ColumnText(int column) const;
  std::int64_t ColumnInt64(int column) const;

  sqlite3* db() const { return db_; }
  sqlite3_stmt* stmt() const { return stmt_; }

 private:
  friend class Store;
  void Release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Set while the statement is lent from its connection's kept statements:
  // going away resets it and gives it back instead of finalizing it.
  bool* lent_ = nullptr;
};

// ---------------------------------------------------------------------------
// Transaction guard.

class Store;

// Active from a successful BEGIN IMMEDIATE until COMMIT or ROLLBACK
// succeeds; an active guard that goes away sends "ROLLBACK;" and ignores the
// outcome, so an early return never leaves a transaction open.
//
// Begun while the connection is already inside a transaction (one that
// groups a whole policy step, say), the guard is a savepoint of it instead:
// its writes still stand or fall together, and become durable with the
// enclosing transaction.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Store* store, bool active, bool nested = false) : store_(store), active_(active), nested_(nested) {}
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Inactive: INVALID_TRANSACTION "transaction not active", nothing sent.
  // A failed COMMIT keeps the guard active (its destruction rolls back).
  Status Commit();
  Status Rollback();

  bool active() const { return active_; }
  bool nested() const { return nested_; }
  Store* store() const { return store_; }

 private:
  Store* store_ = nullptr;
  bool active_ = false;
  bool nested_ = false;
};

// ---------------------------------------------------------------------------
// The store.

using StoreOpenResult = Result<Store>;

class Store {
 public:
  Store();
  explicit Store(SqliteHandle db);
  ~Store();
  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Connection and schema.
  static StoreOpenResult Open(const std::string& path);
  // ApplySchema on this connection (schema version 4); repeatable.
  Status InitSchema();

  // The connection, for the free helpers below (and tests).
  sqlite3* connection() const { return db_.get(); }

  // Statements and transactions.
  // Failure: SQLITE_PREPARE_FAILED "<sql>: <sqlite message>".
  Result<Statement> Prepare(std::string_view sql);
  // The connection's kept statement for `sql`, compiled on first use; one
  // already lent out (the same text used again before the first is done)
  // gets a statement of its own. The statement must go away before the
  // Store does: the store's own operations use these, callers use Prepare.
  // Failure: as Prepare.
  Result<Statement> PrepareKept(std::string_view sql);
  // "BEGIN IMMEDIATE;"; waits up to the busy timeout for the write lock.
  // Inside a transaction: a savepoint of it (see Transaction).
  Result<Transaction> BeginTransaction();
  // Whether a transaction is open on the connection.
  bool InTransaction() const;

  // When commits reach the disk. A connection syncs every commit before it
  // returns (synchronous=FULL), so whatever it committed survives a power
  // loss. A caller that knows better when durability matters defers the
  // syncs: its commits then return once they are in the write-ahead log
  // (NORMAL), safe from a crash of the daemon but not from a power loss,
  // until SyncCommitted makes every commit so far durable with one sync of
  // the log. A connection that is not in write-ahead-log mode keeps syncing
  // every commit. All three are called outside a transaction.
  //
  // Failure: SQLITE_EXEC_FAILED (or INVALID_TRANSACTION inside one); the
  // connection then keeps syncing every commit.
  Status DeferSyncs();
  // Nothing to do when syncs are not deferred, or when the connection has
  // written no row since the last sync (schema changes do not count; no
  // caller defers syncs around them). Failure: SQLITE_SYNC_FAILED; the
  // commits stay on the list of what the next call syncs.
  Status SyncCommitted();
  // SyncCommitted, then every commit is synced again (also when that sync
  // failed; its failure is returned).
  Status SyncEveryCommit();
  bool syncs_deferred() const { return syncs_deferred_; }

  // Policy records, archive and backups.
  Status InsertPolicyCurrent(const PolicyCurrentRow& row);
  Result<std::optional<PolicyCurrentRow>> GetPolicyCurrent(std::string_view policy_id);
  // MONITORED_COMMITTED, MONITORED_APPLIED and MONITOR_VERIFY_FAILED only,
  // by policy_id ascending.
  Result<std::vector<PolicyCurrentRow>> ListMonitoredPolicies();
  // POLICY_NOT_FOUND "policy not found: <id>" when no row has that id.
  Status UpdatePolicyState(std::string_view policy_id, PolicyState state, std::int64_t updated_at);
  // Value `changed`: false (not an error) on a state or signature mismatch
  // or a missing row.
  Result<bool> CompareAndSetPolicyState(std::string_view policy_id, PolicyState expected_state,
                                        PolicyState new_state, std::string_view expected_signature,
                                        std::int64_t updated_at);
  // POLICY_NOT_FOUND when no row has that id; the state is not touched.
  Status UpdatePolicyDesired(std::string_view policy_id, std::string_view desired_signature,
                             std::string_view desired_canonical_json, std::int64_t updated_at);
  // POLICY_NOT_FOUND when no row has that id.
  Status DeletePolicyCurrent(std::string_view policy_id);
  // end_state is always "UNLIVE"; an absent related_session_ids is NULL.
  Status InsertPolicyArchive(std::string_view policy_id, std::string_view desired_signature,
                             std::string_view desired_canonical_json, std::string_view end_reason,
                             std::int64_t ended_at, std::optional<std::string_view> related_session_ids);
  Status UpsertBackup(std::string_view policy_id, std::string_view backup_json, std::int64_t created_at);
  Result<std::optional<std::string>> GetBackupJson(std::string_view policy_id);
  // Deleting nothing is a success.
  Status DeleteBackup(std::string_view policy_id);

  // Policy owners.
  Status InsertPolicyOwner(std::string_view policy_id, std::string_view session_id, std::int64_t order_index,
                           std::int64_t created_at);
  // Deleting nothing is a success.
  Status DeletePolicyOwner(std::string_view policy_id, std::string_view session_id);
  Result<std::int64_t> CountPolicyOwners(std::string_view policy_id);
  // Plan order: order_index ascending, then policy_id.
  Result<std::vector<std::string>> ListSessionPolicyIds(std::string_view session_id);
  // Session ids ascending.
  Result<std::vector<std::string>> ListPolicySessionIds(std::string_view policy_id);
  // Oldest owning session first (ties by session id), sessions in every
  // state. An owner row without its session: INTERNAL_ERROR
  // "policy owner points to missing session: <policy_id>".
  Result<std::vector<PolicyOwnerRow>> ListPolicyOwners(std::string_view policy_id);

  // Sessions.
  Status InsertSession(const SessionRow& row);
  // Writes state, stage_goal, cursor_policy_id, reason_json and updated_at
  // of the row with row.session_id; SESSION_NOT_FOUND "session not found: <id>".
  Status UpdateSession(const SessionRow& row);
  Result<std::optional<SessionRow>> GetSession(std::string_view session_id);
  // Newest first (same second: later insert first); a negative limit lists all.
  Result<std::vector<SessionRow>> ListSessions(std::int64_t limit);

  // Event log.
  Status InsertEvent(std::string_view subject_type, std::string_view subject_id, std::string_view source_type,
                     std::string_view source_id, std::optional<std::string_view> session_id,
                     std::optional<std::string_view> policy_id, std::string_view kind,
                     std::string_view payload_json, std::int64_t created_at);
  // column is exactly "session_id" or "policy_id" (else INTERNAL_ERROR
  // "unknown event query column", before any SQL). Without a cursor the
  // newest first; with one the events after it, oldest first. A negative
  // limit lists all, 0 none.
  Result<std::vector<EventRow>> ListEvents(std::string_view column, std::string_view id, std::int64_t limit,
                                           std::optional<std::int64_t> after_event_id);
  Result<std::vector<EventRow>> ListSessionEvents(std::string_view session_id, std::int64_t limit,
                                                  std::optional<std::int64_t> after_event_id);
  Result<std::vector<EventRow>> ListPolicyEvents(std::string_view policy_id, std::int64_t limit,
                                                 std::optional<std::int64_t> after_event_id);

 private:
  struct KeptStatements;

  // Declared after the connection: the kept statements are finalized before
  // it closes (a connection with statements left would not close).
  SqliteHandle db_;
  std::unique_ptr<KeptStatements> kept_;
  bool syncs_deferred_ = false;
  // The connection's count of changed rows when its commits were last known
  // to be on disk.
  std::int64_t synced_changes_ = 0;
};

// ---------------------------------------------------------------------------
// Free helpers of the statement layer.

// Runs a parameterless literal (PRAGMA, CREATE, BEGIN/COMMIT/ROLLBACK).
// Failure: SQLITE_EXEC_FAILED with SQLite's message, no prefix.
Status ExecSql(Store& store, const char* sql);

// code; message = op + ": " + sqlite3_errmsg(db).
Status MakeSqliteError(std::string_view code, sqlite3* db, std::string_view op);

// OK when the last statement on db changed a row; else code and
// message + ": " + id.
Status CheckRowsChanged(sqlite3* db, std::string_view code, std::string_view message, std::string_view id);

// Brings the connection's database to schema version 4, or refuses another
// version with SCHEMA_VERSION_MISMATCH "expected schema_version=4, got=<n>".
// Also sets the connection to sync every commit (see Store::DeferSyncs)
// and, once the version is accepted, puts the database file into
// write-ahead-log mode (its -wal and -shm files take the database file's
// mode).
Status ApplySchema(Store& store);

}  // namespace vorn_policy::store
