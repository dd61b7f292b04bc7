#include "text/case_map.h"

#include <gtest/gtest.h>

namespace vorn_cli::text {
namespace {

// The last case shows that an invalid byte between letters stays as it is while the letters around
// it are still mapped.
TEST(CaseMapTest, CodePointByCodePoint) {
  EXPECT_EQ(to_lower("OK: Apply PASSED"), "ok: apply passed");
  EXPECT_EQ(to_lower("ÉTAT"), "état");
  EXPECT_EQ(to_upper("closed"), "CLOSED");
  EXPECT_EQ(to_upper("a\xff" "b"), "A\xff" "B");
}

}  // namespace
}  // namespace vorn_cli::text
