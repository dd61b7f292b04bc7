#pragma once

// Request readers of the parameter export and import. Each takes the
// request's `data` exactly as sent (the dispatcher supplies {} when it is
// missing), checks its members in a fixed order and reports the first
// failure only; members it does not name are ignored. A string member is
// taken up to its first NUL, except the document `toml_text`, which is taken
// whole. They read nothing but their argument.

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/status.h"
#include "params/params_options.h"

namespace vorn_policy::service {

// MISSING_FIELD "missing required field: <key>", INVALID_FIELD_TYPE
// "field must be string: <key>".
base::Result<std::string> ReadParamsStringField(const base::Json& data, std::string_view key);

// The empty string when absent; otherwise as ReadParamsStringField.
base::Result<std::string> ReadParamsOptionalStringField(const base::Json& data, std::string_view key);

// Exactly "plan" or "execute"; INVALID_FIELD_VALUE "mode must be plan or
// execute" for anything else.
base::Result<params::ParamsImportMode> ParseParamsImportMode(std::string_view text);

// `confirmed`: false when absent; INVALID_FIELD_TYPE "field must be bool:
// confirmed" for anything but a JSON boolean.
base::Result<bool> ReadConfirmedField(const base::Json& data);

base::Result<params::ParamsExportOptions> ParseSessionExportParamsOptions(const base::Json& data);
base::Result<std::string> ParsePolicyExportParamsOptions(const base::Json& data);
// monitor_running is left false: the dispatcher sets it.
base::Result<params::SessionImportParamsOptions> ParseSessionImportParamsOptions(const base::Json& data);
base::Result<params::PolicyImportParamsOptions> ParsePolicyImportParamsOptions(const base::Json& data);

}  // namespace vorn_policy::service
