/*
 * Checks the configuration reader and the argument builder without starting bubblewrap. The first
 * test breaks an accepted configuration in one way per case and compares refusal codes. The second
 * builds a SandboxConfig by hand and looks for neighbouring arguments in the result.
 */
#include "tools/wxc-exec/sandbox.h"

#include "utils/digest.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qc::wxc {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Merge-patch rules apply: objects are merged, arrays are replaced whole, and null removes the
// member. `j` is a copy, so the caller's value stays as it was.
Json patched(Json j, Json const& patch) {
  j.merge_patch(patch);
  return j;
}

// `work` becomes both the current folder and the only read-write grant. It must exist, because
// read_config calls stat on each granted path.
Json config_for(fs::path const& work) {
  return patched(Json::parse(R"({"version":"1.0.0","containerId":"quorix-t","containment":"processcontainer",
    "process":{"commandLine":"echo hi","cwd":"","env":["PATH=/usr/bin:/bin","HOME=/w"],"inheritDefaultEnv":false,"timeout":20000},
    "filesystem":{"readwritePaths":[],"readonlyPaths":["/usr"],"deniedPaths":[]},
    "network":{"egress":{"default":"deny"},"ingress":{"default":"deny"}}})"),
                 Json{{"process", {{"cwd", work.string()}}}, {"filesystem", {{"readwritePaths", {work.string()}}}}});
}

std::string encode(Json const& j) { return utils::base64_encode(j.dump()); }

// The unpatched configuration is accepted at the end, which shows that each refusal comes from its
// patch and not from the base.
TEST(WxcConfigTest, RefusesWithTheRightCode) {
  utils::TempDir dir;
  fs::path const work = dir.path();
  struct Case {
    std::string_view name;
    Json patch;
    std::string code;
  };
  // The null patches delete their members, so those cases test absence rather than a null value.
  Case const cases[] = {
      {"another containment", {{"containment", "appcontainer"}}, "UnsupportedContainment"},
      {"another version", {{"version", "2.0.0"}}, "MalformedRequest"},
      {"no command line", {{"process", {{"commandLine", nullptr}}}}, "MalformedRequest"},
      {"an env text without a name", {{"process", {{"env", {"=x"}}}}}, "MalformedRequest"},
      {"a fractional time-out", {{"process", {{"timeout", 1.5}}}}, "MalformedRequest"},
      {"no egress rule", {{"network", nullptr}}, "MalformedRequest"},
      {"the whole file system", {{"filesystem", {{"readonlyPaths", {"/"}}}}}, "PolicyValidation"},
      {"all of /etc", {{"filesystem", {{"readonlyPaths", {"/etc"}}}}}, "PolicyValidation"},
      {"the host's /proc", {{"filesystem", {{"readonlyPaths", {"/proc/1"}}}}}, "PolicyValidation"},
      {"the host's /tmp", {{"filesystem", {{"readonlyPaths", {"/tmp"}}}}}, "PolicyValidation"},
      {"a writable system folder", {{"filesystem", {{"readwritePaths", {"/usr/local"}}}}}, "PolicyValidation"},
      {"a relative path", {{"filesystem", {{"readonlyPaths", {"usr"}}}}}, "PolicyValidation"},
      {"a path with ..", {{"filesystem", {{"readonlyPaths", {work.string() + "/../x"}}}}}, "PolicyValidation"},
      {"a missing folder", {{"filesystem", {{"readonlyPaths", {(work / "gone").string()}}}}}, "PolicyValidation"},
      {"a current folder outside", {{"process", {{"cwd", "/srv"}}}}, "PolicyValidation"},
      {"denied paths", {{"filesystem", {{"deniedPaths", {"/w"}}}}}, "PolicyValidation"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_config(encode(patched(config_for(work), c.patch)));
    // Must stop the test here, as error() may be read only when there is no value.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, c.code) << r.error().message;
  }
  // Three characters fail the length check before a single one is looked up.
  EXPECT_EQ(read_config("%%%").error().code, "MalformedRequest");
  // Valid Base64 this time, so the refusal comes from the JSON parser.
  EXPECT_EQ(read_config(utils::base64_encode("{")).error().code, "MalformedRequest");
  auto ok = read_config(encode(config_for(work)));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->readwrite, std::vector<std::string>{work.string()});
}

// Matches neighbours anywhere in the list: an option with its first operand, or the source and
// target of a bind. Writing i + 1 < size keeps an empty list from wrapping around.
bool has_pair(std::vector<std::string> const& a, std::string_view x, std::string_view y) {
  for (std::size_t i = 0; i + 1 < a.size(); ++i)
    if (a[i] == x && a[i + 1] == y) return true;
  return false;
}

TEST(WxcConfigTest, BubblewrapLineFollowsTheNetworkRightAndNeverBindsEtcWhole) {
  // The paths need not exist, since bwrap_arguments does not check the grants.
  SandboxConfig c{"true", "/w", {"A=1"}, 1000, {"/w"}, {"/usr/local/bin", "/srv/ro"}, false};
  auto a = bwrap_arguments(c);
  EXPECT_NE(std::find(a.begin(), a.end(), "--unshare-net"), a.end());
  // Looks for source and target, so it would catch the file under any bind option.
  EXPECT_FALSE(has_pair(a, "/etc/resolv.conf", "/etc/resolv.conf"));
  EXPECT_FALSE(has_pair(a, "/etc", "/etc"));
  EXPECT_TRUE(has_pair(a, "--bind", "/w"));
  EXPECT_TRUE(has_pair(a, "--ro-bind", "/srv/ro"));
  EXPECT_FALSE(has_pair(a, "--ro-bind", "/usr/local/bin"));  // /usr is there already
  EXPECT_TRUE(has_pair(a, "--setenv", "A"));
  // The command must come last and unsplit, as the single text after -c.
  EXPECT_EQ(std::vector<std::string>(a.end() - 3, a.end()), (std::vector<std::string>{"/bin/sh", "-c", "true"}));
  // Only the network right changes, so the differences below come from it alone.
  c.network = true;
  a = bwrap_arguments(c);
  EXPECT_EQ(std::find(a.begin(), a.end(), "--unshare-net"), a.end());
  EXPECT_TRUE(has_pair(a, "/etc/resolv.conf", "/etc/resolv.conf"));
}

}  // namespace
}  // namespace qc::wxc
