/*
 * Helpers shared by the tests: a scratch directory that removes itself, whole-file writes and
 * reads, a shell-script writer, strict JSON parsing, permission-bit lookup and string repetition.
 * Write and mkdtemp failures abort the whole binary. Parse and stat failures only record a gtest
 * failure and return a fallback value, so the calling test keeps running.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn_policy::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp rewrites the trailing XXXXXX in place, so the pattern
  // must be a writable buffer, not a literal.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn_test_XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void WriteScript(const std::filesystem::path& path, std::string_view body) {
  // The shebang is prepended here, so callers pass only the script body.
  WriteFile(path, std::string("#!/bin/sh\n") + std::string(body));
  ::chmod(path.c_str(), 0755);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

base::Json ParseJsonOrFail(std::string_view text) {
  auto r = base::ParseJsonStrict(text);
  EXPECT_TRUE(r.ok()) << text << ": " << r.status().message();
  return r.ok() ? *r : base::Json();
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file-type
  // bits. If stat fails, st stays zeroed and 0 is returned.
  return st.st_mode & 07777;
}

std::string Repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

}  // namespace vorn_policy::testing
