#pragma once

// The TOML bridge: every TOML text the daemon reads (the resource tree, its
// configuration file, an imported params document) becomes JSON here at
// once, and nothing else touches the TOML library. Before that library sees
// a text, the text must be valid UTF-8, nest within a bound and stay within
// a bound on the library's work; afterwards each number literal is read
// again, so that one out of range is refused rather than clamped. Left to
// itself the library would read out of bounds, recurse without limit, spend
// quadratic time on long lines or quietly change a value. A quick reader
// takes plain documents and gives the very same value; the library reads
// the rest and writes every error text. Table members come out in byte
// order of their keys, so a document's first fault is the same on every run.
//
// Nothing throws and nothing is kept: any thread may call it, and the
// request and monitor threads do so at once.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml.hpp>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::resources {

// Every TOML document becomes JSON at once; later checks work on JSON only.
using TomlJsonResult = base::Result<base::Json>;

// Largest TOML file we read; configuration documents are far smaller.
inline constexpr std::size_t kTomlMaxFileBytes = 16u * 1024u * 1024u;

// Deepest nesting of arrays and inline tables a document may have. The
// reader recurses once per level, so an unbounded depth would let a request
// exhaust the stack.
inline constexpr int kTomlMaxDepth = 64;

// Reads one regular file (a FIFO, directory or device is refused without
// being opened) and converts it. Messages name the file by `file` exactly as
// given.
TomlJsonResult LoadTomlFileAsJson(const std::filesystem::path& file);

// The bytes LoadTomlFileAsJson converts, or the failure it reports for a
// file it cannot read.
base::Result<std::string> ReadTomlFile(const std::filesystem::path& file);

// Parses an in-memory TOML text; `source_name` names it in messages.
TomlJsonResult ParseTomlTextAsJson(std::string_view text, std::string_view source_name);

// The same conversion through the full reader alone (with the bounds the
// bridge puts in front of it), skipping the quick path for plain documents;
// what that path must agree with wherever the full reader takes a text.
TomlJsonResult ParseTomlTextWithFullReader(std::string_view text, std::string_view source_name);

// Converts a parsed value; `path` names it in messages ("root" for a
// document). Never throws.
TomlJsonResult TomlToJson(const toml::value& value, std::string_view path);

// "unsupported TOML type at <path> (type=<kind>)".
base::Status MakeUnsupportedTomlTypeError(std::string_view path, toml::value_t kind);

// INVALID_TOML with "<source>: " and the reader's error text.
base::Status MakeInvalidTomlError(std::string_view source, const toml::syntax_error& error);

}  // namespace vorn_policy::resources
