/*
 * Pins the exact compact JSON text of each session view, so any change of member name, order or
 * null handling shows up as a string mismatch. Default-constructed results show what unset fields
 * look like: ok false, empty ids, null optionals and zero counts. The last test checks the failure
 * reset that the stage results share.
 */
#include "service/session_views.h"

#include <gtest/gtest.h>

namespace vorn_policy::service {
namespace {

using base::DumpCompact;
using sessions::ParamsConflict;
using sessions::ResetSessionResultToFailure;
using sessions::SessionCloseResult;
using sessions::SessionCommitResult;
using sessions::SessionCreateResult;
using sessions::SessionMonitorResult;
using sessions::SessionStageResult;
using sessions::SessionVerifyResult;

TEST(SessionViewHelpers, ParseFallbacks) {
  // An array and unparsable text both fall back to {}; the third case shows that keys keep their
  // given order, b before a, rather than being sorted.
  EXPECT_EQ(DumpCompact(ParseJsonObjectText("[1]")), "{}");
  EXPECT_EQ(DumpCompact(ParseJsonObjectText("not json")), "{}");
  EXPECT_EQ(DumpCompact(ParseJsonObjectText("{\"b\":1,\"a\":2}")), "{\"b\":1,\"a\":2}");
  // ParseJsonOrText keeps non-JSON text as a string but turns numeric text into a number.
  EXPECT_EQ(DumpCompact(base::ParseJsonOrText("abc")), "\"abc\"");
  EXPECT_EQ(DumpCompact(base::ParseJsonOrText("12")), "12");
  EXPECT_EQ(DumpCompact(base::StringArray({"a", "b"})), "[\"a\",\"b\"]");
}

TEST(SessionViews, StageViewsMemberOrderAndNulls) {
  SessionStageResult stage;
  stage.status = base::OkStatus();
  stage.session_id = "s";
  stage.policies_total = 2;
  stage.succeeded = 1;
  stage.failed = 1;
  stage.failed_policy_id = "p2";
  stage.failed_policy_ids = {"p2"};
  EXPECT_EQ(DumpCompact(BuildStageActionView(stage)),
            "{\"ok\":true,\"session_id\":\"s\",\"failed_policy_id\":\"p2\",\"failed_policy_ids\":[\"p2\"],"
            "\"counts\":{\"policies_total\":2,\"succeeded\":1,\"failed\":1,\"noop\":0,\"skipped\":0}}");

  SessionVerifyResult verify;
  verify.session_id = "s";
  // Only session_id is set here, yet ok comes out false, so a default result's status is not OK.
  EXPECT_EQ(DumpCompact(BuildVerifyView(verify)),
            "{\"ok\":false,\"session_id\":\"s\",\"failed_policy_id\":null,\"failed_policy_ids\":[],"
            "\"verify_result\":null,\"counts\":{\"policies_total\":0,\"succeeded\":0,\"failed\":0,\"unknown\":0,"
            "\"noop\":0,\"skipped\":0,\"peek\":0}}");

  SessionCommitResult commit;
  // An unset session_id is still written as an empty string, not as null.
  EXPECT_EQ(DumpCompact(BuildCommitView(commit)),
            "{\"ok\":false,\"session_id\":\"\",\"failed_policy_id\":null,\"failed_policy_ids\":[],"
            "\"counts\":{\"policies_total\":0,\"succeeded\":0,\"noop\":0,\"skipped\":0}}");

  SessionMonitorResult monitor;
  monitor.attached = 3;
  EXPECT_EQ(DumpCompact(BuildMonitorAttachView(monitor)),
            "{\"ok\":false,\"session_id\":\"\",\"failed_policy_id\":null,\"failed_policy_ids\":[],"
            "\"counts\":{\"policies_total\":0,\"attached\":3,\"noop\":0,\"failed\":0,\"skipped\":0}}");

  SessionCloseResult close;
  close.failed_policy_id = "p";
  close.failed = 1;
  EXPECT_EQ(DumpCompact(BuildSessionCloseView(close)),
            "{\"ok\":false,\"session_id\":\"\",\"failed_policy_id\":\"p\",\"counts\":{\"policies_total\":0,"
            "\"released\":0,\"closed\":0,\"rollback_succeeded\":0,\"rollback_not_needed\":0,\"no_rollback\":0,"
            "\"failed\":1}}");
}

TEST(SessionViews, CreateViewHasTwelveMembersInOrder) {
  SessionCreateResult r;
  r.status = base::Status("C", "m");
  r.target_ids = {"t"};
  r.profile_ids = {"a", "b"};
  // Fields in order: policy id, existing signature, existing configured, requested signature,
  // requested configured. The output shows the non-JSON abc as a string and the object text
  // parsed.
  r.conflicts.push_back(ParamsConflict{"p", "e1", "abc", "r1", "{\"x\":1}"});
  r.resource_issues.push_back(resources::Issue{"/r/x.toml", "C", "m"});
  EXPECT_EQ(DumpCompact(BuildSessionCreateView(r)),
            "{\"ok\":false,\"session_id\":\"\",\"target_ids\":[\"t\"],\"profile_ids\":[\"a\",\"b\"],\"policy_ids\":[],"
            "\"selectors\":{\"target_ids\":[\"t\"],\"profile_ids\":[\"a\",\"b\"],\"policy_ids\":[]},"
            "\"requires_confirmation\":false,\"plan_signature\":\"\",\"bindings\":[],\"adjustments\":[],"
            "\"conflicts\":[{\"policy_id\":\"p\",\"existing_signature\":\"e1\",\"requested_signature\":\"r1\","
            "\"reason\":\"existing open session has different configured parameters before apply\","
            "\"existing_configured\":\"abc\",\"requested_configured\":{\"x\":1}}],"
            "\"resource_issues\":[{\"path\":\"/r/x.toml\",\"code\":\"C\",\"message\":\"m\"}]}");
}

TEST(SessionResults, FailureSetterDropsCounts) {
  SessionStageResult r;
  r.status = base::OkStatus();
  r.succeeded = 4;
  r.failed_policy_id = "p";
  r.failed_policy_ids = {"p"};
  // After the reset only the session id and the new status remain: counts drop to zero and both
  // failed-id fields are cleared.
  ResetSessionResultToFailure(r, "s", base::Status("C", "m"));
  EXPECT_FALSE(r.status.ok());
  EXPECT_EQ(r.session_id, "s");
  EXPECT_EQ(r.status.code(), "C");
  EXPECT_EQ(r.succeeded, 0);
  EXPECT_FALSE(r.failed_policy_id.has_value());
  EXPECT_TRUE(r.failed_policy_ids.empty());
}

}  // namespace
}  // namespace vorn_policy::service
