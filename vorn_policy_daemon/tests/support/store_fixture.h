#pragma once

// Shared by the store tests: a store on a fresh database file in a
// temporary directory, and the sqlite3 command-line tool as an independent
// witness of what is on disk.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "store/store.h"
#include "test_support.h"

namespace vorn_policy::testing {

// Runs `sql` through the sqlite3 command-line tool on `db_path`; stdout and
// stderr together, one line per row, columns separated by '|'.
inline std::string SqliteCli(const std::string& db_path, const std::string& sql) {
  TempDir scratch;
  auto script = scratch / "script.sql";
  WriteFile(script, sql);
  std::string command = "sqlite3 -batch '" + db_path + "' < '" + script.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  std::string out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "state.db").string();
    store::StoreOpenResult opened = store::Store::Open(path_);
    ASSERT_TRUE(opened.ok()) << opened.status().code() << " " << opened.status().message();
    store_ = std::move(*opened);
    base::Status schema = store_.InitSchema();
    ASSERT_TRUE(schema.ok()) << schema.code() << " " << schema.message();
  }

  // Literal SQL on the store's own connection (fixtures, triggers).
  void Exec(const char* sql) {
    base::Status status = store::ExecSql(store_, sql);
    ASSERT_TRUE(status.ok()) << sql << ": " << status.message();
  }

  std::string Cli(const std::string& sql) { return SqliteCli(path_, sql); }

  TempDir dir_;
  std::string path_;
  store::Store store_;
};

}  // namespace vorn_policy::testing
