#pragma once

// policies.import_params: new desired parameters for one policy. Planned as
// a session import is, then carried out through the policy's only owner
// session when it has exactly one, and otherwise on the policy itself, in
// its own name, without touching any session.
//
// Runs on the request thread under the policy runtime mutex; every store
// call uses the caller's connection.

#include <filesystem>

#include "policy/policy_step.h"
#include "params/params_import.h"
#include "params/params_options.h"
#include "store/store.h"

namespace vorn_policy::params {

void RunPolicyImportParams(ParamsImportResult& result, const std::filesystem::path& resources_dir,
                           store::Store& store, const PolicyImportParamsOptions& options,
                           const policy::StageProgressCallback& progress);

}  // namespace vorn_policy::params
