/*
 * Answers sessions.list by reading the page size, asking the store for that many sessions, and
 * rendering each row through BuildSessionRowView. The reply data carries a sessions array and its
 * count, and any error carries empty data.
 */
#include "service/session_list_route.h"

#include <cstddef>

#include "service/session_row_view.h"
#include "store/store.h"

namespace vorn_policy::service {

// -1 means every session, and any other value must be at least 1. Floats such as 2.0, strings,
// booleans, null and integers beyond int64 fail as a type error. Data with no page_size member,
// including non-object data, counts as -1.
base::Result<std::int64_t> ReadPageSize(const base::Json& data) {
  using R = base::Result<std::int64_t>;
  const base::Json* member = base::FindMember(data, "page_size");
  if (member == nullptr) return R(-1);
  if (!base::IsInt64(*member)) return base::Status(codes::kInvalidFieldType, "page_size must be int64");
  std::int64_t value = member->get<std::int64_t>();
  if (value == 0 || value < -1) {
    return base::Status(codes::kInvalidFieldValue, "page_size must be -1 or a positive integer");
  }
  return R(value);
}

FinalResponse AnswerSessionsList(const RequestFields& request, store::Store* store) {
  // Checked before the request data is read, so a null store answers INTERNAL_ERROR even when
  // page_size is invalid.
  if (store == nullptr) return MakeErrorResponse(request.id, codes::kInternalError, "store is null");
  base::Result<std::int64_t> page_size = ReadPageSize(request.data);
  if (!page_size.ok()) return MakeErrorResponse(request.id, page_size.status().code(), page_size.status().message());
  base::Result<std::vector<store::SessionRow>> rows = store->ListSessions(*page_size);
  if (!rows.ok()) return MakeErrorResponse(request.id, rows.status().code(), rows.status().message());

  base::Json sessions = base::Json::array();
  for (const store::SessionRow& row : *rows) sessions.push_back(BuildSessionRowView(row));
  FinalResponse response;
  response.id = request.id;
  response.status = base::OkStatus("sessions listed");
  // The two members in place, in room made for both at once.
  auto& data = response.data.get_ref<base::Json::object_t&>();
  data.reserve(2);
  data.emplace_back("sessions", std::move(sessions));
  // The count is the number of sessions returned on this page, not the total stored.
  data.emplace_back("count", static_cast<std::int64_t>(rows->size()));
  return response;
}

}  // namespace vorn_policy::service
