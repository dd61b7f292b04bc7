#include "policy/step_journal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync_counting_vfs.h"
#include "test_support.h"

namespace vorn_policy::policy {
namespace {

using testing::TempDir;

// A journal on one connection, and a second connection that sees only what
// has been committed.
class StepJournalTest : public ::testing::Test {
 protected:
  StepJournalTest() : store_(Open()), witness_(Open()) {}

  store::Store Open() {
    base::Result<store::Store> opened = store::Store::Open((dir_ / "state.db").string());
    EXPECT_TRUE(opened.ok()) << opened.status().message();
    EXPECT_TRUE(opened->InitSchema().ok());
    return std::move(opened).value();
  }

  void Write(const std::string& policy_id) { ASSERT_TRUE(store_.UpsertBackup(policy_id, "{}", 1).ok()); }
  bool Committed(const std::string& policy_id) { return witness_.GetBackupJson(policy_id)->has_value(); }

  // Holds a record that notes when it is sent.
  void Hold(StepJournal& journal, std::string record, bool refuse = false) {
    journal.Hold([this, record, refuse] {
      sent_.push_back(record);
      return refuse ? base::Status(codes::kSendFailed, "client gone") : base::OkStatus();
    });
  }

  // Registered before the connections open, so both go through it.
  testing::SyncCountingVfs vfs_;
  TempDir dir_;
  store::Store store_;
  store::Store witness_;
  std::vector<std::string> sent_;
};

TEST_F(StepJournalTest, ScriptTurnsShareOneCommitWithTheNextTurn) {
  StepJournal journal(store_);
  // Turn 1 runs a script: its cursor and "running" record go out right
  // before the script, and nothing is open while it runs.
  Write("cursor-1");
  Hold(journal, "1 running");
  EXPECT_FALSE(Committed("cursor-1"));
  ASSERT_TRUE(journal.BeforeScript(/*may_change_host=*/false).ok());
  EXPECT_TRUE(Committed("cursor-1"));
  EXPECT_FALSE(store_.InTransaction());
  EXPECT_TRUE(sent_.empty());
  ASSERT_TRUE(journal.SendHeld().ok());
  EXPECT_EQ(sent_, (std::vector<std::string>{"1 running"}));
  journal.AfterScript();
  Write("result-1");
  Hold(journal, "1 ok");
  ASSERT_TRUE(journal.EndTurn().ok());
  // Its results wait for the next commit ...
  EXPECT_FALSE(Committed("result-1"));
  EXPECT_EQ(sent_.size(), 1u);

  // ... which a turn without a script makes at its end.
  Write("result-2");
  Hold(journal, "2 noop");
  ASSERT_TRUE(journal.EndTurn().ok());
  EXPECT_TRUE(Committed("result-1"));
  EXPECT_TRUE(Committed("result-2"));
  EXPECT_EQ(sent_, (std::vector<std::string>{"1 running", "1 ok", "2 noop"}));

  Write("session");
  Hold(journal, "done");
  ASSERT_TRUE(journal.Finish().ok());
  EXPECT_TRUE(Committed("session"));
  EXPECT_EQ(sent_.back(), "done");
}

TEST_F(StepJournalTest, ARefusedRecordStopsTheSendingAfterTheCommit) {
  StepJournal journal(store_);
  Write("pre-write");
  Hold(journal, "a", /*refuse=*/true);
  Hold(journal, "b");
  ASSERT_TRUE(journal.BeforeScript(/*may_change_host=*/true).ok());
  EXPECT_TRUE(Committed("pre-write"));
  base::Status status = journal.SendHeld();
  EXPECT_EQ(status.code(), codes::kSendFailed);
  EXPECT_EQ(sent_, (std::vector<std::string>{"a"}));
}

TEST_F(StepJournalTest, AWalkThatEndsEarlyKeepsWhatItWroteAndSaid) {
  {
    StepJournal journal(store_);
    Write("done-before-failure");
    Hold(journal, "p1 ok");
  }
  EXPECT_TRUE(Committed("done-before-failure"));
  EXPECT_FALSE(vfs_.wal_unsynced()) << "the answer to the early end follows";
  EXPECT_FALSE(store_.InTransaction());
  EXPECT_EQ(sent_, (std::vector<std::string>{"p1 ok"}));
}

// What a walk commits reaches the disk before a script that may change the
// host starts, and before the walk answers; in between it need not.
TEST_F(StepJournalTest, SyncsBeforeAHostChangingScriptAndAtTheEnd) {
  // Each record notes whether what it reports would survive a power loss.
  auto hold = [this](StepJournal& journal, std::string record) {
    journal.Hold([this, record] {
      sent_.push_back(record + (vfs_.wal_unsynced() ? " (not yet on disk)" : ""));
      return base::OkStatus();
    });
  };
  {
    StepJournal journal(store_);
    Write("pre_check");
    hold(journal, "pre_check running");
    ASSERT_TRUE(journal.BeforeScript(/*may_change_host=*/false).ok());
    ASSERT_TRUE(journal.SendHeld().ok());
    journal.AfterScript();
    Write("pre_check ok");
    hold(journal, "pre_check ok");
    ASSERT_TRUE(journal.EndTurn().ok());

    Write("commit");
    hold(journal, "commit ok");
    ASSERT_TRUE(journal.EndTurn().ok());

    Write("apply");
    hold(journal, "apply running");
    ASSERT_TRUE(journal.BeforeScript(/*may_change_host=*/true).ok());
    EXPECT_FALSE(vfs_.wal_unsynced()) << "the apply script would start with its record not on disk";
    ASSERT_TRUE(journal.SendHeld().ok());
    journal.AfterScript();
    Write("apply ok");
    hold(journal, "apply ok");
    ASSERT_TRUE(journal.EndTurn().ok());
    hold(journal, "finished");
    ASSERT_TRUE(journal.Finish().ok());
  }
  EXPECT_EQ(sent_, (std::vector<std::string>{"pre_check running (not yet on disk)", "pre_check ok (not yet on disk)",
                                             "commit ok (not yet on disk)", "apply running", "apply ok",
                                             "finished"}));
  // Past the walk every commit is synced again.
  Write("later");
  EXPECT_FALSE(vfs_.wal_unsynced());
}

// The monitor thread answers nobody: its connection defers syncs for good,
// and its walks sync only before a repair.
TEST_F(StepJournalTest, AWalkThatAnswersNobodySyncsOnlyBeforeAHostChangingScript) {
  ASSERT_TRUE(store_.DeferSyncs().ok());
  {
    StepJournal journal(store_, StepJournal::End::kNoAnswer);
    Write("monitor_verify");
    ASSERT_TRUE(journal.BeforeScript(/*may_change_host=*/false).ok());
    journal.AfterScript();
    Write("monitor_verify failed");
    ASSERT_TRUE(journal.Finish().ok());
  }
  EXPECT_TRUE(Committed("monitor_verify failed"));
  EXPECT_TRUE(vfs_.wal_unsynced());
  EXPECT_TRUE(store_.syncs_deferred());
  {
    StepJournal journal(store_, StepJournal::End::kNoAnswer);
    Write("monitor_apply");
    ASSERT_TRUE(journal.BeforeScript(/*may_change_host=*/true).ok());
    EXPECT_FALSE(vfs_.wal_unsynced());
  }
  EXPECT_TRUE(store_.syncs_deferred());
}

// A full disk, say, fails a commit: the records of the writes it would have
// made durable are never sent, however the walk then ends.
TEST_F(StepJournalTest, RecordsOfAFailedCommitAreNeverSent) {
  // A deferred foreign key makes COMMIT itself fail.
  ASSERT_TRUE(store::ExecSql(store_, "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
                                     "CREATE TABLE child(pid INTEGER REFERENCES parent(id) "
                                     "DEFERRABLE INITIALLY DEFERRED);")
                  .ok());
  struct Case {
    const char* name;
    std::function<base::Status(StepJournal&)> commit;
  };
  const Case cases[] = {
      {"the commit before a script", [](StepJournal& j) { return j.BeforeScript(/*may_change_host=*/false); }},
      {"the commit at the end of a turn", [](StepJournal& j) { return j.EndTurn(); }},
      {"the last commit of the walk", [](StepJournal& j) { return j.Finish(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sent_.clear();
    {
      StepJournal journal(store_);
      Write("result-1");
      ASSERT_TRUE(store::ExecSql(store_, "INSERT INTO child(pid) VALUES (42);").ok());
      Hold(journal, "1 ok");
      EXPECT_FALSE(c.commit(journal).ok());
    }
    EXPECT_TRUE(sent_.empty()) << sent_.front();
    EXPECT_FALSE(Committed("result-1"));
    EXPECT_FALSE(store_.InTransaction());
    // Whatever failed, the connection syncs every commit again.
    EXPECT_FALSE(store_.syncs_deferred());
  }
}

}  // namespace
}  // namespace vorn_policy::policy
