/*
 * Builds the params exchange document for a session or a single policy from stored records. The
 * context loaders supply each policy's current record, and CheckParamsResources attaches its
 * catalog record. A header is written next, and FinishExport appends one table per entry while
 * collecting the parsed parameters. The two Run functions turn any failure into a result that
 * carries only the status and the requested id, so a caller never sees a partial document or a
 * partial policy list.
 */
#include "params/params_export.h"

#include <algorithm>
#include <utility>

#include "resources/params_document.h"
#include "params/params_context.h"

namespace vorn_policy::params {
namespace {

using base::Result;
using base::Status;

// The tables of every entry after the header, and the same parameters as
// JSON; each stored text is read once for both. A document is never handed
// out half written.
Status FinishExport(ParamsExportResult& result, const std::vector<PolicyParamsEntry>& entries) {
  std::string tables;
  std::vector<ExportedPolicyParams> policies;
  policies.reserve(entries.size());
  for (const PolicyParamsEntry& entry : entries) {
    VORN_ASSIGN_OR_RETURN(base::Json desired,
                          resources::ParseStoredDesiredParams(entry.current.desired_canonical_json, entry.policy_id));
    // The catalog schema, when an entry has one, lets the table writer add description comments.
    // Both callers run CheckParamsResources first, which either fills resource or fails.
    const base::Json* schema = entry.resource.has_value() ? &entry.resource->params_schema : nullptr;
    VORN_RETURN_IF_ERROR(resources::AppendPolicyParamsTable(tables, entry.policy_id, desired, schema));
    policies.push_back(ExportedPolicyParams{entry.policy_id, entry.current.desired_signature, std::move(desired)});
  }
  // The header is already in toml_text. The tables join it only after every entry has parsed and
  // rendered, and on a failure the Run functions discard the whole result anyway.
  result.toml_text += tables;
  result.policies = std::move(policies);
  // Equals the number of tables written and the size of policies.
  result.policies_count = static_cast<std::int64_t>(entries.size());
  return base::OkStatus();
}

Result<ParamsExportResult> ExportSession(const std::filesystem::path& resources_dir, store::Store& store,
                                         const ParamsExportOptions& options) {
  // The loader demands a current record for every owned policy, so a filtered export still fails
  // when some other owned policy lacks one.
  VORN_ASSIGN_OR_RETURN(SessionParamsContext context, LoadSessionParamsContext(store, options.session_id));
  std::vector<PolicyParamsEntry> entries = std::move(context.entries);
  // A filter narrows the entries before the resource check. Only the chosen policy then has to
  // exist in the tree, and the header's policy_ids lists that policy alone.
  if (options.policy_id.has_value()) {
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const PolicyParamsEntry& e) { return e.policy_id == *options.policy_id; });
    if (it == entries.end()) {
      return Status(codes::kUnknownPolicy, "policy does not belong to session: " + *options.policy_id);
    }
    entries = {std::move(*it)};
  }
  VORN_RETURN_IF_ERROR(CheckParamsResources(resources_dir, entries));

  ParamsExportResult result;
  const store::SessionRow& session = context.session;
  std::vector<std::string> policy_ids;
  for (const PolicyParamsEntry& entry : entries) policy_ids.push_back(entry.policy_id);
  // The session's stage goal is reported as its current status. target_id and profile_id are
  // passed on as the stored JSON array text.
  VORN_RETURN_IF_ERROR(resources::AppendSessionExportHeader(result.toml_text, session.session_id,
                                                            store::SessionStatusName(session.stage_goal),
                                                            session.target_id, session.profile_id, policy_ids));
  VORN_RETURN_IF_ERROR(FinishExport(result, entries));
  result.status = base::OkStatus("session params exported: " + options.session_id);
  result.session_id = options.session_id;
  // Empty when no filter was given.
  result.policy_id = options.policy_id.value_or("");
  result.target_id = session.target_id;
  result.profile_id = session.profile_id;
  return result;
}

Result<ParamsExportResult> ExportPolicy(const std::filesystem::path& resources_dir, store::Store& store,
                                        const std::string& policy_id) {
  VORN_ASSIGN_OR_RETURN(PolicyParamsContext context, LoadPolicyParamsContext(store, policy_id));
  // A one-entry list lets the policy export share the resource check and FinishExport with the
  // session export.
  std::vector<PolicyParamsEntry> entries = {std::move(context.entry)};
  VORN_RETURN_IF_ERROR(CheckParamsResources(resources_dir, entries));

  ParamsExportResult result;
  resources::AppendPolicyExportHeader(result.toml_text, entries.front().policy_id);
  VORN_RETURN_IF_ERROR(FinishExport(result, entries));
  result.status = base::OkStatus("policy params exported: " + policy_id);
  result.policy_id = policy_id;
  return result;
}

}  // namespace

// On failure the result is reset, so nothing from an earlier use of it survives. Only the status
// and the requested session id are then set; the filter id is not echoed.
void RunSessionExportParams(ParamsExportResult& result, const std::filesystem::path& resources_dir,
                            store::Store& store, const ParamsExportOptions& options) {
  Result<ParamsExportResult> exported = ExportSession(resources_dir, store, options);
  if (exported.ok()) {
    result = std::move(*exported);
    return;
  }
  result = ParamsExportResult{};
  result.status = exported.status();
  result.session_id = options.session_id;
}

// Works like the session variant, keeping the requested policy id on failure.
void RunPolicyExportParams(ParamsExportResult& result, const std::filesystem::path& resources_dir,
                           store::Store& store, const std::string& policy_id) {
  Result<ParamsExportResult> exported = ExportPolicy(resources_dir, store, policy_id);
  if (exported.ok()) {
    result = std::move(*exported);
    return;
  }
  result = ParamsExportResult{};
  result.status = exported.status();
  result.policy_id = policy_id;
}

}  // namespace vorn_policy::params
