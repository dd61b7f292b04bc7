// Any byte string as one file of an otherwise valid resource tree: the first
// byte picks the file (policy.toml, params.schema.toml, a profile or a
// target), the rest is its content. LoadResources must answer with issues or
// a catalog, never crash, hang or throw, and the answer's views must
// serialise.

#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/json.h"
#include "resources/catalog.h"
#include "service/resource_views.h"

namespace {

namespace fs = std::filesystem;

// Set once in LLVMFuzzerInitialize; every run writes its tree under it.
fs::path g_root;

void Write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// The policy names s.sh for every script, and Initialize writes that file. With the next three
// texts it forms a valid tree: target web uses profile base, which uses policy fw with mode "y",
// checked against a string schema whose default is "x".
constexpr std::string_view kPolicy =
    "api_version = \"vorn.policy/v1\"\npolicy_id = \"fw\"\nname = \"n\"\ndescription = \"d\"\nversion = \"1\"\n"
    "[capabilities]\nquery = true\nmonitor = true\n"
    "[scripts]\npre_check = \"s.sh\"\nbackup = \"s.sh\"\napply = \"s.sh\"\nverify = \"s.sh\"\nrollback = \"s.sh\"\n"
    "query = \"s.sh\"\n[monitor]\ndefault_interval_sec = 60\n";
constexpr std::string_view kSchema =
    "type = \"object\"\nadditionalProperties = false\n[properties.mode]\ntype = \"string\"\ndefault = \"x\"\n";
constexpr std::string_view kProfile =
    "api_version = \"vorn.profile/v1\"\nprofile_id = \"base\"\nname = \"\"\ndescription = \"\"\n"
    "[[policies]]\npolicy_id = \"fw\"\n[params.fw]\nmode = \"y\"\n";
constexpr std::string_view kTarget =
    "api_version = \"vorn.target/v1\"\ntarget_id = \"web\"\nname = \"\"\ndescription = \"\"\nprofiles = [\"base\"]\n";

// All four files are rewritten on every run, so a broken file from the previous input never
// carries over. The chosen file is overwritten only after this.
void ResetTree() {
  Write(g_root / "policies" / "fw" / "policy.toml", kPolicy);
  Write(g_root / "policies" / "fw" / "params.schema.toml", kSchema);
  Write(g_root / "profiles" / "base.toml", kProfile);
  Write(g_root / "targets" / "web.toml", kTarget);
}

// The error_code overload keeps remove_all from throwing while the process exits.
void RemoveTree() {
  std::error_code ec;
  fs::remove_all(g_root, ec);
}

}  // namespace

// Directories and the script are made once. The tree is removed at exit through atexit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/vorn_resource_fuzz_XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  g_root = pattern;
  fs::create_directories(g_root / "policies" / "fw");
  fs::create_directories(g_root / "profiles");
  fs::create_directories(g_root / "targets");
  Write(g_root / "policies" / "fw" / "s.sh", "#!/bin/sh\nexit 0\n");
  std::atexit(RemoveTree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no byte to pick a file.
  if (size == 0) return 0;
  ResetTree();
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte picks the file modulo 4. For example, 0x06 gives 2, so the rest of the input
  // becomes profiles/base.toml.
  switch (data[0] % 4) {
    case 0: Write(g_root / "policies" / "fw" / "policy.toml", text); break;
    case 1: Write(g_root / "policies" / "fw" / "params.schema.toml", text); break;
    case 2: Write(g_root / "profiles" / "base.toml", text); break;
    default: Write(g_root / "targets" / "web.toml", text); break;
  }

  using namespace vorn_policy;
  resources::LoadResourcesResult result = resources::LoadResources(g_root);
  // Issues and a catalog must exclude each other: no issues means a catalog, and any issue means
  // none.
  if (result.issues.empty() != result.catalog.has_value()) __builtin_trap();
  std::string text_form = resources::FormatIssues(result);
  // The text form is empty exactly when there are no issues.
  if (result.issues.empty() != text_form.empty()) __builtin_trap();
  std::string packet = base::DumpCompact(service::BuildResourceIssuesView(result));
  if (result.catalog) packet += base::DumpCompact(service::BuildCatalogView(*result.catalog));
  // Even an empty issue view serialises to some bytes, so an empty packet means serialisation
  // failed.
  if (packet.empty()) __builtin_trap();
  return 0;
}
