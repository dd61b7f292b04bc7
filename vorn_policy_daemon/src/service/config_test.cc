/*
 * Tests the configuration step end to end through ObtainDaemonConfig, using real files in a
 * temporary directory. The tests cover the absent file, a table of file texts mapped to codes,
 * messages and values, and paths that exist but cannot be read as a file. ReadOptionalInt64Field
 * is also checked directly against each JSON kind.
 */
#include "service/config.h"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.h"

namespace vorn_policy::service {
namespace {

using vorn_policy::testing::TempDir;
using vorn_policy::testing::WriteFile;

// An absent path must leave every field at its default, including the logging fields the file can
// never set.
TEST(DaemonConfig, NoFileKeepsEveryDefault) {
  TempDir dir;
  DaemonConfigResult result = ObtainDaemonConfig(dir / "absent.toml");
  ASSERT_TRUE(result.ok()) << result.status().message();
  const DaemonConfig& c = *result;
  EXPECT_EQ(c.socket_path, "/run/vorn-policy-core/vorn-policy-core.sock");
  EXPECT_EQ(c.resources_dir, "/etc/vorn-policy-core/resources");
  EXPECT_EQ(c.data_dir, "/etc/vorn-policy-core/db");
  EXPECT_EQ(c.db_path, "/etc/vorn-policy-core/db/vorn_policy.db");
  EXPECT_EQ(c.logging.level, "info");
  EXPECT_EQ(c.logging.format, "logfmt");
  EXPECT_TRUE(c.logging.stderr_enabled);
  EXPECT_TRUE(c.logging.file_enabled);
  EXPECT_EQ(c.logging.file_path, "/var/log/vorn-policy-core/vorn_policy_daemon.log");
  EXPECT_EQ(c.logging.rotation_size_mb, 20);
  EXPECT_EQ(c.logging.retained_files, 5);
  EXPECT_EQ(c.logging.flush_level, "warning");
}

// Each case is a file text with its expected status. An empty code means success, and then the two
// rotation values are compared.
TEST(DaemonConfig, FileContents) {
  struct Case {
    std::string text;
    std::string code;  // empty: success
    std::string message;
    std::int64_t rotation = 20;
    std::int64_t retained = 5;
  };
  const std::string unknown = "daemon config only supports rotation_size_mb and retained_files: ";
  // The last case pairs a bad rotation value with an unknown key. The unknown-key error must win,
  // because keys are all checked before any value is read.
  const Case cases[] = {
      {"", "", "", 20, 5},
      {"retained_files = 10\n", "", "", 20, 10},
      {"rotation_size_mb = 1\nretained_files = 1\n", "", "", 1, 1},
      {"rotation_size_mb = 0\n", "INVALID_FIELD_VALUE", "rotation_size_mb must be greater than 0"},
      {"rotation_size_mb = -3\n", "INVALID_FIELD_VALUE", "rotation_size_mb must be greater than 0"},
      {"retained_files = 0\n", "INVALID_FIELD_VALUE", "retained_files must be at least 1"},
      {"rotation_size_mb = 0\nretained_files = 0\n", "INVALID_FIELD_VALUE", "rotation_size_mb must be greater than 0"},
      {"rotation_size_mb = 20.0\n", "INVALID_FIELD_TYPE", "field must be int64: rotation_size_mb"},
      {"rotation_size_mb = \"20\"\n", "INVALID_FIELD_TYPE", "field must be int64: rotation_size_mb"},
      {"retained_files = true\n", "INVALID_FIELD_TYPE", "field must be int64: retained_files"},
      {"[logging]\nrotation_size_mb = 5\n", "UNKNOWN_FIELD", unknown + "logging"},
      {"socket_path = \"/tmp/x.sock\"\n", "UNKNOWN_FIELD", unknown + "socket_path"},
      {"rotation_size_mb = \"bad\"\nlevel = \"debug\"\n", "UNKNOWN_FIELD", unknown + "level"},
  };
  // Each case gets a fresh directory, so no file carries over from the one before.
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "daemon.toml", c.text);
    DaemonConfigResult result = ObtainDaemonConfig(dir / "daemon.toml");
    // On success the test also expects the status to carry an empty code and message.
    EXPECT_EQ(result.status().code(), c.code) << c.text;
    EXPECT_EQ(result.status().message(), c.message) << c.text;
    if (c.code.empty()) {
      ASSERT_TRUE(result.ok());
      EXPECT_EQ(result->logging.rotation_size_mb, c.rotation) << c.text;
      EXPECT_EQ(result->logging.retained_files, c.retained) << c.text;
    } else {
      EXPECT_FALSE(result.ok()) << c.text;
    }
  }
}

// A directory and a FIFO both pass stat and so reach the loader. The loader must report IO_ERROR
// for them rather than block on opening the FIFO.
TEST(DaemonConfig, UnreadableOrBrokenPathsFailWithoutHanging) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a_directory");
  ASSERT_EQ(::mkfifo((dir / "a_fifo").c_str(), 0600), 0);
  WriteFile(dir / "a_file", "");
  WriteFile(dir / "bad.toml", "rotation_size_mb = = 3\n");

  for (const char* name : {"a_directory", "a_fifo"}) {
    DaemonConfigResult result = ObtainDaemonConfig(dir / name);
    EXPECT_EQ(result.status().code(), "IO_ERROR") << name;
    EXPECT_FALSE(result.status().message().empty()) << name;
  }
  // A regular file used as a directory makes stat fail with ENOTDIR. The config step must then
  // fail, not fall back to the defaults.
  DaemonConfigResult under_file = ObtainDaemonConfig(dir / "a_file/daemon.toml");
  EXPECT_EQ(under_file.status().code(), "CONFIG_STAT_FAILED");
  EXPECT_EQ(under_file.status().message(), "Not a directory");

  DaemonConfigResult bad = ObtainDaemonConfig(dir / "bad.toml");
  EXPECT_EQ(bad.status().code(), "INVALID_TOML");
  // rfind from position 0 returning 0 means the message begins with the file's path followed by ":
  // ".
  EXPECT_EQ(bad.status().message().rfind((dir / "bad.toml").string() + ": ", 0), 0u) << bad.status().message();
}

TEST(ReadOptionalInt64Field, AbsentIntegerAndOtherKinds) {
  // The value for "u" is one past the largest int64. It is an integer but still does not fit, so
  // it must be refused like the others.
  base::Json object = base::Json::parse(R"({"i":-7,"u":9223372036854775808,"f":1.0,"s":"1","n":null})");
  EXPECT_EQ(ReadOptionalInt64Field(object, "missing", 42).value(), 42);
  EXPECT_EQ(ReadOptionalInt64Field(object, "i", 0).value(), -7);
  for (const char* key : {"u", "f", "s", "n"}) {
    auto result = ReadOptionalInt64Field(object, key, 0);
    EXPECT_EQ(result.status().code(), "INVALID_FIELD_TYPE") << key;
    EXPECT_EQ(result.status().message(), std::string("field must be int64: ") + key);
  }
}

}  // namespace
}  // namespace vorn_policy::service
