/*
 * Tests check that TomlDocumentCache answers what LoadTomlFileAsJson answers across rewrites,
 * removal and failures, and that identical bytes yield one shared document object while changed
 * bytes yield a new one.
 */
#include "resources/toml_document_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "resources/toml_json.h"
#include "resource_tree_fixture.h"

namespace vorn_policy::resources {
namespace {

namespace fs = std::filesystem;

// At every step the cache answers what a fresh conversion of the file
// answers, value or failure, whatever it kept from the steps before.
TEST(TomlDocumentCacheTest, AnswersAsAFreshConversionAtEveryStep) {
  testing::TempDir dir;
  const fs::path file = dir / "policy.toml";
  // The fifth step returns to the third's text just after a failure, which leaves that entry
  // stored; the last step's date has no case in conversion and fails as an unsupported type.
  const struct {
    const char* name;
    const char* text;  // nullptr: the file is removed
    bool ok;
  } steps[] = {
      {"first read", "a = 1\nb = \"x\"\n", true},
      {"same bytes again", "a = 1\nb = \"x\"\n", true},
      {"same size, other value", "a = 2\nb = \"y\"\n", true},
      {"broken", "a = \n", false},
      {"mended back to a text seen before", "a = 2\nb = \"y\"\n", true},
      {"removed", nullptr, false},
      {"written again", "a = 3\n", true},
      {"full reader only", "d = 1979-05-27\n", false},
  };
  TomlDocumentCache cache;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text == nullptr) {
      fs::remove(file);
    } else {
      testing::WriteKeepingTime(file, step.text);
    }
    // Both sides read the file anew, so a removed file fails in each with the same read error.
    const base::Result<SharedTomlDocument> cached = cache.Load(file);
    const TomlJsonResult fresh = LoadTomlFileAsJson(file);
    ASSERT_EQ(cached.ok(), fresh.ok());
    if (fresh.ok()) {
      EXPECT_EQ(**cached, *fresh);
    } else {
      EXPECT_EQ(cached.status().code(), fresh.status().code());
      EXPECT_EQ(cached.status().message(), fresh.status().message());
    }
    // Pins the expected outcome too, so a step cannot pass by both sides failing alike.
    EXPECT_EQ(fresh.ok(), step.ok);
  }
}

TEST(TomlDocumentCacheTest, UnchangedBytesShareOneConversion) {
  testing::TempDir dir;
  const fs::path file = dir / "params.schema.toml";
  testing::WriteFile(file, "type = \"object\"\n");
  TomlDocumentCache cache;
  const base::Result<SharedTomlDocument> first = cache.Load(file);
  const base::Result<SharedTomlDocument> second = cache.Load(file);
  ASSERT_TRUE(first.ok() && second.ok());
  // Comparing raw pointers checks that the second load returned the stored object, not an equal
  // copy.
  EXPECT_EQ(first->get(), second->get());
  testing::WriteKeepingTime(file, "type = \"string\"\n");
  const base::Result<SharedTomlDocument> third = cache.Load(file);
  ASSERT_TRUE(third.ok());
  EXPECT_NE(first->get(), third->get());
  EXPECT_EQ((**third)["type"], "string");
}

}  // namespace
}  // namespace vorn_policy::resources
