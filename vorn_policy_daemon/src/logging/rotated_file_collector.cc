/*
 * Keeps the rotated copies for Boost.Log's text file backend: store_file renames each finished
 * file to a timestamped name and trims the oldest, scan_for_files seeds the list with copies left
 * by earlier runs, and IsRotatedName is the name test both use. files_ stays ordered oldest first:
 * the scan pushes its finds onto the front, store_file appends to the back and deletes from the
 * front.
 */
#include "logging/rotated_file_collector.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>
#include <vector>

namespace vorn_policy::logging {
namespace {

namespace fs = std::filesystem;

// Empty text fails, so a name ending in a bare "." is not a copy.
bool AllDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Second resolution only, so two rotations in the same second get the same base name and
// store_file must add a suffix.
std::string LocalRotationTime() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", &local);
  return std::string(text, n);
}

// symlink_status is used so that a dangling symlink also counts as taken.
bool NameTaken(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // An error other than "not found" also counts as taken: never risk a
  // rename onto something we cannot see.
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return fs::exists(status);
}

}  // namespace

// An active path with no directory part uses "." for renames and scans.
RotatedFileCollector::RotatedFileCollector(const fs::path& active_path, std::uintmax_t max_files)
    : dir_(active_path.parent_path().empty() ? fs::path(".") : active_path.parent_path()),
      prefix_(active_path.filename().string() + "."),
      max_files_(max_files) {}

// For "12345678_123456.12" after the prefix: eight digits, '_' at index 8, six digits at 9 to 14;
// dropping the 15 leaves ".12", a dot plus digits, so it matches.
bool RotatedFileCollector::IsRotatedName(std::string_view name) const {
  if (name.substr(0, prefix_.size()) != prefix_) return false;
  std::string_view rest = name.substr(prefix_.size());
  // %Y%m%d_%H%M%S, then an optional ".<digits>" collision suffix.
  if (rest.size() < 15 || !AllDigits(rest.substr(0, 8)) || rest[8] != '_' ||
      !AllDigits(rest.substr(9, 6))) {
    return false;
  }
  rest.remove_prefix(15);
  if (rest.empty()) return true;
  return rest.front() == '.' && AllDigits(rest.substr(1));
}

void RotatedFileCollector::store_file(const boost::filesystem::path& src_path) {
  const fs::path source(src_path.native());
  const std::string base = prefix_ + LocalRotationTime();
  fs::path target = dir_ / base;
  // Tries base, then base.1, base.2, and so on until a name is free.
  for (unsigned n = 1; NameTaken(target); ++n) target = dir_ / (base + "." + std::to_string(n));

  std::error_code ec;
  fs::rename(source, target, ec);
  // On failure the active file stays where it is and the sink appends to it
  // again after reopening; nothing is lost.
  if (ec) return;

  // Deletion errors are ignored; the path leaves the list whether or not the remove worked.
  files_.push_back(target);
  while (files_.size() > max_files_) {
    fs::remove(files_.front(), ec);
    files_.pop_front();
  }
}

std::uintmax_t RotatedFileCollector::scan_for_files(boost::log::sinks::file::scan_method method,
                                                    const boost::filesystem::path& /*pattern*/,
                                                    unsigned int* /*counter*/) {
  // With no_scan the list is left untouched.
  if (method == boost::log::sinks::file::no_scan) return 0;
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (!IsRotatedName(path.filename().string())) continue;
    std::error_code entry_ec;
    // A symlink or directory named like a copy is neither counted nor ever deleted.
    if (!fs::is_regular_file(fs::symlink_status(path, entry_ec))) continue;
    // Paths already listed are skipped, so a repeated scan does not count a copy twice.
    if (std::find(files_.begin(), files_.end(), path) != files_.end()) continue;
    const fs::file_time_type mtime = fs::last_write_time(path, entry_ec);
    if (entry_ec) continue;
    found.emplace_back(mtime, path);
  }
  std::sort(found.begin(), found.end());
  // Pushing the newest first onto the front leaves the oldest at the front, ahead of any copies
  // already listed.
  for (auto it = found.rbegin(); it != found.rend(); ++it) files_.push_front(it->second);
  return found.size();
}

}  // namespace vorn_policy::logging
