#pragma once

// JSON views of the parameter export and import results, members in wire
// order. Pure: each reads its record and builds a new object.

#include "base/json.h"
#include "params/params_export.h"
#include "params/params_import.h"

namespace vorn_policy::service {

// The same view for a session and for a policy export.
base::Json BuildParamsExportView(const params::ParamsExportResult& result);

// The same view for both imports; the dispatcher appends `progress`.
base::Json BuildParamsImportView(const params::ParamsImportResult& result);

}  // namespace vorn_policy::service
