#pragma once

// The resource catalog: the records read from the resource tree, the issue
// list every loader appends to, and the checks the three file loaders share.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::resources {

// One problem found in the tree. `path` is the root joined with the names
// below it, so it is absolute exactly when the root is.
struct Issue {
  std::filesystem::path path;
  std::string code;
  std::string message;
};

using IssueList = std::vector<Issue>;

// Script paths exactly as written in `[scripts]`, relative to the policy
// directory; PolicyScriptFile joins them onto `Policy::policy_dir`.
struct PolicyScripts {
  std::filesystem::path pre_check;
  std::filesystem::path backup;
  std::filesystem::path apply;
  std::filesystem::path verify;
  std::filesystem::path rollback;
  // Present exactly when the policy can be queried and names a query script.
  std::optional<std::filesystem::path> query;
};

struct Policy {
  std::string policy_id;
  std::string name;
  std::string description;
  std::string version;
  bool capability_query = false;
  bool capability_monitor = false;
  PolicyScripts scripts;
  // The policy's own monitor interval in seconds; absent means the
  // scheduler's default.
  std::optional<std::int32_t> monitor_default_interval_sec;
  base::Json params_schema = base::Json::object();
  std::filesystem::path policy_dir;
  // The tree the policy was read from; its scripts must stay inside it.
  std::filesystem::path resources_root;
};

// The policies of a catalog by id. The records are immutable and shared: a
// load enters the record its definition cache keeps, which spares copying
// and destroying every policy (its paths and schema) on every load. Reads
// look like those of an unordered_map of Policy.
class PolicyMap {
  using Records = std::unordered_map<std::string, std::shared_ptr<const Policy>>;

 public:
  using value_type = std::pair<const std::string&, const Policy&>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = PolicyMap::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = value_type;
    // `it->second` names the shared record itself, never a copy.
    struct pointer {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;
    explicit const_iterator(Records::const_iterator it) : it_(it) {}
    value_type operator*() const { return {it_->first, *it_->second}; }
    pointer operator->() const { return pointer{**this}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++it_;
      return old;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

   private:
    Records::const_iterator it_;
  };
  using iterator = const_iterator;

  const_iterator begin() const { return const_iterator(records_.begin()); }
  const_iterator end() const { return const_iterator(records_.end()); }
  const_iterator find(const std::string& id) const { return const_iterator(records_.find(id)); }
  // Throws std::out_of_range for an unknown id.
  const Policy& at(const std::string& id) const { return *records_.at(id); }
  bool contains(const std::string& id) const { return records_.contains(id); }
  std::size_t size() const { return records_.size(); }
  bool empty() const { return records_.empty(); }

  // Enters the record unless `id` is taken; the second member says whether
  // it was entered.
  std::pair<const_iterator, bool> emplace(std::string id, std::shared_ptr<const Policy> record) {
    auto [it, entered] = records_.emplace(std::move(id), std::move(record));
    return {const_iterator(it), entered};
  }
  std::pair<const_iterator, bool> emplace(std::string id, Policy record) {
    return emplace(std::move(id), std::make_shared<const Policy>(std::move(record)));
  }

 private:
  Records records_;
};

struct ProfilePolicy {
  std::string policy_id;
  // Always an object: the profile's `[params.<policy_id>]` table or {}.
  base::Json params = base::Json::object();
};

struct Profile {
  std::string profile_id;
  std::string name;
  std::string description;
  std::vector<ProfilePolicy> policies;  // file order
};

struct Target {
  std::string target_id;
  std::string name;
  std::string description;
  std::vector<std::string> profiles;  // file order, repeats kept
};

// Maps are keyed by id; their order means nothing, so every listing sorts.
struct Catalog {
  std::filesystem::path root;  // as passed to LoadResources
  PolicyMap policies;
  std::unordered_map<std::string, Profile> profiles;
  std::unordered_map<std::string, Target> targets;
};

struct LoadResourcesResult {
  IssueList issues;                // in the order found
  std::optional<Catalog> catalog;  // present exactly when `issues` is empty

  bool clean() const { return issues.empty() && catalog.has_value(); }
};

// Reads and checks the whole tree under `root` afresh. Never fails as a call
// and never throws: every problem, including unreadable files and
// directories, becomes an issue. Every file is read and every script judged
// on every call; only what follows from a file's bytes alone (its
// conversion, and the records and issues made from it) is reused while
// those bytes are unchanged (toml_document_cache.h,
// document_record_cache.h). Two threads may call it at once.
LoadResourcesResult LoadResources(const std::filesystem::path& root);

// One line per issue: "<path>: <code>: <message>\n"; empty without issues.
std::string FormatIssues(const LoadResourcesResult& result);

// The catalog of a tree without issues, or RESOURCE_CHECK_FAILED listing
// every issue: what a request that acts on policies starts from.
base::Result<Catalog> LoadCleanCatalog(const std::filesystem::path& root);

// The only way issues are recorded.
void AddIssue(IssueList& issues, const std::filesystem::path& path, std::string_view code, std::string message);

// Checks the document's `api_version` against `expected`; records at most
// one issue on `path`.
void CheckApiVersion(IssueList& issues, const std::filesystem::path& path, const base::Json& document,
                     std::string_view expected);

// Where a script named in a policy's `[scripts]` lives: the one place that
// joins a script path onto its policy directory.
std::filesystem::path PolicyScriptFile(const std::filesystem::path& policy_dir,
                                       const std::filesystem::path& relative);

// Non-empty, first byte a-z, every byte a-z, 0-9, '-' or '_'.
bool IsValidResourceId(std::string_view id);

// The member's text when `key` holds a string; nothing otherwise.
std::optional<std::string> ReadOptionalTextField(const base::Json& object, std::string_view key);

// A copy of the member when `key` holds an array; nothing otherwise.
std::optional<base::Json> ReadOptionalArrayField(const base::Json& object, std::string_view key);

// A copy of the member when `key` holds an object; nothing otherwise.
std::optional<base::Json> ReadOptionalObjectField(const base::Json& object, std::string_view key);

}  // namespace vorn_policy::resources
