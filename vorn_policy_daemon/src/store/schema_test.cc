#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "store/store.h"
#include "store_fixture.h"
#include "test_support.h"

namespace vorn_policy::store {
namespace {

using vorn_policy::testing::SqliteCli;
using vorn_policy::testing::TempDir;

// Leaves out internal names such as sqlite_sequence, which an AUTOINCREMENT table creates.
constexpr char kObjectsQuery[] =
    "SELECT type, name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name;";

// Listed in the query's order, by type then name, so every index comes before every table.
constexpr char kFullSchema[] =
    "index|idx_events_policy\n"
    "index|idx_events_session\n"
    "index|idx_events_subject\n"
    "table|backups\n"
    "table|events\n"
    "table|policies_archive\n"
    "table|policies_current\n"
    "table|policy_owners\n"
    "table|sessions\n"
    "table|vorn_meta\n";

// Opens (without schema set-up) a database file prepared by the test.
Store OpenRaw(const std::string& path) {
  StoreOpenResult opened = Store::Open(path);
  EXPECT_TRUE(opened.ok()) << opened.status().message();
  // On failure the test is marked failed and a default Store is returned, so the caller still gets
  // a value.
  return opened.ok() ? std::move(*opened) : Store();
}

TEST(SchemaTest, FreshFileGetsExactlyTheTablesIndexesAndVersionRow) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  Store store = OpenRaw(path);
  ASSERT_TRUE(store.InitSchema().ok());
  EXPECT_EQ(SqliteCli(path, kObjectsQuery), kFullSchema);
  // 4 is the version that the mismatch messages below also expect.
  EXPECT_EQ(SqliteCli(path, "SELECT schema_version FROM vorn_meta;"), "4\n");
  // The text stored in sqlite_schema shows that the index covers policy_id, then event_id.
  EXPECT_EQ(SqliteCli(path, "SELECT sql FROM sqlite_schema WHERE name='idx_events_policy';"),
            "CREATE INDEX idx_events_policy ON events(policy_id, event_id)\n");
}

TEST(SchemaTest, SecondRunOnACompleteDatabaseChangesNothing) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  Store store = OpenRaw(path);
  ASSERT_TRUE(store.InitSchema().ok());
  ASSERT_TRUE(store.UpsertBackup("p", "{}", 3).ok());
  // The dump is taken once data exists. The run on the same connection and the run on a fresh
  // connection must both leave it unchanged.
  std::string before = SqliteCli(path, ".dump");
  ASSERT_TRUE(store.InitSchema().ok());
  Store second = OpenRaw(path);
  ASSERT_TRUE(second.InitSchema().ok());
  EXPECT_EQ(SqliteCli(path, ".dump"), before);
  EXPECT_EQ(SqliteCli(path, "SELECT COUNT(*) FROM vorn_meta;"), "1\n");
}

TEST(SchemaTest, OtherVersionIsRefusedAndNothingIsCreated) {
  // The list covers versions below and above 4, zero and a negative number; each is spliced into
  // the SQL as text.
  for (const char* stored : {"3", "5", "0", "-4"}) {
    SCOPED_TRACE(stored);
    TempDir dir;
    std::string path = (dir / "state.db").string();
    SqliteCli(path, std::string("CREATE TABLE vorn_meta (schema_version INTEGER NOT NULL);"
                                "INSERT INTO vorn_meta VALUES (") +
                        stored + ");");
    Store store = OpenRaw(path);
    Status status = store.InitSchema();
    EXPECT_EQ(status.code(), "SCHEMA_VERSION_MISMATCH");
    EXPECT_EQ(status.message(), std::string("expected schema_version=4, got=") + stored);
    // Only vorn_meta exists, because the refusal comes before any table is created.
    EXPECT_EQ(SqliteCli(path, kObjectsQuery), "table|vorn_meta\n");
    // The journal mode is kept in the file: a refused database keeps its own.
    EXPECT_EQ(SqliteCli(path, "PRAGMA journal_mode;"), "delete\n");
  }
}

TEST(SchemaTest, DroppedEventsTableComesBackWithItsIndexes) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  {
    Store store = OpenRaw(path);
    ASSERT_TRUE(store.InitSchema().ok());
  }
  // Dropping the table also drops its three indexes, and the rerun brings back all four, with the
  // table empty.
  SqliteCli(path, "DROP TABLE events;");
  Store store = OpenRaw(path);
  ASSERT_TRUE(store.InitSchema().ok());
  EXPECT_EQ(SqliteCli(path, kObjectsQuery), kFullSchema);
  EXPECT_EQ(SqliteCli(path, "SELECT COUNT(*) FROM events;"), "0\n");
}

TEST(SchemaTest, EmptyMetaTableGetsItsRowAndExistingTablesAreKept) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  {
    Store store = OpenRaw(path);
    ASSERT_TRUE(store.InitSchema().ok());
    ASSERT_TRUE(store.UpsertBackup("p", "{\"kept\":true}", 9).ok());
  }
  // An empty vorn_meta gets its version row again, and the backup written earlier survives.
  SqliteCli(path, "DELETE FROM vorn_meta;");
  Store store = OpenRaw(path);
  ASSERT_TRUE(store.InitSchema().ok());
  EXPECT_EQ(SqliteCli(path, "SELECT schema_version FROM vorn_meta;"), "4\n");
  EXPECT_EQ(SqliteCli(path, "SELECT backup_json, created_at FROM backups;"), "{\"kept\":true}|9\n");
}

TEST(SchemaTest, FailingVersionInsertStopsBeforeAnyTable) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  SqliteCli(path,
            "CREATE TABLE vorn_meta (schema_version INTEGER NOT NULL);"
            "CREATE TRIGGER no_meta BEFORE INSERT ON vorn_meta BEGIN SELECT RAISE(ABORT, 'meta is read-only'); END;");
  Store store = OpenRaw(path);
  Status status = store.InitSchema();
  EXPECT_EQ(status.code(), "SQLITE_STEP_FAILED");
  EXPECT_EQ(status.message(), "step: meta is read-only");
  EXPECT_EQ(SqliteCli(path, "SELECT type, name FROM sqlite_schema WHERE type <> 'trigger' ORDER BY name;"),
            "table|vorn_meta\n");
}

TEST(SchemaTest, FirstFailingCreateStopsTheRestAndAReRunFinishes) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  // A table squatting on an index name makes statement 12 fail.
  SqliteCli(path, "CREATE TABLE idx_events_session (x);");
  {
    Store store = OpenRaw(path);
    Status status = store.InitSchema();
    // A failure in a plain executed statement has its own code, apart from the step failure of a
    // bound write.
    EXPECT_EQ(status.code(), "SQLITE_EXEC_FAILED");
    EXPECT_EQ(status.message(), "there is already a table named idx_events_session");
  }
  // Only the index created before the clash exists, while the version row was written earlier.
  EXPECT_EQ(SqliteCli(path, "SELECT name FROM sqlite_schema WHERE type='index' AND name LIKE 'idx_%' ORDER BY name;"),
            "idx_events_subject\n");
  EXPECT_EQ(SqliteCli(path, "SELECT schema_version FROM vorn_meta;"), "4\n");

  // With the clash removed, the rerun finishes the objects left out and skips the ones already
  // there.
  SqliteCli(path, "DROP TABLE idx_events_session;");
  Store store = OpenRaw(path);
  EXPECT_TRUE(store.InitSchema().ok());
  EXPECT_EQ(SqliteCli(path, kObjectsQuery), kFullSchema);
}

TEST(SchemaTest, FileThatIsNotADatabaseFailsTheFirstStatement) {
  TempDir dir;
  std::string path = (dir / "state.db").string();
  // 4096 bytes of one letter do not form a database file, and the failed set-up leaves the bytes
  // as they were.
  vorn_policy::testing::WriteFile(path, std::string(4096, 'x'));
  Store store = OpenRaw(path);
  Status status = store.InitSchema();
  EXPECT_EQ(status.code(), "SQLITE_EXEC_FAILED");
  EXPECT_EQ(status.message(), "file is not a database");
  EXPECT_EQ(vorn_policy::testing::ReadFile(path), std::string(4096, 'x'));
}

TEST(SchemaTest, ConnectionSettingsAndWriteAheadJournal) {
  TempDir dir;
  const std::string path = (dir / "state.db").string();
  Store store = OpenRaw(path);
  ASSERT_TRUE(store.InitSchema().ok());
  Store other = OpenRaw(path);
  ASSERT_TRUE(other.InitSchema().ok());
  // synchronous 2 is FULL: every commit is synced before it returns.
  const std::pair<const char*, std::string> cases[] = {
      {"PRAGMA foreign_keys;", "1"}, {"PRAGMA synchronous;", "2"}, {"PRAGMA journal_mode;", "wal"}};
  // Both connections are checked, because foreign_keys and synchronous are set per connection,
  // while the journal mode is kept in the file.
  for (Store* connection : {&store, &other}) {
    for (const auto& [pragma, expected] : cases) {
      SCOPED_TRACE(pragma);
      Result<Statement> read = connection->Prepare(pragma);
      ASSERT_TRUE(read.ok());
      ASSERT_TRUE(read->Step().value());
      EXPECT_EQ(read->ColumnText(0), expected);
    }
  }
  // Kept in the file for every later reader, the command-line tool included.
  EXPECT_EQ(SqliteCli(path, "PRAGMA journal_mode;"), "wal\n");
}

}  // namespace
}  // namespace vorn_policy::store
