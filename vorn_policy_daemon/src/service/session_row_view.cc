/*
 * Builds a new JSON object from one session row. The state and stage_goal enums go out as their
 * names, the optional cursor and reason go through NullableJson, and the stored selector summary
 * is parsed into an object rather than copied as a string.
 */
#include "service/session_row_view.h"

#include "service/session_views.h"

namespace vorn_policy::service {

base::Json BuildSessionRowView(const store::SessionRow& row) {
  base::Json view = base::Json::object();
  view["session_id"] = row.session_id;
  view["state"] = store::SessionStateName(row.state);
  view["stage_goal"] = store::SessionStatusName(row.stage_goal);
  view["target_id"] = row.target_id;
  view["profile_id"] = row.profile_id;
  view["cursor_policy_id"] = base::NullableJson(row.cursor_policy_id);
  view["reason_json"] = base::NullableJson(row.reason_json);
  view["selectors"] = ParseJsonObjectText(row.selector_summary_json);
  view["created_at"] = row.created_at;
  view["updated_at"] = row.updated_at;
  return view;
}

}  // namespace vorn_policy::service
