/*
 * Load reads a file and hands the bytes to Convert, which reuses the document stored under that
 * path only when its text is identical, otherwise parses unlocked and stores the result, the later
 * of two concurrent stores winning.
 */
#include "resources/toml_document_cache.h"

#include <utility>

#include "resources/toml_json.h"

namespace vorn_policy::resources {

base::Result<SharedTomlDocument> TomlDocumentCache::Load(const std::filesystem::path& file) {
  VORN_ASSIGN_OR_RETURN(std::string text, ReadTomlFile(file));
  return Convert(file.native(), std::move(text));
}

base::Result<SharedTomlDocument> TomlDocumentCache::Convert(const std::string& file, std::string text) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(file);
    if (found != entries_.end() && found->second.text == text) return found->second.document;
  }
  // A failed parse returns here, before the map is touched, so errors are never stored.
  VORN_ASSIGN_OR_RETURN(base::Json converted, ParseTomlTextAsJson(text, file));
  auto document = std::make_shared<const base::Json>(std::move(converted));
  std::lock_guard<std::mutex> lock(mutex_);
  auto [it, inserted] = entries_.try_emplace(file);
  if (!inserted) kept_bytes_ -= it->second.text.size();
  // Example: with 60 MiB kept, a 5 MiB text empties the map and this entry is created again.
  if (kept_bytes_ + text.size() > kMaxKeptBytes) {
    entries_.clear();
    kept_bytes_ = 0;
    it = entries_.try_emplace(file).first;
  }
  kept_bytes_ += text.size();
  it->second = Entry{std::move(text), document};
  return document;
}

TomlDocumentCache& SharedTomlDocumentCache() {
  static TomlDocumentCache* cache = new TomlDocumentCache();  // lives until the process ends
  return *cache;
}

}  // namespace vorn_policy::resources
