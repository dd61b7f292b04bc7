#include "text/white_space.h"

#include <gtest/gtest.h>

namespace vorn_cli::text {
namespace {

TEST(TrimTest, UnicodeWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim("\xe3\x80\x80 ok \n"), "ok");
  EXPECT_EQ(trim("\xc2\x85\xe2\x80\x8a" "a b\xe2\x80\xaf\xe2\x81\x9f"), "a b");
  EXPECT_EQ(trim_end("  text \t\n\n"), "  text");
  EXPECT_EQ(trim_end(" \n "), "");
  EXPECT_EQ(trim_end("中文"), "中文");
  // A broken sequence is never white space, whatever follows its lead byte.
  EXPECT_EQ(trim("\xe2\x80 y"), "\xe2\x80 y");
  EXPECT_EQ(trim_end("y\xe3\x80"), "y\xe3\x80");
}

}  // namespace
}  // namespace vorn_cli::text
