#pragma once

// JSON views of the query results. They nest: a session's or a profile's
// answer holds one policy query object per policy, a target's one profile
// query object per profile, each with its own `ok`; the counts shown are
// the results' own, never recomputed from the nested objects.

#include "base/json.h"
#include "queries/group_queries.h"
#include "policies/policy_query.h"

namespace vorn_policy::service {

// The result's code and message travel as the final's own; they are not in
// this object.
base::Json BuildPolicyQueryView(const policies::PolicyQueryResult& result);
base::Json BuildSessionQueryView(const queries::SessionQueryResult& result);
base::Json BuildProfileQueryView(const queries::ProfileQueryResult& result);
base::Json BuildTargetQueryView(const queries::TargetQueryResult& result);

}  // namespace vorn_policy::service
