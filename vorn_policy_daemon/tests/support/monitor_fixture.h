/*
 * Gives each monitor test a private TMPDIR, an empty resource tree and a store on a temporary
 * database with its schema set up. The destructor puts TMPDIR back as it was. `WritePolicy` writes
 * the manifests and shell scripts, and `SetExitCode` controls the exit codes of verify and apply.
 * Both scripts read their code file on every run, so a code can be changed between runs.
 * `InsertPolicy` seeds the policy's current row. `Current`, `Events` and `LogLines` read back what
 * the store recorded and what the scripts logged.
 */
#pragma once

// Shared by the monitor tests: a private TMPDIR, a resource tree of real
// /bin/sh policy scripts whose exit codes the test sets through files, and
// a store on a temporary database.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "store/states.h"
#include "store/store.h"
#include "test_support.h"

namespace vorn_policy::testing {

namespace fs = std::filesystem;

// `interval` is written only when `monitor` is true. When it is unset, the manifest has no
// [monitor] table.
struct PolicySpec {
  std::string id;
  bool monitor = true;
  std::optional<int> interval;
};

class MonitorFixture : public ::testing::Test {
 protected:
  MonitorFixture() {
    // The old value is kept so the destructor can restore it. If TMPDIR was unset, the destructor
    // unsets it again.
    const char* old = std::getenv("TMPDIR");
    if (old != nullptr) old_tmpdir_ = old;
    fs::create_directories(dir_ / "tmp");
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    fs::create_directories(root() / "policies");
    fs::create_directories(root() / "profiles");
    fs::create_directories(root() / "targets");
    fs::create_directories(dir_ / "db");
    fs::create_directories(dir_ / "logs");
    auto opened = store::Store::Open(db_path().string());
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    // `store_` stays empty when opening fails; the failure is already reported by the EXPECT
    // above.
    if (opened.ok()) store_.emplace(std::move(*opened));
    EXPECT_TRUE(store_->InitSchema().ok());
  }
  ~MonitorFixture() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  fs::path root() const { return dir_.path() / "resources"; }
  fs::path db_path() const { return dir_.path() / "db" / "vorn.db"; }
  fs::path policy_dir(const std::string& id) const { return root() / "policies" / id; }
  fs::path log_path(const std::string& id) const { return dir_.path() / "logs" / (id + ".log"); }

  // verify.sh and apply.sh append "<action> <VORN_ACTION> <desired>" to the
  // policy's log and exit with the code in <action>_rc (0 when absent).
  void WritePolicy(const PolicySpec& spec) {
    const fs::path dir = policy_dir(spec.id);
    std::string toml = "api_version = \"vorn.policy/v1\"\npolicy_id = \"" + spec.id + "\"\nname = \"" + spec.id +
                       "\"\ndescription = \"test policy\"\nversion = \"1\"\n[capabilities]\nquery = false\n"
                       "monitor = " + (spec.monitor ? "true" : "false") +
                       "\n[scripts]\npre_check = \"pre_check.sh\"\nbackup = \"backup.sh\"\napply = \"apply.sh\"\n"
                       "verify = \"verify.sh\"\nrollback = \"rollback.sh\"\n";
    // For example, monitor = true with interval 30 appends "[monitor]\ndefault_interval_sec = 30".
    if (spec.monitor && spec.interval) toml += "[monitor]\ndefault_interval_sec = " + std::to_string(*spec.interval) + "\n";
    WriteFile(dir / "policy.toml", toml);
    // The schema has no properties and forbids extra ones.
    WriteFile(dir / "params.schema.toml", "type = \"object\"\nadditionalProperties = false\n[properties]\n");
    for (const char* action : {"pre_check", "backup", "rollback"}) {
      WriteScript(dir / (std::string(action) + ".sh"), "exit 0\n");
    }
    for (const char* action : {"verify", "apply"}) {
      // <policy>/verify_rc or apply_rc. The script runs `exit $(cat rc || echo 0)`, so a missing
      // file means exit 0. For example, SetExitCode("p1", "verify", 3) writes "3\n", and the next
      // verify run exits 3.
      const std::string rc = (dir / (std::string(action) + "_rc")).string();
      // Each run logs "<action> $VORN_ACTION <desired JSON>", where the JSON is the contents of
      // the file at VORN_DESIRED_JSON_PATH.
      WriteScript(dir / (std::string(action) + ".sh"),
                           "echo \"" + std::string(action) + " $VORN_ACTION $(cat \"$VORN_DESIRED_JSON_PATH\")\" >> " +
                               log_path(spec.id).string() + "\nexit $(cat " + rc + " 2>/dev/null || echo 0)\n");
    }
  }

  void SetExitCode(const std::string& id, const std::string& action, int code) {
    WriteFile(policy_dir(id) / (action + "_rc"), std::to_string(code) + "\n");
  }

  void InsertPolicy(const std::string& id, store::PolicyState state, const std::string& signature = "sig1") {
    store::PolicyCurrentRow row;
    row.policy_id = id;
    row.desired_signature = signature;
    // For example, id "p1" gives {"k":"p1"}.
    row.desired_canonical_json = "{\"k\":\"" + id + "\"}";
    row.state = state;
    // `updated_at` takes the same reading, so the two times always match.
    row.created_at = base::NowUnixSeconds();
    row.updated_at = row.created_at;
    ASSERT_TRUE(store_->InsertPolicyCurrent(row).ok());
  }

  store::PolicyCurrentRow Current(const std::string& id) {
    auto r = store_->GetPolicyCurrent(id);
    EXPECT_TRUE(r.ok() && r->has_value()) << r.status().message();
    return r.ok() && r->has_value() ? **r : store::PolicyCurrentRow{};
  }

  // Oldest first.
  std::vector<store::EventRow> Events(const std::string& id) {
    auto r = store_->ListPolicyEvents(id, -1, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.status().message();
    std::vector<store::EventRow> events = r.ok() ? *r : std::vector<store::EventRow>{};
    // Sorts by ascending `event_id` instead of relying on the order the store returns.
    std::sort(events.begin(), events.end(),
              [](const store::EventRow& a, const store::EventRow& b) { return a.event_id < b.event_id; });
    return events;
  }

  std::vector<std::string> LogLines(const std::string& id) {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log_path(id)));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir_;
  std::optional<std::string> old_tmpdir_;
  std::optional<store::Store> store_;
};

}  // namespace vorn_policy::testing
