#pragma once

// Keeps the rotated copies of the log file: each closed active file is
// renamed to "<active path>.<%Y%m%d_%H%M%S>" in the active file's directory
// and the oldest copies beyond `max_files` are deleted.
//
// Several rotations can fall into the same second when lines come quickly;
// renaming onto an existing copy would silently destroy it, so a name that is
// taken gets a ".1", ".2", ... suffix instead. Copies with such a suffix are
// counted and aged like the others, also when found by the start-up scan.
//
// In the daemon only the log file's backend calls it: the scan while logging
// is set up, and each rotation on whichever thread wrote the line that
// filled the file, under the file sink's lock. It therefore takes no lock of
// its own.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/filesystem/path.hpp>
#include <boost/log/sinks/text_file_backend.hpp>

namespace vorn_policy::logging {

class RotatedFileCollector : public boost::log::sinks::file::collector {
 public:
  RotatedFileCollector(const std::filesystem::path& active_path, std::uintmax_t max_files);

  void store_file(const boost::filesystem::path& src_path) override;

  // Picks up the copies left by earlier runs (oldest first by modification
  // time) so that they count against `max_files`. The pattern is ignored: the
  // name rule is fixed by the active path. Errors are ignored.
  std::uintmax_t scan_for_files(boost::log::sinks::file::scan_method method,
                                const boost::filesystem::path& pattern,
                                unsigned int* counter) override;

  // Whether `name` is a rotated copy's file name for this active file.
  bool IsRotatedName(std::string_view name) const;

 private:
  std::filesystem::path dir_;
  std::string prefix_;  // active file name + "."
  std::uintmax_t max_files_;
  std::deque<std::filesystem::path> files_;  // oldest first
};

}  // namespace vorn_policy::logging
