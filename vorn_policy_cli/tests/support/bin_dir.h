#pragma once

// A directory of small executables that stands in for PATH, removed with
// the object. For tests of the pager's choice and launch.

#include <sys/stat.h>

#include <string>

#include "support/temp_dir.h"

namespace vorn_cli::testing {

class BinDir {
 public:
  // Writes `script` as the file `name` with `mode`; returns its path.
  std::string add(const std::string& name, const std::string& script, mode_t mode = 0755) {
    const std::filesystem::path file = dir_.path() / name;
    write_file(file, script);
    ::chmod(file.c_str(), mode);
    return file.string();
  }
  std::string path() const { return dir_.path().string(); }
  std::string read(const std::string& name) const { return read_file(dir_.path() / name); }

 private:
  TempDir dir_;
};

}  // namespace vorn_cli::testing
