/*
 * Makes a uniquely named scratch directory under the system temporary directory, removed with its
 * contents when the TempDir is destroyed, and reads or writes whole files as raw bytes.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorn_cli::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vpc-test-XXXXXX").string();
  // mkdtemp fills in the trailing Xs in place, so pattern then holds the path it created.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only directories behind.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
  // Failures are swallowed through the error code, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace vorn_cli::testing
