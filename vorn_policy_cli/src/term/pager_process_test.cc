#include "term/pager_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "support/bin_dir.h"
#include "support/recording_console.h"
#include "support/scoped_env.h"

namespace vorn_cli::term {
namespace {

using testing::BinDir;
using testing::RecordingConsole;
using testing::ScopedEnv;

// A pager that keeps its arguments, its environment and what it was sent.
std::string recording_pager(const BinDir& dir) {
  return "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.path() + "/args\nenv > " + dir.path() + "/env\ncat > " +
         dir.path() + "/text\n";
}

TEST(SendToPagerTest, SendsTheTextWithTheEnvironment) {
  BinDir bin;
  const std::string pager = bin.add("pager", recording_pager(bin));
  {
    ScopedEnv env;
    env.unset("LESSCHARSET").unset("SUDO_USER").unset("SUDO_UID");
    EXPECT_TRUE(send_to_pager("第一行\nline two\n", {pager, "-R", "a b"}));
    EXPECT_EQ(bin.read("text"), "第一行\nline two\n");
    EXPECT_EQ(bin.read("args"), "-R\na b\n");
    EXPECT_NE(bin.read("env").find("LESSCHARSET=utf-8\n"), std::string::npos);
    EXPECT_EQ(bin.read("env").find("LESSSECURE="), std::string::npos);
  }
  {
    ScopedEnv env;
    env.set("LESSCHARSET", "");
    EXPECT_TRUE(send_to_pager("x", {pager}));
    EXPECT_NE(bin.read("env").find("LESSCHARSET=\n"), std::string::npos);
  }
  if (::geteuid() == 0) {
    // Root through sudo: the pager must offer no shell escape.
    ScopedEnv env;
    env.set("SUDO_USER", "operator").set("LESSSECURE", "0");
    EXPECT_TRUE(send_to_pager("x", {pager}));
    EXPECT_NE(bin.read("env").find("LESSSECURE=1\n"), std::string::npos);
    EXPECT_EQ(bin.read("env").find("LESSSECURE=0"), std::string::npos);
  }
}

TEST(SendToPagerTest, PagerThatStopsReadingOrCannotStart) {
  BinDir bin;
  const std::string quitter = bin.add("quitter", "#!/bin/sh\nexit 0\n");
  EXPECT_TRUE(send_to_pager(std::string(4 << 20, 'x'), {quitter}));
  EXPECT_FALSE(send_to_pager("x", {bin.path() + "/missing"}));
  EXPECT_FALSE(send_to_pager("x", {bin.add("plain", "text", 0644)}));
}

TEST(SendToPagerTest, InterruptEndsThePagerAndTheClientGoesOn) {
  BinDir bin;
  // The interrupt key reaches the client while the pager shows the text.
  const std::string pager = bin.add("pager", "#!/bin/sh\ncat > /dev/null\nkill -INT $PPID\nexec sleep 30\n");
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  EXPECT_TRUE(send_to_pager("text\n", {pager}));
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(PageOrPrintTest, WithoutAPagerTheTextIsWrittenOnce) {
  BinDir bin;
  ScopedEnv env;
  env.set("PATH", bin.path()).unset("VORN_POLICY_PAGER").unset("PAGER");
  RecordingConsole console(true);
  page_or_print_text("plain copy\n", console);
  EXPECT_EQ(console.dump(), std::vector<std::string>{"raw: plain copy\n"});
}

}  // namespace
}  // namespace vorn_cli::term
