// The helper program itself: output and exit code passed through, its refusal and time-out
// replies, and the probe.

#include "utils/digest.h"
#include "utils/process.h"
#include "utils/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qc::wxc {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A merge patch goes into nested objects but replaces arrays whole, so a test names only the
// fields it changes and the rest of the configuration stays.
Json patched(Json j, Json const& patch) {
  j.merge_patch(patch);
  return j;
}

// The work folder is both the current directory and the one writable path.
Json config_for(fs::path const& work) {
  return patched(Json::parse(R"({"version":"1.0.0","containerId":"quorix-t","containment":"processcontainer",
    "process":{"commandLine":"echo hi","cwd":"","env":["PATH=/usr/bin:/bin"],"inheritDefaultEnv":false,"timeout":20000},
    "filesystem":{"readwritePaths":[],"readonlyPaths":["/usr"],"deniedPaths":[]},
    "network":{"egress":{"default":"deny"},"ingress":{"default":"deny"}}})"),
                 Json{{"process", {{"cwd", work.string()}}}, {"filesystem", {{"readwritePaths", {work.string()}}}}});
}

std::string encode(Json const& j) { return utils::base64_encode(j.dump()); }

fs::path helper() { return fs::path(QC_BINARY_DIR) / "tools" / "wxc-exec" / "wxc-exec"; }

TEST(WxcProgramTest, PassesOutputAndExitCodeAndRepliesOnRefusalAndTimeOut) {
  utils::TempDir dir;
  // The 60 seconds lie well above the configured 20000 ms and 300 ms, so the helper's own time
  // limit acts before this one.
  auto run = [&](Json const& config) {
    return utils::run_capture({helper().string(), "--config-base64", encode(config)}, std::chrono::seconds(60)).value();
  };
  auto const ran =
      run(patched(config_for(dir.path()), {{"process", {{"commandLine", "echo out; echo err >&2; exit 7"}}}}));
  // Exact equality also shows that the helper adds nothing of its own to a command that ends
  // normally.
  EXPECT_EQ(ran.stdout_bytes, "out\n");
  EXPECT_EQ(ran.stderr_bytes, "err\n");
  EXPECT_EQ(ran.status.code, 7);

  auto const refused = run(patched(config_for(dir.path()), {{"containment", "x"}}));
  EXPECT_EQ(refused.status.code, 2);
  // A search rather than a comparison, because the helper puts a newline before its reply and a
  // message follows the code.
  EXPECT_TRUE(refused.stdout_bytes.find(R"({"error":{"code":"UnsupportedContainment")") != std::string::npos)
      << refused.stdout_bytes;

  // The sleep far outlasts the 300 ms limit, so only the time-out can end it. What the command
  // wrote before that must still come first, with the reply after it.
  auto const late = run(patched(config_for(dir.path()),
                                {{"process", {{"commandLine", "echo started; exec sleep 30"}, {"timeout", 300}}}}));
  EXPECT_EQ(late.status.code, 124);
  EXPECT_TRUE(late.stdout_bytes.starts_with("started\n")) << late.stdout_bytes;
  EXPECT_NE(late.stdout_bytes.find(R"("code":"Timeout")"), std::string::npos);

  // Needs a working bubblewrap on the test machine; otherwise the tier comes back empty. Comparing
  // parsed JSON leaves key order and spacing out of it.
  auto const probe = utils::run_capture({helper().string(), "--probe"}).value();
  EXPECT_EQ(Json::parse(probe.stdout_bytes), Json::parse(R"({"tier":"basecontainer","warnings":[]})"));
}

}  // namespace
}  // namespace qc::wxc
