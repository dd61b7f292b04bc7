#pragma once

// The params exchange document: the TOML text in which an export hands a
// session's or a policy's desired parameters to the operator, and in which an
// import takes them back. A comment header, then one table per policy with
// one `key = value` line per top-level parameter, each after the parameter's
// description as comment lines.
//
// The text is written by our own writer in TOML 1.0 syntax and read back
// through the TOML bridge (toml_json.h), and every value the writer accepts
// reads back as the same JSON value: an unedited export imports as
// unchanged. The writer therefore never wraps a line the reader would split,
// never lets a description or an id leave its comment, quotes every key that
// is not bare and writes floats in the shortest text that reads back to the
// same double.
//
// Pure functions of their arguments; callable from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/status.h"

namespace vorn_policy::resources {

// The value written after "key = ": scalars and inline tables on one line;
// an array on one line when all its elements are scalars and the line stays
// short, otherwise one element per line. Fails with "UNSUPPORTED_PARAM_TYPE"
// for null, an integer above INT64_MAX and a non-finite double; the first
// such value in document order decides the message.
base::Result<std::string> FormatTomlValue(const base::Json& value);

// A key as TOML reads it back: bare when it is made of [A-Za-z0-9_-] only,
// otherwise a quoted basic string.
std::string FormatTomlKey(std::string_view key);

// "# <key> = <value>" and LF, the value always on one line so the header
// stays a comment however long it grows. Fails as FormatTomlValue.
base::Status AppendTomlHeaderLine(std::string& out, std::string_view key, const base::Json& value);

// One "# " line per line of `text` (LF, CR LF or CR end a line). Other
// control characters become blanks and bytes that are not UTF-8 become
// U+FFFD, so the text can never end its comment early.
void AppendTomlComment(std::string& out, std::string_view text);

// The description a params schema gives the parameter at `path` (object
// keys, array indices as decimal text), or the empty string. Under a node
// without an object `properties`, any segment steps into `items`.
std::string LookupParamDescription(const base::Json& schema, const std::vector<std::string>& path);

// The stored desired-parameters text as JSON (any kind), read as the
// canonical text it is (ParseCanonicalJson), so that -0.0 keeps its sign; a
// text that is not strict JSON gives "INVALID_STORED_PARAMS" naming `label`.
base::Result<base::Json> ParseStoredDesiredParams(std::string_view text, std::string_view label);

// Appends the table of one policy to `tables`, the tables written so far,
// with one empty line before it unless it is the first. `desired` is the
// policy's stored parameters as ParseStoredDesiredParams reads them (an
// object, else INVALID_STORED_PARAMS); `params_schema` (may be null) gives
// the descriptions. On failure `tables` is left as it was.
base::Status AppendPolicyParamsTable(std::string& tables, std::string_view policy_id, const base::Json& desired,
                                     const base::Json* params_schema);

// The header of a session export. The two id texts are the session row's
// stored JSON arrays of target and profile ids; they are written as they
// parse. On failure `out` is left as it was.
base::Status AppendSessionExportHeader(std::string& out, std::string_view session_id,
                                       std::string_view current_status, std::string_view stored_target_ids,
                                       std::string_view stored_profile_ids,
                                       const std::vector<std::string>& policy_ids);

// The header of a policy export.
void AppendPolicyExportHeader(std::string& out, std::string_view policy_id);

// The tables of a document, by name. Sorted by name, so that of several
// faulty tables the same one is reported on every run.
using ParamsTables = std::map<std::string, base::Json>;

// Reads a document through the TOML bridge; `label` names it in syntax
// errors. At least one top-level member is required ("INVALID_PARAMS"), and
// every top-level member must be a table ("INVALID_FIELD_TYPE").
base::Result<ParamsTables> ParseParamsToml(std::string_view text, std::string_view label);

}  // namespace vorn_policy::resources
