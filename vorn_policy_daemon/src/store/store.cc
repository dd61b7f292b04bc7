#include "store/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <utility>

namespace vorn_policy::store {
namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;  // 6
constexpr char kClosedConnection[] = "database connection is closed";

bool IsLinkToNothing(const std::string& path) {
  struct stat link {};
  struct stat target {};
  return ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && ::stat(path.c_str(), &target) != 0 &&
         errno == ENOENT;
}

// SQLite accepts an empty file as a new database and gives its -wal and
// -shm files the database file's mode, so a file made here is private from
// its first byte.
void CreateIfMissing(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST && IsLinkToNothing(path)) {
    // SQLite follows a link at the path and would make the file it names
    // with the umask's mode: that file is made here instead, as private.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  }
  if (fd >= 0) ::close(fd);
}

// Only the regular file at `path` itself: a link, a device or a pipe is
// neither opened nor changed.
void NarrowIfRegular(const std::string& path) {
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_ino == named.st_ino &&
      opened.st_dev == named.st_dev) {
    (void)::fchmod(fd, 0600);
  }
  ::close(fd);
}

}  // namespace

void PrepareDatabaseFile(const std::string& path, ExistingFiles existing) {
  if (path.empty() || path == ":memory:") return;
  CreateIfMissing(path);
  if (existing == ExistingFiles::kNarrow) {
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) NarrowIfRegular(file);
  }
}

// ---------------------------------------------------------------------------
// SqliteHandle

SqliteHandle::~SqliteHandle() {
  if (db_ != nullptr) sqlite3_close(db_);
}

SqliteHandle::SqliteHandle(SqliteHandle&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }

SqliteHandle& SqliteHandle::operator=(SqliteHandle&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

Result<SqliteHandle> OpenSqliteHandle(const std::string& path) {
  PrepareDatabaseFile(path, ExistingFiles::kKeep);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : "sqlite3_open_v2 failed";
    if (db != nullptr) sqlite3_close(db);
    return base::Status(codes::kSqliteOpenFailed, message);
  }
  (void)sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Result<SqliteHandle>(SqliteHandle(db));
}

// ---------------------------------------------------------------------------
// Errors

Status MakeSqliteError(std::string_view code, sqlite3* db, std::string_view op) {
  std::string message(op);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : kClosedConnection;
  return Status{std::string(code), std::move(message)};
}

Status CheckRowsChanged(sqlite3* db, std::string_view code, std::string_view message, std::string_view id) {
  if (db != nullptr && sqlite3_changes64(db) != 0) return Status{};
  std::string text(message);
  text += ": ";
  text += id;
  return Status{std::string(code), std::move(text)};
}

Status ExecSql(Store& store, const char* sql) {
  sqlite3* db = store.connection();
  if (db == nullptr) return Status{codes::kSqliteExecFailed, kClosedConnection};
  char* error = nullptr;
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  if (rc == SQLITE_OK) {
    sqlite3_free(error);
    return Status{};
  }
  std::string message = error != nullptr ? std::string(error) : std::string(sqlite3_errmsg(db));
  sqlite3_free(error);
  return Status{codes::kSqliteExecFailed, std::move(message)};
}

// ---------------------------------------------------------------------------
// Statement

Statement::~Statement() { Release(); }

// A kept statement is reset (which also ends the read it may hold open) and
// its bound texts freed, so the next caller finds it as if new.
void Statement::Release() {
  if (stmt_ == nullptr) return;
  if (lent_ != nullptr) {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    *lent_ = false;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  lent_ = nullptr;
}

Statement::Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), lent_(other.lent_) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
  other.lent_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    lent_ = other.lent_;
    other.db_ = nullptr;
    other.stmt_ = nullptr;
    other.lent_ = nullptr;
  }
  return *this;
}

Status Statement::BindText(int index, std::string_view text) {
  // A null data pointer would bind SQL NULL; an empty view means "".
  const char* data = text.data() != nullptr ? text.data() : "";
  int rc = sqlite3_bind_text64(stmt_, index, data, static_cast<sqlite3_uint64>(text.size()), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK) return MakeSqliteError(codes::kSqliteBindFailed, db_, "bind_text");
  return Status{};
}

Status Statement::BindInt64(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, static_cast<sqlite3_int64>(value)) != SQLITE_OK) {
    return MakeSqliteError(codes::kSqliteBindFailed, db_, "bind_int64");
  }
  return Status{};
}

Status Statement::BindNull(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) return MakeSqliteError(codes::kSqliteBindFailed, db_, "bind_null");
  return Status{};
}

Status Statement::Reset() {
  if (sqlite3_reset(stmt_) != SQLITE_OK) return MakeSqliteError(codes::kSqliteResetFailed, db_, "reset");
  return Status{};
}

Status Statement::ClearBindings() {
  if (sqlite3_clear_bindings(stmt_) != SQLITE_OK) {
    return MakeSqliteError(codes::kSqliteClearBindingsFailed, db_, "clear_bindings");
  }
  return Status{};
}

Result<bool> Statement::Step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return Result<bool>(true);
  if (rc == SQLITE_DONE) return Result<bool>(false);
  Status failed = MakeSqliteError(codes::kSqliteStepFailed, db_, "step");
  if (lent_ != nullptr && rc == SQLITE_ERROR) {
    // A kept statement recompiles itself when the schema has changed, and a
    // recompile that fails (a table dropped, say) ends the step. Compiled
    // afresh, as every call once did, that text fails in its compile: it is
    // reported as such, with the compiler's message.
    const char* sql = sqlite3_sql(stmt_);
    sqlite3_stmt* fresh = nullptr;
    if (sql != nullptr && sqlite3_prepare_v2(db_, sql, -1, &fresh, nullptr) != SQLITE_OK) {
      failed = MakeSqliteError(codes::kSqlitePrepareFailed, db_, sql);
    }
    sqlite3_finalize(fresh);
  }
  return failed;
}

std::string Statement::ColumnText(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::string();
  int bytes = sqlite3_column_bytes(stmt_, column);
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(bytes));
}

std::int64_t Statement::ColumnInt64(int column) const {
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

// ---------------------------------------------------------------------------
// Transaction

namespace {

// Savepoints nest by name like a stack, so one name serves every depth.
constexpr char kNestedBegin[] = "SAVEPOINT vorn_nested;";
constexpr char kNestedCommit[] = "RELEASE SAVEPOINT vorn_nested;";
constexpr char kNestedRollback[] = "ROLLBACK TO SAVEPOINT vorn_nested; RELEASE SAVEPOINT vorn_nested;";

const char* RollbackSql(bool nested) { return nested ? kNestedRollback : "ROLLBACK;"; }

// ExecSql through the connection's kept statement: the statements that open
// and close every policy step's transaction are compiled once.
Status ExecKept(Store& store, std::string_view sql) {
  sqlite3* db = store.connection();
  if (db == nullptr) return Status{codes::kSqliteExecFailed, kClosedConnection};
  Result<Statement> statement = store.PrepareKept(sql);
  if (!statement.ok()) return Status{codes::kSqliteExecFailed, sqlite3_errmsg(db)};
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(statement->stmt());
  if (rc != SQLITE_DONE) return Status{codes::kSqliteExecFailed, sqlite3_errmsg(db)};
  return Status{};
}

}  // namespace

Transaction::~Transaction() {
  if (active_ && store_ != nullptr) (void)ExecSql(*store_, RollbackSql(nested_));
}

Transaction::Transaction(Transaction&& other) noexcept
    : store_(other.store_), active_(other.active_), nested_(other.nested_) {
  other.store_ = nullptr;
  other.active_ = false;
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    if (active_ && store_ != nullptr) (void)ExecSql(*store_, RollbackSql(nested_));
    store_ = other.store_;
    active_ = other.active_;
    nested_ = other.nested_;
    other.store_ = nullptr;
    other.active_ = false;
  }
  return *this;
}

Status Transaction::Commit() {
  if (!active_ || store_ == nullptr) return Status{codes::kInvalidTransaction, "transaction not active"};
  Status status = ExecKept(*store_, nested_ ? kNestedCommit : "COMMIT;");
  if (status.ok()) active_ = false;
  return status;
}

Status Transaction::Rollback() {
  if (!active_ || store_ == nullptr) return Status{codes::kInvalidTransaction, "transaction not active"};
  Status status = ExecSql(*store_, RollbackSql(nested_));
  if (status.ok()) active_ = false;
  return status;
}

// ---------------------------------------------------------------------------
// Store: connection, statements, transactions

// The statements a connection keeps, by their text, each with whether it
// is lent out now.
struct Store::KeptStatements {
  struct Kept {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
  };
  std::map<std::string, Kept, std::less<>> by_sql;

  KeptStatements() = default;
  KeptStatements(const KeptStatements&) = delete;
  KeptStatements& operator=(const KeptStatements&) = delete;
  ~KeptStatements() {
    for (auto& entry : by_sql) sqlite3_finalize(entry.second.stmt);
  }
};

Store::Store() = default;
Store::Store(SqliteHandle db) : db_(std::move(db)) {}
Store::~Store() = default;
Store::Store(Store&& other) noexcept = default;

Store& Store::operator=(Store&& other) noexcept {
  if (this != &other) {
    kept_.reset();
    db_ = std::move(other.db_);
    kept_ = std::move(other.kept_);
    syncs_deferred_ = std::exchange(other.syncs_deferred_, false);
    synced_changes_ = other.synced_changes_;
  }
  return *this;
}

StoreOpenResult Store::Open(const std::string& path) {
  VORN_ASSIGN_OR_RETURN(SqliteHandle handle, OpenSqliteHandle(path));
  return StoreOpenResult(Store(std::move(handle)));
}

Status Store::InitSchema() { return ApplySchema(*this); }

Result<Statement> Store::Prepare(std::string_view sql) {
  sqlite3* db = db_.get();
  if (db == nullptr) {
    return base::Status(codes::kSqlitePrepareFailed, std::string(sql) + ": " + kClosedConnection);
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    Status error = MakeSqliteError(codes::kSqlitePrepareFailed, db, sql);
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return error;
  }
  return Result<Statement>(Statement(db, stmt));
}

Result<Statement> Store::PrepareKept(std::string_view sql) {
  sqlite3* db = db_.get();
  if (db == nullptr) return Prepare(sql);
  if (!kept_) kept_ = std::make_unique<KeptStatements>();
  auto found = kept_->by_sql.find(sql);
  if (found != kept_->by_sql.end() && found->second.lent) return Prepare(sql);
  if (found == kept_->by_sql.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                                      nullptr);
    if (rc != SQLITE_OK) {
      Status error = MakeSqliteError(codes::kSqlitePrepareFailed, db, sql);
      if (stmt != nullptr) sqlite3_finalize(stmt);
      return error;
    }
    // Text without a statement in it compiles to nothing; nothing to keep.
    if (stmt == nullptr) return Result<Statement>(Statement(db, nullptr));
    found = kept_->by_sql.emplace(std::string(sql), KeptStatements::Kept{stmt, false}).first;
  }
  found->second.lent = true;
  Statement statement(db, found->second.stmt);
  statement.lent_ = &found->second.lent;
  return Result<Statement>(std::move(statement));
}

Result<Transaction> Store::BeginTransaction() {
  const bool nested = InTransaction();
  VORN_RETURN_IF_ERROR(ExecKept(*this, nested ? kNestedBegin : "BEGIN IMMEDIATE;"));
  return Result<Transaction>(Transaction(this, true, nested));
}

bool Store::InTransaction() const { return db_.get() != nullptr && sqlite3_get_autocommit(db_.get()) == 0; }

// ---------------------------------------------------------------------------
// Store: when commits reach the disk

namespace {

// Only the write-ahead log lets a commit be made durable later by one sync
// of the log: with a rollback journal, NORMAL leaves a window in which a
// power loss takes back a commit that no later sync would have covered.
Result<bool> InWalMode(Store& store) {
  VORN_ASSIGN_OR_RETURN(Statement statement, store.PrepareKept("PRAGMA journal_mode;"));
  VORN_ASSIGN_OR_RETURN(const bool row, statement.Step());
  return row && statement.ColumnText(0) == "wal";
}

}  // namespace

Status Store::DeferSyncs() {
  if (syncs_deferred_) return Status{};
  if (InTransaction()) return Status{codes::kInvalidTransaction, "sync mode cannot change inside a transaction"};
  VORN_ASSIGN_OR_RETURN(const bool wal, InWalMode(*this));
  if (!wal) return Status{};
  VORN_RETURN_IF_ERROR(ExecKept(*this, "PRAGMA synchronous = NORMAL;"));
  syncs_deferred_ = true;
  // Every commit so far was synced as it was made.
  synced_changes_ = sqlite3_total_changes64(db_.get());
  return Status{};
}

// What a commit under synchronous=FULL does at its end, for every commit
// since the last one that reached the disk: one sync of the write-ahead log
// through the connection's own file (which also syncs the directory of a
// log it has just created).
Status Store::SyncCommitted() {
  if (!syncs_deferred_) return Status{};
  if (InTransaction()) return Status{codes::kInvalidTransaction, "sync inside a transaction"};
  sqlite3* db = db_.get();
  const std::int64_t changes = sqlite3_total_changes64(db);
  if (changes == synced_changes_) return Status{};
  sqlite3_file* log = nullptr;
  int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
  if (rc == SQLITE_OK && log != nullptr && log->pMethods != nullptr) {
    sqlite3_mutex_enter(sqlite3_db_mutex(db));
    rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    sqlite3_mutex_leave(sqlite3_db_mutex(db));
  }
  if (rc != SQLITE_OK) {
    return Status{codes::kSqliteSyncFailed, std::string("sync write-ahead log: ") + sqlite3_errstr(rc)};
  }
  synced_changes_ = changes;
  return Status{};
}

Status Store::SyncEveryCommit() {
  if (!syncs_deferred_) return Status{};
  const Status synced = SyncCommitted();
  // Back to syncing every commit even when that sync failed: the next
  // commit's sync covers whatever this one could not.
  VORN_RETURN_IF_ERROR(ExecKept(*this, "PRAGMA synchronous = FULL;"));
  syncs_deferred_ = false;
  return synced;
}

}  // namespace vorn_policy::store
