#pragma once

// The two lookups of shell completion: resource ids read straight from the
// resource tree's TOML files, and session ids asked of the daemon with
// short time-outs and looser reading rules than a command's. Every
// ordinary failure gives no ids, silently; nothing is cached.
// Single-threaded.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn_cli::completion_runtime {

// The most candidates completion offers; also the one page of sessions it
// asks the daemon for.
inline constexpr std::size_t kMaxCandidates = 200;

inline constexpr std::string_view kResourceRootEnv = "VORN_POLICY_RESOURCE_ROOT";
inline constexpr std::string_view kDefaultResourceRoot = "/etc/vorn-policy-core/resources";
// Each connect, send and receive gives up after this, so a busy daemon
// (it serves one request at a time) simply yields no session ids.
inline constexpr std::chrono::milliseconds kSocketTimeout{50};
// The whole lookup gives up after this, also when a peer keeps sending
// packets that are not the final one.
inline constexpr std::chrono::milliseconds kSessionLookupBound{300};
// A longer answer gives no ids: a page of kMaxCandidates sessions is far
// smaller.
inline constexpr std::size_t kSessionLookupPacketBytes = 1048576;

std::filesystem::path resource_root();

// Ids under the key `id_field` of each "*.toml" file in the directory
// `resource_dir_name`, or of each "<dir>/policy.toml" for "policies";
// sorted, duplicates kept.
std::vector<std::string> resource_ids(std::string_view resource_dir_name, std::string_view id_field);

// The daemon's session ids in its order, asked for with the client's one
// exchange under short time-outs; empty on any failure. Of the packets that
// come back, those whose "kind" is not "final" are skipped, and of the
// final only "ok" and the sessions' "session_id" are read.
std::vector<std::string> session_ids(const std::string& socket_path);

namespace detail {

// The string under the top-level key `id_field` of a TOML text, if any.
// Text that is not UTF-8, nests too deeply for the full reader to take
// safely, or is not valid TOML gives nothing. Plain documents are read by
// the quick reader, the rest by the full one; `quick` false asks the full
// reader alone (the differential fuzz target compares the two).
std::optional<std::string> toml_text_string_member(std::string_view text, std::string_view id_field,
                                                   bool quick = true);

// Whether tables, arrays and dotted keys nest at most `limit` levels.
bool toml_nesting_within(std::string_view text, int limit);

}  // namespace detail
}  // namespace vorn_cli::completion_runtime
