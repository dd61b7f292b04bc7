#pragma once

// JSON views of the parameter export and import results, members in wire
// order. Pure: each reads its record and builds a new object.

#include "base/json.h"
#include "sessions/params_export.h"
#include "sessions/params_import.h"

namespace vorn_policy::service {

// The same view for a session and for a policy export.
base::Json BuildParamsExportView(const sessions::ParamsExportResult& result);

// The same view for both imports; the dispatcher appends `progress`.
base::Json BuildParamsImportView(const sessions::ParamsImportResult& result);

}  // namespace vorn_policy::service
