#pragma once

// Converted TOML documents of the resource tree, kept between loads and
// handed out again only for a file whose bytes are exactly those that were
// converted. Every load still reads every file; what it saves is the
// conversion, which is a function of the bytes alone. Nothing else is
// judged here: a file that fails to convert is converted again next time,
// and script safety is never remembered across loads.
//
// Safe to use from several threads at once.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::resources {

using SharedTomlDocument = std::shared_ptr<const base::Json>;

class TomlDocumentCache {
 public:
  // Most bytes of text kept; past it the cache starts again empty, so that
  // files of a tree that has since changed cannot pile up.
  static constexpr std::size_t kMaxKeptBytes = 64u * 1024u * 1024u;

  // What LoadTomlFileAsJson(file) answers, value and error alike.
  base::Result<SharedTomlDocument> Load(const std::filesystem::path& file);

  // The conversion of `text`, just read from `file` (its path as given, which
  // also names it in messages).
  base::Result<SharedTomlDocument> Convert(const std::string& file, std::string text);

 private:
  struct Entry {
    std::string text;
    SharedTomlDocument document;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // by path as given
  std::size_t kept_bytes_ = 0;
};

// The cache the daemon's resource loads share.
TomlDocumentCache& SharedTomlDocumentCache();

}  // namespace vorn_policy::resources
