#pragma once

// Test-only helpers for the session lifecycle tests: a resource tree whose
// policy scripts take their exit codes and backup output from control files,
// a fresh store, and a progress emitter that collects its records.
//
// Every policy uses one script for all its actions. Per call it appends
// "<policy> <action>" to <control>/calls; when <control>/<policy>/<action>.gate
// is a FIFO, waits there until a writer has opened and closed it (so that a
// test can look at the daemon's side while the script runs); exits with the
// first line of <control>/<policy>/<action>.exits (taking that line away)
// while the file has one, else with the number in
// <control>/<policy>/<action>.exit (0 when the file is missing); and:
//   backup:   writes <control>/<policy>/backup.out to VORN_BACKUP_OUT_PATH, or
//             {"policy":"<policy>"} when that file is missing; nothing at all
//             when <control>/<policy>/backup.skip exists;
//   rollback: copies the backup payload it was given to
//             <control>/<policy>/rollback.in;
//   query:    writes <control>/<policy>/query.out to VORN_QUERY_OUT_PATH, or
//             {"policy":"<policy>"} when that file is missing; nothing at all
//             when <control>/<policy>/query.skip exists.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "policy/progress_emitter.h"
#include "sessions/session_options.h"
#include "store/store.h"
#include "test_support.h"

namespace vorn_policy::testing {

struct PolicyFixture {
  std::string policy_id;
  bool monitor = true;
  bool query = false;
};

struct ProfileEntry {
  std::string policy_id;
  std::string params_toml;  // body of [params.<policy_id>], empty for none
};

class SessionTree {
 public:
  explicit SessionTree(const std::filesystem::path& base)
      : root_(base / "resources"), control_(base / "control") {
    std::filesystem::create_directories(root_ / "policies");
    std::filesystem::create_directories(root_ / "profiles");
    std::filesystem::create_directories(root_ / "targets");
    std::filesystem::create_directories(control_);
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& control() const { return control_; }

  void AddPolicy(const PolicyFixture& policy) {
    const std::filesystem::path dir = root_ / "policies" / policy.policy_id;
    std::filesystem::create_directories(control_ / policy.policy_id);
    std::string toml = "api_version = \"vorn.policy/v1\"\npolicy_id = \"" + policy.policy_id +
                       "\"\nname = \"" + policy.policy_id + "\"\ndescription = \"test\"\nversion = \"1\"\n"
                       "[capabilities]\nquery = " + (policy.query ? "true" : "false") +
                       "\nmonitor = " + (policy.monitor ? "true" : "false") +
                       "\n[scripts]\npre_check = \"act.sh\"\nbackup = \"act.sh\"\napply = \"act.sh\"\n"
                       "verify = \"act.sh\"\nrollback = \"act.sh\"\n" + (policy.query ? "query = \"act.sh\"\n" : "");
    WriteFile(dir / "policy.toml", toml);
    WriteFile(dir / "params.schema.toml",
                                    "type = \"object\"\nadditionalProperties = false\n"
                                    "[properties.level]\ntype = \"integer\"\ndefault = 1\n"
                                    "[properties.mode]\ntype = \"string\"\ndefault = \"strict\"\n");
    const std::string ctl = control_.string();
    WriteScript(
        dir / "act.sh",
        "ctl='" + ctl + "'\n"
        "d=\"$ctl/$VORN_POLICY_ID\"\n"
        "echo \"$VORN_POLICY_ID $VORN_ACTION\" >> \"$ctl/calls\"\n"
        "if [ -p \"$d/$VORN_ACTION.gate\" ]; then cat \"$d/$VORN_ACTION.gate\" > /dev/null; fi\n"
        "code=0\n"
        "if [ -f \"$d/$VORN_ACTION.exit\" ]; then code=$(cat \"$d/$VORN_ACTION.exit\"); fi\n"
        "if [ -s \"$d/$VORN_ACTION.exits\" ]; then\n"
        "  code=$(head -n 1 \"$d/$VORN_ACTION.exits\")\n"
        "  tail -n +2 \"$d/$VORN_ACTION.exits\" > \"$d/$VORN_ACTION.rest\"\n"
        "  mv \"$d/$VORN_ACTION.rest\" \"$d/$VORN_ACTION.exits\"\n"
        "fi\n"
        "if [ -n \"$VORN_BACKUP_OUT_PATH\" ] && [ ! -f \"$d/backup.skip\" ]; then\n"
        "  if [ -f \"$d/backup.out\" ]; then cat \"$d/backup.out\" > \"$VORN_BACKUP_OUT_PATH\";\n"
        "  else printf '{\"policy\":\"%s\"}' \"$VORN_POLICY_ID\" > \"$VORN_BACKUP_OUT_PATH\"; fi\n"
        "fi\n"
        "if [ -n \"$VORN_QUERY_OUT_PATH\" ] && [ ! -f \"$d/query.skip\" ]; then\n"
        "  if [ -f \"$d/query.out\" ]; then cat \"$d/query.out\" > \"$VORN_QUERY_OUT_PATH\";\n"
        "  else printf '{\"policy\":\"%s\"}' \"$VORN_POLICY_ID\" > \"$VORN_QUERY_OUT_PATH\"; fi\n"
        "fi\n"
        "if [ \"$VORN_ACTION\" = rollback ] && [ -n \"$VORN_BACKUP_JSON_PATH\" ]; then\n"
        "  cat \"$VORN_BACKUP_JSON_PATH\" > \"$d/rollback.in\"\n"
        "fi\n"
        "exit \"$code\"\n");
  }

  void AddProfile(const std::string& profile_id, const std::vector<ProfileEntry>& entries) {
    std::string toml = "api_version = \"vorn.profile/v1\"\nprofile_id = \"" + profile_id +
                       "\"\nname = \"\"\ndescription = \"\"\n";
    if (entries.empty()) toml += "policies = []\n";
    for (const ProfileEntry& entry : entries) toml += "[[policies]]\npolicy_id = \"" + entry.policy_id + "\"\n";
    for (const ProfileEntry& entry : entries) {
      if (!entry.params_toml.empty()) toml += "[params." + entry.policy_id + "]\n" + entry.params_toml + "\n";
    }
    WriteFile(root_ / "profiles" / (profile_id + ".toml"), toml);
  }

  void AddTarget(const std::string& target_id, const std::vector<std::string>& profiles) {
    std::string list;
    for (const std::string& profile : profiles) list += (list.empty() ? "\"" : ", \"") + profile + "\"";
    WriteFile(root_ / "targets" / (target_id + ".toml"),
                                    "api_version = \"vorn.target/v1\"\ntarget_id = \"" + target_id +
                                        "\"\nname = \"\"\ndescription = \"\"\nprofiles = [" + list + "]\n");
  }

  // <control>/<policy>/<action>.exit
  void SetExit(const std::string& policy_id, const std::string& action, int code) const {
    WriteFile(control_ / policy_id / (action + ".exit"), std::to_string(code));
  }
  void ClearExit(const std::string& policy_id, const std::string& action) const {
    std::filesystem::remove(control_ / policy_id / (action + ".exit"));
  }
  // <control>/<policy>/<action>.exits: one exit code per coming call.
  void SetExitSequence(const std::string& policy_id, const std::string& action, const std::vector<int>& codes) const {
    std::string lines;
    for (int code : codes) lines += std::to_string(code) + "\n";
    WriteFile(control_ / policy_id / (action + ".exits"), lines);
  }
  void SetQueryOutput(const std::string& policy_id, const std::string& text) const {
    WriteFile(control_ / policy_id / "query.out", text);
  }
  void SkipQueryOutput(const std::string& policy_id) const { WriteFile(control_ / policy_id / "query.skip", ""); }
  void SetBackupOutput(const std::string& policy_id, const std::string& text) const {
    WriteFile(control_ / policy_id / "backup.out", text);
  }
  void SkipBackupOutput(const std::string& policy_id) const {
    WriteFile(control_ / policy_id / "backup.skip", "");
  }

  // The "<policy> <action>" lines of every script call so far, in order.
  std::vector<std::string> Calls() const {
    std::vector<std::string> lines;
    const std::filesystem::path path = control_ / "calls";
    if (!std::filesystem::exists(path)) return lines;
    std::string text = ReadFile(path);
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }
  void ClearCalls() const { std::filesystem::remove(control_ / "calls"); }

 private:
  std::filesystem::path root_;
  std::filesystem::path control_;
};

inline store::Store OpenTestStore(const std::filesystem::path& path) {
  base::Result<store::Store> opened = store::Store::Open(path.string());
  if (!opened.ok()) std::abort();
  if (!opened->InitSchema().ok()) std::abort();
  return std::move(*opened);
}

// One progress record as a lifecycle body sent it.
struct SentRecord {
  std::string stage;
  std::string policy_id;
  std::string status;
  std::string message;
};

// Collects every record; `fail_after` records succeed, later ones fail.
struct CollectingEmitter {
  std::vector<SentRecord> records;
  long fail_after = -1;

  policy::ProgressEmitter Make(const std::string& stage) {
    return [this, stage](std::string_view policy_id, std::string_view status, std::string_view message) {
      if (fail_after >= 0 && static_cast<long>(records.size()) >= fail_after) {
        return base::Status("SEND_FAILED", "send failed");
      }
      records.push_back(SentRecord{stage, std::string(policy_id), std::string(status), std::string(message)});
      return base::OkStatus();
    };
  }
};

}  // namespace vorn_policy::testing
