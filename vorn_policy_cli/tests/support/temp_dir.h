#pragma once

// Temporary directories and whole-file helpers for the client's tests.

#include <filesystem>
#include <string>
#include <string_view>

namespace vorn_cli::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

}  // namespace vorn_cli::testing
