#include "service/session_list_route.h"

#include <cstddef>

#include "service/session_row_view.h"
#include "store/store.h"

namespace vorn_policy::service {

base::Result<std::int64_t> ReadPageSize(const base::Json& data) {
  using R = base::Result<std::int64_t>;
  const base::Json* member = base::FindMember(data, "page_size");
  if (member == nullptr) return R::Ok(-1);
  if (!base::IsInt64(*member)) return R::Fail("INVALID_FIELD_TYPE", "page_size must be int64");
  std::int64_t value = member->get<std::int64_t>();
  if (value == 0 || value < -1) {
    return R::Fail("INVALID_FIELD_VALUE", "page_size must be -1 or a positive integer");
  }
  return R::Ok(value);
}

FinalResponse AnswerSessionsList(const RequestFields& request, store::Store* store) {
  if (store == nullptr) return MakeErrorResponse(request.id, "INTERNAL_ERROR", "store is null");
  base::Result<std::int64_t> page_size = ReadPageSize(request.data);
  if (!page_size.IsOk()) return MakeErrorResponse(request.id, page_size.code, page_size.message);
  base::Result<std::vector<store::SessionRow>> rows = store->ListSessions(*page_size.value);
  if (!rows.IsOk()) return MakeErrorResponse(request.id, rows.code, rows.message);

  base::Json sessions = base::Json::array();
  for (const store::SessionRow& row : *rows.value) sessions.push_back(BuildSessionRowView(row));
  FinalResponse response;
  response.id = request.id;
  response.ok = true;
  response.code = "OK";
  response.message = "sessions listed";
  response.data = base::Json::object();
  response.data["sessions"] = std::move(sessions);
  response.data["count"] = static_cast<std::int64_t>(rows.value->size());
  return response;
}

}  // namespace vorn_policy::service
