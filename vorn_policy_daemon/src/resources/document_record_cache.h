#pragma once

// What a loader made of converted documents (a policy's record and issues
// from its two files, a profile's or a target's from its one), kept between
// loads under the path the documents were read from. A record is handed
// out again only while the documents the load has just read are the very
// objects it was made from: the document cache (toml_document_cache.h)
// hands out the same object only for the same bytes at the same path, so a
// record stands for exactly the bytes it was made from. It holds its
// documents weakly and goes when the document cache lets them go.
//
// Only what follows from the documents and the path may be kept here: what
// the file system says beyond the bytes (scripts, other files) and what
// other records of the same load say (duplicate ids) is judged on every
// load by the caller.
//
// Safe to use from several threads at once.

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "resources/toml_document_cache.h"

namespace vorn_policy::resources {

template <typename Record, std::size_t kDocuments>
class DocumentRecordCache {
 public:
  using Documents = std::array<SharedTomlDocument, kDocuments>;

  // Most paths kept; past it the cache starts again empty, so that the
  // paths of a tree that has since changed cannot pile up.
  static constexpr std::size_t kMaxEntries = 16384;

  // The record made from `documents` under `key`, or null.
  std::shared_ptr<const Record> Find(const std::string& key, const Documents& documents) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return nullptr;
    for (std::size_t i = 0; i < kDocuments; ++i) {
      if (found->second.documents[i].lock() != documents[i]) return nullptr;
    }
    return found->second.record;
  }

  void Keep(const std::string& key, const Documents& documents, std::shared_ptr<const Record> record) {
    Entry entry;
    for (std::size_t i = 0; i < kDocuments; ++i) entry.documents[i] = documents[i];
    entry.record = std::move(record);
    std::lock_guard<std::mutex> lock(mutex_);
    if (entries_.size() >= kMaxEntries && !entries_.contains(key)) entries_.clear();
    entries_.insert_or_assign(key, std::move(entry));
  }

 private:
  struct Entry {
    std::array<std::weak_ptr<const base::Json>, kDocuments> documents;
    std::shared_ptr<const Record> record;
  };

  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vorn_policy::resources
