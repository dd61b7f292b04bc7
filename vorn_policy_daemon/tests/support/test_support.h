#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vorn_policy::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories; aborts the test
// binary on failure since no test can go on from there.
void WriteFile(const std::filesystem::path& path, std::string_view content);

// Writes an executable /bin/sh script.
void WriteScript(const std::filesystem::path& path, std::string_view body);

std::string ReadFile(const std::filesystem::path& path);

// `text` written `times` times in a row.
std::string Repeated(std::string_view text, int times);

// Parses JSON that the test itself wrote; a parse failure fails the test and
// gives null.
base::Json ParseJsonOrFail(std::string_view text);

// The permission bits of a path (links followed); fails the test when the
// path cannot be examined.
mode_t ModeOf(const std::filesystem::path& path);

}  // namespace vorn_policy::testing
