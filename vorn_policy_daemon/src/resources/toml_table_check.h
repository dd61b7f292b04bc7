#pragma once

// Internal to the TOML bridge (resources/toml_json.cc); nothing else calls it.
//
// The full reader (toml11 3.7) files every header and dotted key by walking
// the tables built so far. Two faults of that walk decide what it may be
// shown:
// - Passing through an array written as a value, it steps into the array's
//   last element without asking whether there is one: `a = []` followed by
//   `[a.b]` reads freed memory and ends the process, and `a = [{}]` followed
//   by `[a.b]` quietly extends a closed array. Such a document is refused
//   here, before the reader sees it.
// - It takes a table named on the way to an array of tables (`[[x.y]]`) for
//   one already defined, and so refuses the valid `[x]` that follows. Such a
//   header is handed to the reader as a sub-table under a key of ours, which
//   FoldLaterDefinitions moves back once the reader is done.
//
// The check mirrors the reader's own walk, so it stops where the reader
// throws and needs no opinion on the rest of the grammar. Where it cannot
// read the text it stops too: it reads nothing the reader refuses less
// strictly, so the reader fails there or earlier.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml.hpp>

#include "base/status.h"

namespace vorn_policy::resources::detail {

// Replaces [begin, end) of a text; begin == end inserts.
struct TextEdit {
  std::size_t begin;
  std::size_t end;
  std::string replacement;
};

struct TableCheck {
  // Why the document is refused (without the source name), when it is.
  std::optional<std::string> refusal;
  // Insertions that turn each `[x]` the reader would wrongly refuse into
  // `[x."<later_key>"]`, in text order.
  std::vector<TextEdit> edits;
  // A key no table of the document holds; set when `edits` is not empty.
  std::string later_key;
};

TableCheck CheckTableDefinitions(std::string_view text);

// Moves the members of every table held under `later_key` into the table
// that holds it. The check has refused every document where that would meet
// a clash; should one remain, it is INVALID_TOML "<path> is defined twice".
base::Status FoldLaterDefinitions(toml::value& root, const std::string& later_key);

// `text` with `edits` applied; the edits must not overlap.
std::string ApplyEdits(std::string_view text, std::vector<TextEdit> edits);

}  // namespace vorn_policy::resources::detail
