/*
 * Answers resource requests by loading the resource tree afresh on each call and then branching on
 * module and action. A resources.check always answers with the issues view, whether the tree is
 * clean or not. Every other pair first needs a clean tree and otherwise gets RESOURCE_CHECK_FAILED
 * with that view. On a clean tree, resources.list gets the whole-catalog view, and any other
 * module goes to a per-module list, show or check.
 */
#include "service/resource_routes.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "resources/catalog.h"
#include "service/resource_views.h"

namespace vorn_policy::service {
namespace {

FinalResponse Success(const RequestFields& request, std::string message, base::Json data) {
  FinalResponse response;
  response.id = request.id;
  response.status = base::OkStatus(std::move(message));
  response.data = std::move(data);
  return response;
}

FinalResponse CheckFailed(const RequestFields& request, const resources::LoadResourcesResult& result) {
  FinalResponse response;
  response.id = request.id;
  // The message is the issues formatted as text, and the data is the structured view of the same
  // issues.
  response.status = base::Status(codes::kResourceCheckFailed, resources::FormatIssues(result));
  response.data = BuildResourceIssuesView(result);
  return response;
}

FinalResponse AnswerResourcesCheck(const RequestFields& request, const resources::LoadResourcesResult& result) {
  FinalResponse response;
  response.id = request.id;
  // Unlike CheckFailed, this answers OK on a clean tree and carries the same issues view in either
  // case.
  response.status = result.clean()
                        ? base::OkStatus("resource check completed")
                        : base::Status(codes::kResourceCheckFailed, resources::FormatIssues(result));
  response.data = BuildResourceIssuesView(result);
  return response;
}

FinalResponse AnswerModuleAction(const RequestFields& request, const resources::Catalog& catalog) {
  const std::string singular = ResourceTypeSingular(request.module);
  const std::string id_key = ResourceIdKey(request.module);
  // The tests show that a non-string id, or data that is not an object, reads as absent: show then
  // fails with MISSING_FIELD, and check writes null.
  const std::optional<std::string> id = ReadOptionalStringField(request.data, id_key);

  if (request.action == "list") {
    return Success(request, singular + " list loaded", BuildResourceListView(request.module, catalog));
  }
  if (request.action == "show") {
    if (!id) return MakeErrorResponse(request.id, codes::kMissingField, "missing required field: " + id_key);
    base::Result<base::Json> detail = BuildResourceDetailView(request.module, *id, catalog);
    if (!detail.ok()) return MakeErrorResponse(request.id, detail.status().code(), detail.status().message());
    return Success(request, singular + " details loaded", std::move(*detail));
  }
  // check
  if (id) {
    // An id that is given must exist, or the answer is NOT_FOUND. Without an id, the tree as a
    // whole is checked, and it is already known to be clean.
    base::Status found = FindResourceStatus(request.module, *id, catalog);
    if (!found.ok()) return MakeErrorResponse(request.id, found.code(), found.message());
  }
  base::Json data = base::Json::object();
  data["resource_type"] = singular;
  data[id_key] = id ? base::Json(*id) : base::Json(nullptr);
  data["ok"] = true;
  // Fixed at zero because only a clean tree reaches this point.
  data["issues_count"] = 0;
  return Success(request, singular + " check completed", std::move(data));
}

}  // namespace

FinalResponse AnswerResourceRoute(const RequestFields& request, const std::filesystem::path& resources_dir) {
  // Loaded on every request; no catalog is kept between calls.
  const resources::LoadResourcesResult result = resources::LoadResources(resources_dir);
  if (request.module == "resources" && request.action == "check") return AnswerResourcesCheck(request, result);
  // Checked before any id in the data is read, so the tree's issues come before a missing or
  // unknown id.
  if (!result.clean()) return CheckFailed(request, result);
  if (request.module == "resources") {
    return Success(request, "resources listed", BuildCatalogView(*result.catalog));
  }
  return AnswerModuleAction(request, *result.catalog);
}

}  // namespace vorn_policy::service
