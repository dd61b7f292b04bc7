/*
 * Checks the store's contract against real SQLite databases in temporary directories: file modes
 * on open, how statements bind, read and fail, how kept statements are lent and given back, the
 * changed-rows check, the transaction guard with its savepoints and moves, when commits are
 * synced, and the busy timeout. Most cases use the StoreTest fixture's store_ on path_, open a
 * second Store on the same path to act as another connection, and read results back through the
 * fixture's Cli. The sync cases build their own store once a sync counting VFS is in place, so the
 * log syncs of each write can be counted. Error cases compare exact code and message strings, so a
 * changed prefix or SQLite wording shows up here.
 */
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "store_fixture.h"
#include "sync_counting_vfs.h"
#include "test_support.h"

namespace vorn_policy::store {
namespace {

using testing::StoreTest;

using vorn_policy::testing::TempDir;

// Keeps the setuid, setgid and sticky bits along with the permissions, so a stray bit also fails a
// 0600 check. A path that cannot be stat'ed gives 0, which never equals an expected mode. stat
// follows links, so a link's path reports its target's mode.
mode_t FileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool InTransaction(const Store& store) { return store.InTransaction(); }

// ---------------------------------------------------------------------------
// Opening

TEST(StoreOpenTest, MissingDirectoryFailsWithSqliteMessage) {
  TempDir dir;
  // The parent directory does not exist and Open creates none, so SQLite's own open fails and its
  // text comes back with no prefix.
  StoreOpenResult opened = Store::Open((dir / "no_such_dir" / "state.db").string());
  EXPECT_FALSE(opened.ok());
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.status().code(), "SQLITE_OPEN_FAILED");
  EXPECT_EQ(opened.status().message(), "unable to open database file");
  // Failing must not leave a directory behind as a side effect.
  EXPECT_FALSE(std::filesystem::exists(dir / "no_such_dir"));
}

TEST(StoreOpenTest, NewFileIsCreatedPrivateAndSoAreItsLogAndIndex) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  StoreOpenResult opened = Store::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  // Checked before InitSchema: the file is already private when Open returns.
  EXPECT_EQ(FileMode(path), 0600u);

  Store& store = *opened;
  ASSERT_TRUE(store.InitSchema().ok());
  EXPECT_EQ(FileMode(path), 0600u);
  // A committed write goes through the write-ahead log, so both of its files are in use when their
  // modes are read.
  Result<Transaction> tx = store.BeginTransaction();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(store.UpsertBackup("p", "{}", 1).ok());
  EXPECT_TRUE(tx->Commit().ok());
  // The write-ahead log and its index exist while the connection is open.
  EXPECT_EQ(FileMode(path + "-wal"), 0600u);
  EXPECT_EQ(FileMode(path + "-shm"), 0600u);
}

// An operator may keep the database elsewhere through a link at its path.
// SQLite follows the link and would make the missing file with the umask's
// mode; the backups in it are as private there as anywhere.
TEST(StoreOpenTest, NewFileBehindALinkIsCreatedPrivate) {
  TempDir dir;
  const std::string target = (dir / "elsewhere.db").string();
  const std::string path = (dir / "state.db").string();
  std::filesystem::create_symlink(target, path);
  // With a 022 mask, a file SQLite made itself would come out 0644; 0600 shows that
  // PrepareDatabaseFile made the target first.
  const mode_t old_mask = ::umask(022);
  StoreOpenResult opened = Store::Open(path);
  ::umask(old_mask);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  ASSERT_TRUE(opened->InitSchema().ok());
  // The link stays a link; the file is made at the link's target, not in its place.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(FileMode(target), 0600u);
  // SQLite names the log after the followed path, so it sits beside the target and takes the
  // target's mode.
  EXPECT_EQ(FileMode(target + "-wal"), 0600u);
}

TEST(StoreOpenTest, ExistingFileKeepsItsMode) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  // An empty file counts as existing here, although SQLite treats it as a new database.
  vorn_policy::testing::WriteFile(path, "");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  StoreOpenResult opened = Store::Open(path);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  ASSERT_TRUE(opened->InitSchema().ok());
  // Open narrows nothing (kKeep), and InitSchema's writes leave the 0640 as it is.
  EXPECT_EQ(FileMode(path), 0640u);
}

// The daemon's start narrows what it finds at the database's paths, but
// only regular files there: it neither follows a link elsewhere nor opens
// a pipe, which would block it.
TEST(StoreOpenTest, NarrowingTouchesOnlyTheRegularFilesAtTheDatabasesOwnPaths) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  const std::string elsewhere = (dir / "elsewhere").string();
  vorn_policy::testing::WriteFile(path, "");
  vorn_policy::testing::WriteFile(elsewhere, "");
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0644), 0);
  // The log's path is a link to another file; narrowing it would change elsewhere's mode, which
  // stays 0644.
  std::filesystem::create_symlink(elsewhere, path + "-wal");
  // A FIFO at the index path: opening it would block until something writes to it, so narrowing
  // must skip it untouched.
  ASSERT_EQ(::mkfifo((path + "-shm").c_str(), 0644), 0);

  // Called directly, with no connection, to check narrowing on its own.
  PrepareDatabaseFile(path, ExistingFiles::kNarrow);
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(elsewhere), 0644u);
  EXPECT_EQ(FileMode(path + "-shm"), 0644u);

  // A missing database is created private either way.
  const std::string fresh = (dir / "fresh.db").string();
  PrepareDatabaseFile(fresh, ExistingFiles::kNarrow);
  EXPECT_EQ(FileMode(fresh), 0600u);
}

// ---------------------------------------------------------------------------
// Statements

TEST_F(StoreTest, PrepareFailureNamesTheWholeStatement) {
  Result<Statement> prepared = store_.Prepare("SELECT x FROM no_such_table WHERE y=?1;");
  EXPECT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.status().code(), "SQLITE_PREPARE_FAILED");
  // The prefix is the exact SQL text, trailing ';' included, then ": " and SQLite's message.
  EXPECT_EQ(prepared.status().message(), "SELECT x FROM no_such_table WHERE y=?1;: no such table: no_such_table");
}

TEST_F(StoreTest, ExecFailureCarriesSqliteTextWithoutPrefix) {
  Status status = ExecSql(store_, "BOGUS;");
  EXPECT_EQ(status.code(), "SQLITE_EXEC_FAILED");
  // Unlike Prepare's failures, ExecSql's message is SQLite's text alone.
  EXPECT_EQ(status.message(), "near \"BOGUS\": syntax error");
}

TEST_F(StoreTest, NullColumnsReadAsEmptyTextAndZero) {
  Result<Statement> prepared = store_.Prepare("SELECT NULL, NULL;");
  ASSERT_TRUE(prepared.ok());
  Result<bool> row = prepared->Step();
  ASSERT_TRUE(row.ok());
  ASSERT_TRUE(*row);
  EXPECT_EQ(prepared->ColumnText(0), "");
  EXPECT_EQ(prepared->ColumnInt64(1), 0);
  // Past the last row Step reports false (SQLITE_DONE) and not a failure.
  Result<bool> done = prepared->Step();
  ASSERT_TRUE(done.ok());
  EXPECT_FALSE(*done);
}

TEST_F(StoreTest, TextIsBoundWithItsExactLength) {
  struct Case {
    const char* name;
    std::string_view text;
    // For example, "embedded NUL kept" gives 0 (not NULL), 3 bytes and hex 610062.
    const char* expected;  // "is_null|length|hex"
  };
  static const char kWithNul[] = {'a', '\0', 'b'};
  const Case cases[] = {
      {"default view binds empty text, not NULL", std::string_view(), "0|0|"},
      {"empty literal", "", "0|0|"},
      {"embedded NUL kept", std::string_view(kWithNul, 3), "0|3|610062"},
      {"prefix of a longer buffer", std::string_view("abcdef", 2), "0|2|6162"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // length() on text stops at the first NUL, so the value is cast to BLOB to count every byte;
    // hex() shows the exact bytes.
    Result<Statement> prepared = store_.Prepare("SELECT ?1 IS NULL, length(CAST(?1 AS BLOB)), hex(?1);");
    ASSERT_TRUE(prepared.ok());
    ASSERT_TRUE(prepared->BindText(1, c.text).ok());
    ASSERT_TRUE(prepared->Step().value());
    std::string got = std::to_string(prepared->ColumnInt64(0)) + "|" +
                      std::to_string(prepared->ColumnInt64(1)) + "|" + prepared->ColumnText(2);
    EXPECT_EQ(got, c.expected);
  }

  // Reading back keeps embedded NUL bytes too.
  Result<Statement> echo = store_.Prepare("SELECT ?1;");
  ASSERT_TRUE(echo.ok());
  ASSERT_TRUE(echo->BindText(1, std::string_view(kWithNul, 3)).ok());
  ASSERT_TRUE(echo->Step().value());
  EXPECT_EQ(echo->ColumnText(0), std::string(kWithNul, 3));
}

TEST_F(StoreTest, TextOverTheLengthLimitFailsInsteadOfBeingCut) {
  // Lowers this connection's maximum text length to 16 bytes, so the boundary can be tested
  // without a large buffer.
  sqlite3_limit(store_.connection(), SQLITE_LIMIT_LENGTH, 16);
  Result<Statement> prepared = store_.Prepare("SELECT ?1;");
  ASSERT_TRUE(prepared.ok());
  Status bound = prepared->BindText(1, std::string(17, 'x'));
  EXPECT_EQ(bound.code(), "SQLITE_BIND_FAILED");
  EXPECT_EQ(bound.message(), "bind_text: string or blob too big");
  // Exactly at the limit still binds: only a longer text is refused.
  EXPECT_TRUE(prepared->BindText(1, std::string(16, 'x')).ok());
}

// A length that does not fit an int must not wrap around: 2^32 + 5 bytes
// would bind as 5 bytes through a 32-bit length. The pages are reserved,
// never touched, since SQLite checks the length before reading.
TEST_F(StoreTest, TextLongerThanFourGibibytesIsRefusedNotWrapped) {
  // 4294967301 bytes, which would wrap to 5 if the length went through 32 bits.
  const std::size_t size = (std::size_t{1} << 32) + 5;
  void* pages = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Where that much address space cannot be had, the case is skipped rather than failed.
  if (pages == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  Result<Statement> prepared = store_.Prepare("SELECT length(CAST(?1 AS BLOB));");
  ASSERT_TRUE(prepared.ok());
  Status bound = prepared->BindText(1, std::string_view(static_cast<const char*>(pages), size));
  ::munmap(pages, size);
  EXPECT_EQ(bound.code(), "SQLITE_BIND_FAILED");
  EXPECT_EQ(bound.message(), "bind_text: string or blob too big");
}

TEST_F(StoreTest, BindFailuresNameTheirOperation) {
  Result<Statement> prepared = store_.Prepare("SELECT ?1;");
  ASSERT_TRUE(prepared.ok());
  Statement& st = *prepared;
  struct Case {
    Status status;
    const char* message;
  };
  // The statement has one parameter: 2 is past it and 0 is below the 1-based range; each status is
  // taken when the array is built.
  const Case cases[] = {
      {st.BindText(2, "x"), "bind_text: column index out of range"},
      {st.BindInt64(2, 1), "bind_int64: column index out of range"},
      {st.BindNull(0), "bind_null: column index out of range"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.code(), "SQLITE_BIND_FAILED");
    EXPECT_EQ(c.status.message(), c.message);
  }
}

TEST_F(StoreTest, StepFailureCarriesSqliteMessage) {
  Exec("CREATE TABLE t(v INTEGER NOT NULL);");
  Result<Statement> prepared = store_.Prepare("INSERT INTO t(v) VALUES (?1);");
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(prepared->BindNull(1).ok());
  Result<bool> stepped = prepared->Step();
  EXPECT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.status().code(), "SQLITE_STEP_FAILED");
  // The step message carries SQLite's constraint text, table and column included.
  EXPECT_EQ(stepped.status().message(), "step: NOT NULL constraint failed: t.v");
}

TEST_F(StoreTest, ResetAndClearBindingsAllowReuse) {
  Result<Statement> prepared = store_.Prepare("SELECT ?1 IS NULL;");
  ASSERT_TRUE(prepared.ok());
  Statement& st = *prepared;
  ASSERT_TRUE(st.BindInt64(1, 7).ok());
  ASSERT_TRUE(st.Step().value());
  EXPECT_EQ(st.ColumnInt64(0), 0);
  // Reset keeps the bound 7; only ClearBindings turns ?1 back to NULL, so the next row reads 1.
  EXPECT_TRUE(st.Reset().ok());
  EXPECT_TRUE(st.ClearBindings().ok());
  ASSERT_TRUE(st.Step().value());
  EXPECT_EQ(st.ColumnInt64(0), 1);
}

// A statement kept for reuse is handed out afresh: no value bound by its last
// user, and a second user of the same text at once gets one of its own.
TEST_F(StoreTest, KeptStatementComesBackUnboundAndIsNeverSharedAtOnce) {
  constexpr char kSql[] = "SELECT ?1 IS NULL, ?1;";
  {
    Result<Statement> first = store_.PrepareKept(kSql);
    // Asked while the first is still lent, so it must be a different compiled statement.
    Result<Statement> second = store_.PrepareKept(kSql);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->stmt(), second->stmt());
    ASSERT_TRUE(first->BindInt64(1, 1).ok());
    ASSERT_TRUE(second->BindInt64(1, 2).ok());
    // Stepped in turn, each keeps its own bound value, showing no bindings are shared.
    ASSERT_TRUE(first->Step().value());
    ASSERT_TRUE(second->Step().value());
    EXPECT_EQ(first->ColumnInt64(1), 1);
    EXPECT_EQ(second->ColumnInt64(1), 2);
  }
  // Both statements went away at the closing brace; nothing is bound here, so ?1 IS NULL reading 1
  // shows the returned statement had its old binding cleared.
  Result<Statement> again = store_.PrepareKept(kSql);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->Step().value());
  EXPECT_EQ(again->ColumnInt64(0), 1);
}

// A read that stops at its first row must still end when the operation
// returns: a kept statement left open would pin the write-ahead log and
// keep showing what the database held then.
TEST_F(StoreTest, KeptReadsEndWithTheirOperation) {
  StoreOpenResult other = Store::Open(path_);
  ASSERT_TRUE(other.ok());
  // Compiles store_'s kept write and read statements; the read stops at its first row.
  ASSERT_TRUE(store_.UpsertBackup("p", "{\"v\":1}", 1).ok());
  ASSERT_EQ(store_.GetBackupJson("p")->value_or(""), "{\"v\":1}");

  ASSERT_TRUE(other->UpsertBackup("p", "{\"v\":2}", 2).ok());
  // TRUNCATE cannot finish while any connection still has a read open on the log.
  Result<Statement> checkpoint = other->Prepare("PRAGMA wal_checkpoint(TRUNCATE);");
  ASSERT_TRUE(checkpoint.ok());
  ASSERT_TRUE(checkpoint->Step().value());
  // The first column is the checkpoint's busy flag: 0 means no reader held it back.
  EXPECT_EQ(checkpoint->ColumnInt64(0), 0) << "a reader still holds the log";
  // store_ sees the other connection's write, not the snapshot of its earlier read.
  EXPECT_EQ(store_.GetBackupJson("p")->value_or(""), "{\"v\":2}");
}

// A kept statement whose table has gone fails as the statement compiled
// afresh would: in its compile, with the compiler's message. Other step
// failures stay step failures.
TEST_F(StoreTest, KeptStatementOfADroppedTableFailsInItsCompile) {
  ASSERT_TRUE(store_.UpsertBackup("p", "{}", 1).ok());
  // Compiles store_'s kept statements for the backups table before it is dropped.
  ASSERT_TRUE(store_.GetBackupJson("p").ok());
  StoreOpenResult other = Store::Open(path_);
  ASSERT_TRUE(other.ok());
  // The drop comes from another connection, so store_'s kept statements are left referring to a
  // table that is gone.
  Result<Statement> drop = other->Prepare("DROP TABLE backups;");
  ASSERT_TRUE(drop.ok());
  ASSERT_TRUE(drop->Step().ok());

  Result<std::optional<std::string>> read = store_.GetBackupJson("p");
  ASSERT_FALSE(read.ok());
  // SQLite recompiles a kept statement after a schema change; the missing table then surfaces as a
  // compile failure.
  EXPECT_EQ(read.status().code(), codes::kSqlitePrepareFailed);
  EXPECT_NE(read.status().message().find("no such table: backups"), std::string::npos) << read.status().message();

  // The operand is INT64_MIN, whose absolute value does not fit, so compiling succeeds and only
  // running fails.
  Result<Statement> failing = store_.PrepareKept("SELECT abs(-9223372036854775807 - 1);");
  ASSERT_TRUE(failing.ok());
  Result<bool> stepped = failing->Step();
  ASSERT_FALSE(stepped.ok());
  EXPECT_EQ(stepped.status().code(), codes::kSqliteStepFailed);
  EXPECT_EQ(stepped.status().message(), "step: integer overflow");
}

TEST_F(StoreTest, MovedFromStoreFailsInsteadOfCrashing) {
  Store moved = std::move(store_);
  EXPECT_EQ(store_.connection(), nullptr);
  // The moved-from store has no connection; its operations fail in their compile and do not
  // dereference anything.
  EXPECT_EQ(store_.GetSession("s").status().code(), "SQLITE_PREPARE_FAILED");
  // ExecSql on the same empty store reports an exec failure.
  EXPECT_EQ(ExecSql(store_, "BEGIN IMMEDIATE;").code(), "SQLITE_EXEC_FAILED");
  EXPECT_TRUE(moved.GetSession("s").ok());
}

// ---------------------------------------------------------------------------
// Changed-rows check

TEST_F(StoreTest, UpdateOfNoRowIsOnlyAnErrorThroughTheChangedRowsCheck) {
  Result<Statement> prepared = store_.Prepare("UPDATE backups SET created_at=1 WHERE policy_id='none';");
  ASSERT_TRUE(prepared.ok());
  Result<bool> stepped = prepared->Step();
  // An UPDATE that matches nothing still steps to completion; only the changed-rows check turns
  // that into an error.
  ASSERT_TRUE(stepped.ok());
  // With no changed row the message is built as message + ": " + id, giving "policy not found:
  // none".
  Status check = CheckRowsChanged(store_.connection(), "POLICY_NOT_FOUND", "policy not found", "none");
  EXPECT_EQ(check.code(), "POLICY_NOT_FOUND");
  EXPECT_EQ(check.message(), "policy not found: none");

  // Writing the values a row already holds still changes that row.
  ASSERT_TRUE(store_.UpsertBackup("p", "{}", 1).ok());
  Result<Statement> same = store_.Prepare("UPDATE backups SET created_at=1 WHERE policy_id='p';");
  ASSERT_TRUE(same.ok());
  ASSERT_TRUE(same->Step().ok());
  EXPECT_TRUE(CheckRowsChanged(store_.connection(), "X", "x", "p").ok());
}

// ---------------------------------------------------------------------------
// Transactions

TEST_F(StoreTest, CommittedTransactionKeepsRowsAndCannotCommitTwice) {
  Result<Transaction> tx = store_.BeginTransaction();
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  EXPECT_TRUE(tx->active());
  ASSERT_TRUE(store_.UpsertBackup("p", "{\"a\":1}", 5).ok());
  EXPECT_TRUE(tx->Commit().ok());
  EXPECT_FALSE(tx->active());
  EXPECT_FALSE(InTransaction(store_));

  // Both statuses are taken before the loop runs; neither call sends anything.
  for (Status again : {tx->Commit(), tx->Rollback()}) {
    EXPECT_EQ(again.code(), "INVALID_TRANSACTION");
    EXPECT_EQ(again.message(), "transaction not active");
  }
  // The committed row is visible outside the connection with the exact values written.
  EXPECT_EQ(Cli("SELECT policy_id, backup_json, created_at FROM backups;"), "p|{\"a\":1}|5\n");
}

TEST_F(StoreTest, TransactionDroppedWithoutCommitLeavesNoRows) {
  {
    Result<Transaction> tx = store_.BeginTransaction();
    ASSERT_TRUE(tx.ok()) << tx.status().message();
    SessionRow row;
    row.session_id = "s1";
    ASSERT_TRUE(store_.InsertSession(row).ok());
    ASSERT_TRUE(store_.InsertPolicyOwner("p1", "s1", 0, 1).ok());
    ASSERT_TRUE(store_.InsertEvent("policy", "p1", "session", "s1", "s1", "p1", "k", "{}", 1).ok());
    // Inside the transaction the connection reads its own uncommitted row.
    ASSERT_TRUE(store_.GetSession("s1")->has_value());
  }
  // Leaving the block destroyed the active guard, which sent ROLLBACK.
  EXPECT_FALSE(InTransaction(store_));
  EXPECT_EQ(Cli("SELECT (SELECT COUNT(*) FROM sessions), (SELECT COUNT(*) FROM policy_owners), "
                "(SELECT COUNT(*) FROM events);"),
            "0|0|0\n");
}

TEST_F(StoreTest, ExplicitRollbackDropsRowsAndDeactivates) {
  Result<Transaction> tx = store_.BeginTransaction();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(store_.UpsertBackup("p", "{}", 1).ok());
  EXPECT_TRUE(tx->Rollback().ok());
  EXPECT_FALSE(tx->active());
  EXPECT_FALSE(store_.GetBackupJson("p")->has_value());
}

TEST_F(StoreTest, FailedCommitStaysActiveAndDestructionRollsBack) {
  // A deferred foreign key makes COMMIT itself fail.
  Exec("CREATE TABLE parent(id INTEGER PRIMARY KEY);");
  // A deferred key is checked only at COMMIT, so the bad row below is accepted until the commit.
  Exec("CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  {
    Result<Transaction> tx = store_.BeginTransaction();
    ASSERT_TRUE(tx.ok());
    // No parent has id 42, so the deferred check fails at commit.
    Exec("INSERT INTO child(pid) VALUES (42);");
    ASSERT_TRUE(store_.UpsertBackup("p", "{}", 1).ok());
    Status commit = tx->Commit();
    EXPECT_EQ(commit.code(), "SQLITE_EXEC_FAILED");
    EXPECT_EQ(commit.message(), "FOREIGN KEY constraint failed");
    // After the failed COMMIT the guard and the connection are both still in the transaction.
    EXPECT_TRUE(tx->active());
    EXPECT_TRUE(InTransaction(store_));
  }
  EXPECT_FALSE(InTransaction(store_));
  // The guard's destruction rolled back both the bad child row and the backup row.
  EXPECT_EQ(Cli("SELECT (SELECT COUNT(*) FROM child), (SELECT COUNT(*) FROM backups);"), "0|0\n");
}

TEST_F(StoreTest, GuardInsideATransactionIsASavepointOfIt) {
  Result<Transaction> outer = store_.BeginTransaction();
  ASSERT_TRUE(outer.ok());
  ASSERT_TRUE(store_.UpsertBackup("a", "{}", 1).ok());
  {
    Result<Transaction> dropped = store_.BeginTransaction();
    ASSERT_TRUE(dropped.ok()) << dropped.status().message();
    // Begun while outer is open, so it is a savepoint of outer.
    EXPECT_TRUE(dropped->nested());
    ASSERT_TRUE(store_.UpsertBackup("b", "{}", 1).ok());
  }
  {
    Result<Transaction> undone = store_.BeginTransaction();
    ASSERT_TRUE(undone.ok());
    ASSERT_TRUE(store_.UpsertBackup("c", "{}", 1).ok());
    // An explicit rollback of the savepoint removes "c" and leaves outer open.
    EXPECT_TRUE(undone->Rollback().ok());
  }
  Result<Transaction> kept = store_.BeginTransaction();
  ASSERT_TRUE(kept.ok());
  ASSERT_TRUE(store_.UpsertBackup("d", "{}", 1).ok());
  // Committing the savepoint releases it into outer, so "d" stands or falls with outer.
  EXPECT_TRUE(kept->Commit().ok());
  // Released, not yet durable: the enclosing transaction is still open.
  EXPECT_TRUE(InTransaction(store_));
  // Outer has not committed, so nothing is visible outside the connection yet.
  EXPECT_EQ(Cli("SELECT COUNT(*) FROM backups;"), "0\n");
  EXPECT_TRUE(outer->Commit().ok());
  // "b" and "c" were undone, so only "a" and "d" reach the disk.
  EXPECT_EQ(Cli("SELECT group_concat(policy_id) FROM (SELECT policy_id FROM backups ORDER BY 1);"), "a,d\n");
}

TEST_F(StoreTest, MovedFromGuardIsInactiveAndSendsNothing) {
  Result<Transaction> tx = store_.BeginTransaction();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(store_.UpsertBackup("p", "{}", 1).ok());
  Transaction owner;
  {
    Transaction moved = std::move(*tx);
    // The moved-from guard is inactive, so its Commit sends nothing.
    Status commit = tx->Commit();
    EXPECT_EQ(commit.code(), "INVALID_TRANSACTION");
    // owner was inactive, so assigning over it sends nothing before it takes the guard.
    owner = std::move(moved);
  }
  { Result<Transaction> released = std::move(tx); }  // destroying the moved-from guard sends nothing
  // The moved-from guards sent no ROLLBACK, so the transaction is still open.
  EXPECT_TRUE(InTransaction(store_));
  EXPECT_TRUE(owner.active());
  EXPECT_TRUE(owner.Commit().ok());
  EXPECT_TRUE(store_.GetBackupJson("p")->has_value());
}

TEST_F(StoreTest, AssigningOverAnActiveGuardRollsItBack) {
  Result<Transaction> tx = store_.BeginTransaction();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(store_.UpsertBackup("p", "{}", 1).ok());
  *tx = Transaction();
  EXPECT_FALSE(InTransaction(store_));
  EXPECT_FALSE(store_.GetBackupJson("p")->has_value());
}

// ---------------------------------------------------------------------------
// When commits reach the disk

// The first column of the first row of a statement on `store`.
std::string FirstColumn(Store& store, const char* sql) {
  Result<Statement> read = store.Prepare(sql);
  EXPECT_TRUE(read.ok()) << sql;
  if (!read.ok()) return "(no statement)";
  Result<bool> row = read->Step();
  // On failure a marker string is returned, so the caller's comparison fails and shows it instead
  // of crashing.
  return row.ok() && *row ? read->ColumnText(0) : "(no row)";
}

// A store whose every file goes through the sync counting VFS, so that each
// case sees whether the write-ahead log holds commits a power loss would
// take back.
class DeferredSyncTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so vfs_ is already in place when the database is opened.
  void SetUp() override {
    path_ = (dir_ / "state.db").string();
    StoreOpenResult opened = Store::Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    store_ = std::move(*opened);
    // InitSchema turns on write-ahead-log mode and sets every commit to sync.
    ASSERT_TRUE(store_.InitSchema().ok());
  }

  // One self-committing write.
  void Write(int n) { ASSERT_TRUE(store_.UpsertBackup("p", "{}", n).ok()); }

  // Declared first so it is destroyed last, after store_ has closed its files; dir_ likewise
  // outlives the connection.
  testing::SyncCountingVfs vfs_;
  TempDir dir_;
  std::string path_;
  Store store_;
};

TEST_F(DeferredSyncTest, EveryCommitIsSyncedUntilSyncsAreDeferred) {
  Write(1);
  EXPECT_FALSE(vfs_.wal_unsynced());
  // "2" is FULL: each commit synced before returning.
  EXPECT_EQ(FirstColumn(store_, "PRAGMA synchronous;"), "2");
}

TEST_F(DeferredSyncTest, DeferredCommitsReachTheDiskWithOneSyncOfTheLog) {
  ASSERT_TRUE(store_.DeferSyncs().ok());
  EXPECT_TRUE(store_.syncs_deferred());
  // "1" is NORMAL: commits return once they are in the log.
  EXPECT_EQ(FirstColumn(store_, "PRAGMA synchronous;"), "1");
  const long before = vfs_.wal_syncs();
  for (int n = 0; n < 3; ++n) Write(n);
  // Three self-committing writes add no sync of the log.
  EXPECT_EQ(vfs_.wal_syncs(), before);
  EXPECT_TRUE(vfs_.wal_unsynced());

  ASSERT_TRUE(store_.SyncCommitted().ok());
  // One sync covers all three commits.
  EXPECT_EQ(vfs_.wal_syncs(), before + 1);
  EXPECT_FALSE(vfs_.wal_unsynced());
  // Nothing committed since: nothing to sync.
  ASSERT_TRUE(store_.SyncCommitted().ok());
  // The connection's count of changed rows is unchanged since the last sync, so no sync is made.
  EXPECT_EQ(vfs_.wal_syncs(), before + 1);
}

TEST_F(DeferredSyncTest, SyncingEveryCommitAgainFirstSyncsWhatWasDeferred) {
  ASSERT_TRUE(store_.DeferSyncs().ok());
  Write(1);
  // Syncs the deferred write first, then goes back to FULL.
  ASSERT_TRUE(store_.SyncEveryCommit().ok());
  EXPECT_FALSE(vfs_.wal_unsynced());
  EXPECT_FALSE(store_.syncs_deferred());
  EXPECT_EQ(FirstColumn(store_, "PRAGMA synchronous;"), "2");
  Write(2);
  // The next write is synced by its own commit.
  EXPECT_FALSE(vfs_.wal_unsynced());
}

TEST_F(DeferredSyncTest, NothingChangesInsideATransaction) {
  Result<Transaction> open = store_.BeginTransaction();
  ASSERT_TRUE(open.ok());
  // Refused inside a transaction, and the deferral does not take effect.
  EXPECT_EQ(store_.DeferSyncs().code(), "INVALID_TRANSACTION");
  EXPECT_FALSE(store_.syncs_deferred());
  ASSERT_TRUE(open->Commit().ok());

  ASSERT_TRUE(store_.DeferSyncs().ok());
  Write(1);
  // Assigning over the committed, inactive guard sends nothing before the new transaction begins.
  open = store_.BeginTransaction();
  ASSERT_TRUE(open.ok());
  // Refused inside a transaction, so the deferred write stays unsynced.
  EXPECT_EQ(store_.SyncCommitted().code(), "INVALID_TRANSACTION");
  EXPECT_TRUE(vfs_.wal_unsynced());
}

// With a rollback journal a later sync cannot make an earlier commit
// durable, so such a connection keeps syncing every commit.
TEST_F(DeferredSyncTest, ARollbackJournalKeepsSyncingEveryCommit) {
  // Never given InitSchema, so this database stays in SQLite's default rollback-journal mode.
  StoreOpenResult opened = Store::Open((dir_ / "journal.db").string());
  ASSERT_TRUE(opened.ok());
  // A table is created so the database file holds something.
  ASSERT_TRUE(ExecSql(*opened, "CREATE TABLE t(x);").ok());
  ASSERT_TRUE(opened->DeferSyncs().ok());
  // DeferSyncs returns OK but leaves syncs undeferred and synchronous at FULL.
  EXPECT_FALSE(opened->syncs_deferred());
  EXPECT_EQ(FirstColumn(*opened, "PRAGMA synchronous;"), "2");
}

// The one slow test: BEGIN IMMEDIATE waits the full 5 s busy timeout.
TEST_F(StoreTest, BeginImmediateFailsWhileAnotherConnectionHoldsTheWriteLock) {
  StoreOpenResult other = Store::Open(path_);
  ASSERT_TRUE(other.ok());
  // BEGIN IMMEDIATE on the other connection takes the write lock.
  Result<Transaction> held = other->BeginTransaction();
  ASSERT_TRUE(held.ok()) << held.status().message();

  // Waits the whole 5000 ms busy timeout before giving up.
  Result<Transaction> blocked = store_.BeginTransaction();
  EXPECT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.status().code(), "SQLITE_EXEC_FAILED");
  // The message comes from ExecSql, so it is SQLite's text alone.
  EXPECT_EQ(blocked.status().message(), "database is locked");
  // A failed BEGIN leaves no transaction open on store_.
  EXPECT_FALSE(InTransaction(store_));

  ASSERT_TRUE(held->Commit().ok());
  // Once the lock is released, the same call succeeds at once.
  Result<Transaction> after = store_.BeginTransaction();
  EXPECT_TRUE(after.ok()) << after.status().message();
}

}  // namespace
}  // namespace vorn_policy::store
