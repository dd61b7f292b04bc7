#pragma once

// sessions.export_params and policies.export_params: the stored desired
// parameters of a session's policies, or of one policy, as the params
// exchange document for the operator to edit, together with the same
// parameters as JSON. Reads only: no lock, no script, nothing written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/status.h"
#include "params/params_options.h"
#include "store/store.h"

namespace vorn_policy::params {

struct ExportedPolicyParams {
  std::string policy_id;
  std::string desired_signature;
  base::Json desired;  // the stored canonical text, parsed
};

// A failed export holds only its status and the id the request named.
struct ParamsExportResult {
  base::Status status = base::UnsetStatus();  // a success carries the answer's message
  std::string session_id;                     // session export only
  std::string policy_id;                      // the policy export's id, or the session export's filter
  std::string target_id;                      // the session row's stored JSON array text
  std::string profile_id;                     // likewise
  std::int64_t policies_count = 0;
  std::string toml_text;
  std::vector<ExportedPolicyParams> policies;  // in table order
};

void RunSessionExportParams(ParamsExportResult& result, const std::filesystem::path& resources_dir,
                            store::Store& store, const ParamsExportOptions& options);

void RunPolicyExportParams(ParamsExportResult& result, const std::filesystem::path& resources_dir,
                           store::Store& store, const std::string& policy_id);

}  // namespace vorn_policy::params
