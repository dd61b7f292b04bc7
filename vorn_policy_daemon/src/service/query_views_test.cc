/*
 * Checks the exact compact JSON of the query views, member order included. Two fixed policy
 * results, one known and one not found, are reused inside the session, profile and target results,
 * so each nested answer can be compared as a concatenated string. The counts given to each result
 * are chosen to disagree with the nested views, which shows they are copied and not recounted.
 */
#include "service/query_views.h"

#include <gtest/gtest.h>

namespace vorn_policy::service {
namespace {

using base::DumpCompact;

policies::PolicyQueryResult KnownQuery(const std::string& policy_id) {
  policies::PolicyQueryResult r;
  // The status message never appears in the view; only ok is written from it.
  r.status = base::OkStatus("policy query: " + policy_id);
  r.policy_id = policy_id;
  r.state = store::PolicyState::kVerified;
  r.query_supported = true;
  r.verify_status = policy::VerifyResult::kPass;
  r.desired = base::Json::object({{"level", 1}});
  r.current.kind = policies::QueryValueKind::kKnown;
  r.current.value = base::Json::object({{"a", 1}});
  r.current.queried_at = 100;
  r.current.exit_code = 0;
  r.current.stdout_truncated = false;
  r.current.stderr_truncated = true;
  return r;
}

const char kKnownView[] =
    "{\"ok\":true,\"policy_id\":\"p1\",\"state\":\"VERIFIED\",\"query_supported\":true,\"verify_status\":\"pass\","
    "\"desired\":{\"level\":1},\"current\":{\"kind\":\"known\",\"value\":{\"a\":1},\"message\":\"\",\"queried_at\":100,"
    "\"exit_code\":0,\"stdout_truncated\":false,\"stderr_truncated\":true}}";

// The view of a default result: no state, an unsupported query, no desired value, and a current
// value with only kind and message set.
const char kNotFoundView[] =
    "{\"ok\":false,\"policy_id\":\"p2\",\"state\":null,\"query_supported\":false,\"verify_status\":\"unknown\","
    "\"desired\":null,\"current\":{\"kind\":\"unknown\",\"value\":null,\"message\":\"query did not run\","
    "\"queried_at\":null,\"exit_code\":null,\"stdout_truncated\":null,\"stderr_truncated\":null}}";

policies::PolicyQueryResult NotFoundQuery() {
  policies::PolicyQueryResult r;
  r.status = base::Status("POLICY_NOT_FOUND", "policy not found: p2");
  r.policy_id = "p2";
  // Only the current part is filled; every other field keeps its default, which the view renders
  // as null, false or "unknown".
  r.current = policies::MakeUnknownQueryCurrent("query did not run");
  return r;
}

TEST(QueryViews, PolicyQueryKnownAndNotRun) {
  EXPECT_EQ(DumpCompact(BuildPolicyQueryView(KnownQuery("p1"))), kKnownView);
  EXPECT_EQ(DumpCompact(BuildPolicyQueryView(NotFoundQuery())), kNotFoundView);
}

// Counts are the record's own, not recounted from the nested objects.
TEST(QueryViews, NestedQueriesKeepTheirOwnOkAndCounts) {
  queries::SessionQueryResult session;
  session.status = base::Status("POLICY_NOT_FOUND", "policy not found: p2");
  session.session_id = "s1";
  session.failed_policy_id = "p2";
  session.policies = {KnownQuery("p1"), NotFoundQuery()};
  // The fields are, in order, policies_total, known, unknown, error and unsupported, as the
  // expected string below shows.
  session.counts = {2, 1, 0, 1, 0};
  EXPECT_EQ(DumpCompact(BuildSessionQueryView(session)),
            std::string("{\"ok\":false,\"session_id\":\"s1\",\"failed_policy_id\":\"p2\",\"session\":null,"
                        "\"policies\":[") +
                kKnownView + "," + kNotFoundView +
                "],\"counts\":{\"policies_total\":2,\"known\":1,\"unknown\":0,\"error\":1,\"unsupported\":0}}");

  queries::ProfileQueryResult profile;
  profile.status = base::OkStatus("profile query: base");
  profile.profile_id = "base";
  profile.policies = {KnownQuery("p1")};
  // Seven policies counted against one nested view; the view shows 7, not 1.
  profile.counts = {7, 7, 0, 0, 0};
  const std::string profile_view =
      std::string("{\"ok\":true,\"profile_id\":\"base\",\"failed_policy_id\":null,\"policies\":[") + kKnownView +
      "],\"counts\":{\"policies_total\":7,\"known\":7,\"unknown\":0,\"error\":0,\"unsupported\":0}}";
  EXPECT_EQ(DumpCompact(BuildProfileQueryView(profile)), profile_view);

  queries::TargetQueryResult target;
  target.status = base::OkStatus("target query: web");
  target.target_id = "web";
  // The same profile twice; each copy is rendered in full.
  target.profiles = {profile, profile};
  target.profiles_total = 2;
  // These counts have no profiles_total; that member comes from the field of that name and is
  // placed first in the counts object.
  target.counts = {3, 2, 1, 0, 1};
  EXPECT_EQ(DumpCompact(BuildTargetQueryView(target)),
            "{\"ok\":true,\"target_id\":\"web\",\"failed_profile_id\":null,\"failed_policy_id\":null,\"profiles\":[" +
                profile_view + "," + profile_view +
                "],\"counts\":{\"profiles_total\":2,\"policies_total\":3,\"known\":2,\"unknown\":1,\"error\":0,"
                "\"unsupported\":1}}");
}

}  // namespace
}  // namespace vorn_policy::service
