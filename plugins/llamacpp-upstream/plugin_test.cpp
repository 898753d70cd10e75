/*
 * Sends commands to the installed plugin through a whole shell application and checks the answers
 * as a caller would see them. The fixture installs the upstream scheme with an empty system
 * description, so results do not depend on the machine. Its helper packs a name and JSON arguments
 * into a call, lets the application route it, drains the loop and hands back the captured answer.
 * The tests go from the table itself to successful answers, argument errors and unknown names. The
 * last test needs no application and pins the JSON form of coded errors.
 */
#include "plugins/llamacpp-upstream/plugin.h"

#include "platform/shell/app.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

namespace qc::llamacpp {
namespace {

using shell::Answer;
using shell::Json;

// An application whose tasks run at once on the calling thread, admitting every plugin call.
struct PluginApp : ::testing::Test {
  // The loop and the sink are declared before the application because its constructor takes them;
  // members are built in this order and destroyed in reverse.
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  // Both executors run a task inline, so no thread has to be joined and a test sees its effects as
  // soon as the call is made.
  shell::App app{loop, sink, shell::Executors{[](shell::Task t) { t(); }, [](shell::Task t) { t(); }}};

  void SetUp() override {
    app.plugins().set_admission([](shell::CallerInfo const&, std::string_view, std::string_view) { return true; });
    PluginContext ctx;
    // Replaces the default, which would collect the real hardware of the machine running the
    // tests.
    ctx.system_info = [] { return hardware::SystemInfo{}; };
    install_llamacpp_plugin(app, upstream_scheme(), std::move(ctx));
  }

  // The reply writes into a local variable by reference, so it has to arrive before this method
  // returns. Inline executors and draining the loop after the invoke make that happen. If no reply
  // came, the caller gets the error "no answer" instead of an empty optional being read.
  Answer call(std::string name, Json args) {
    std::optional<Answer> got;
    shell::CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(args);
    c.reply = shell::Reply([&](Answer a) { got = std::move(a); });
    app.invoke(std::move(c));
    loop.run_pending();
    return got ? *got : Answer::error_text("no answer");
  }
};

TEST_F(PluginApp, TableHasFifteenCommandsInOrder) {
  auto const table = command_table(upstream_scheme());
  ASSERT_EQ(table.size(), 15u);
  EXPECT_EQ(table.front().name(), "check_spec_type_support");
  EXPECT_EQ(table.back().name(), "fetch_manifest_http1");
  // Positions 3 and 9 are checked together with their run mode, so inserting or moving a command
  // ahead of them fails here even when the total stays at fifteen.
  EXPECT_EQ(table[3].name(), "map_old_backend_to_new");
  EXPECT_EQ(table[3].mode(), shell::RunMode::Sync);
  EXPECT_EQ(table[9].name(), "prioritize_backends");
  EXPECT_EQ(table[9].mode(), shell::RunMode::Async);
}

TEST_F(PluginApp, CommandsAnswerThroughThePluginRoute) {
  // An older name carrying a CPU feature maps to the common CPU build: win-avx2-x64 becomes
  // win-cpu-x64.
  auto mapped = call("plugin:llamacpp-upstream|map_old_backend_to_new", {{"oldBackend", "win-avx2-x64"}});
  ASSERT_FALSE(mapped.is_error()) << mapped.error_message();
  EXPECT_EQ(mapped.json(), "win-cpu-x64");

  // Both entries have version b1, so the category decides. With enough GPU memory Vulkan is
  // preferred to the CPU build, although the CPU build is listed first.
  auto best = call(
      "plugin:llamacpp-upstream|prioritize_backends",
      Json::parse(
          R"({"versionBackends":[{"version":"b1","backend":"win-cpu-x64"},{"version":"b1","backend":"win-vulkan-x64"}],
                                 "hasEnoughGpuMemory":true})"));
  ASSERT_FALSE(best.is_error()) << best.error_message();
  // Comparing the dumped text also pins the key order, which is the order of insertion and not
  // alphabetical: version stands before backend_type.
  EXPECT_EQ(best.json().dump(),
            R"({"backend_string":"b1/win-vulkan-x64","version":"b1","backend_type":"win-vulkan-x64"})");

  // Finding no version is a normal outcome and answers null, in contrast to prioritize_backends
  // below, which answers an error for an empty list.
  auto none = call("plugin:llamacpp-upstream|find_latest_version_for_backend",
                   Json::parse(R"({"versionBackends":[],"backendType":"x"})"));
  EXPECT_TRUE(none.json().is_null());

  auto features = call(
      "plugin:llamacpp-upstream|get_supported_features",
      Json::parse(
          R"({"osType":"linux","cpuExtensions":["avx2"],"gpus":[{"driver_version":"1","vulkan_info":{"api_version":"1.3"}}]})"));
  ASSERT_FALSE(features.is_error()) << features.error_message();
  EXPECT_EQ(features.json()["avx2"], true);
  EXPECT_EQ(features.json()["vulkan"], true);

  // The three feature flags are present so that decoding succeeds and the error comes from the
  // command body, which joins system and architecture into freebsd-x86_64.
  auto unsupported = call(
      "plugin:llamacpp-upstream|determine_supported_backends",
      Json::parse(R"({"osType":"freebsd","arch":"x86_64","features":{"cuda12":false,"cuda13":false,"vulkan":false}})"));
  ASSERT_TRUE(unsupported.is_error());
  EXPECT_EQ(unsupported.json(), "Unsupported system type: freebsd-x86_64");

  auto empty = call("plugin:llamacpp-upstream|prioritize_backends",
                    Json::parse(R"({"versionBackends":[],"hasEnoughGpuMemory":false})"));
  EXPECT_EQ(empty.json(), "No backends available");
}

TEST_F(PluginApp, ArgumentsAreDecodedBeforeTheBodyRuns) {
  // A whole argument is left out here; the cases after it leave out a field inside an argument or
  // give a value of the wrong kind.
  auto missing =
      call("plugin:llamacpp-upstream|determine_supported_backends", {{"osType", "linux"}, {"arch", "x86_64"}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_EQ(missing.json(), shell::missing_key_error("determine_supported_backends", "features"));

  // The object is there but lacks cuda12. The test looks for the field name alone, which leaves
  // the rest of the decoder's wording free to change.
  auto bad_features =
      call("plugin:llamacpp-upstream|determine_supported_backends",
           Json::parse(R"({"osType":"linux","arch":"x86_64","features":{"cuda13":false,"vulkan":false}})"));
  ASSERT_TRUE(bad_features.is_error());
  EXPECT_NE(bad_features.error_message().find("cuda12"), std::string::npos) << bad_features.error_message();

  auto bad_gpu = call("plugin:llamacpp-upstream|get_supported_features",
                      Json::parse(R"({"osType":"linux","cpuExtensions":[],"gpus":[{"vendor":"AMD"}]})"));
  ASSERT_TRUE(bad_gpu.is_error());
  EXPECT_NE(bad_gpu.error_message().find("driver_version"), std::string::npos);

  // A negative context size is refused while decoding. The error names ctxSize and not the path,
  // which shows that the command did not get as far as the model file.
  auto wrong_type = call("plugin:llamacpp-upstream|is_model_supported", {{"path", "/x"}, {"ctxSize", -1}});
  ASSERT_TRUE(wrong_type.is_error());
  EXPECT_NE(wrong_type.error_message().find("ctxSize"), std::string::npos);
}

TEST_F(PluginApp, UnknownCommandIsNotFound) {
  auto r = call("plugin:llamacpp-upstream|no_such_command", Json::object());
  ASSERT_TRUE(r.is_error());
  EXPECT_NE(r.error_message().find("plugin:llamacpp-upstream|no_such_command not found"), std::string::npos)
      << r.error_message();
}

// This command fails with an object of code, message and details, where the selection commands
// above fail with a plain string. The details repeat the path that was tried.
TEST_F(PluginApp, SpecProbeAnswersCodedErrors) {
  auto r = call("plugin:llamacpp-upstream|check_spec_type_support",
                Json::parse(R"({"backendPath":"/no/such/llama-server","specType":"x","envs":{}})"));
  ASSERT_TRUE(r.is_error());
  EXPECT_EQ(
      r.json().dump(),
      R"({"code":"BINARY_NOT_FOUND","message":"The llama.cpp server binary could not be found.","details":"Binary not found at /no/such/llama-server"})");
}

// An absent detail leaves the key out altogether instead of writing null. The io and internal
// helpers put their argument into details and use a fixed message for their code.
TEST(LlamacppErrorTest, SerialisesWithoutDetailsWhenThereAreNone) {
  EXPECT_EQ(to_json(LlamacppError{ErrorCode::OutOfMemory, "m", std::nullopt}).dump(),
            R"({"code":"OUT_OF_MEMORY","message":"m"})");
  EXPECT_EQ(to_json(LlamacppError::io("disk")).dump(),
            R"({"code":"IO_ERROR","message":"An input/output error occurred.","details":"disk"})");
  EXPECT_EQ(to_json(LlamacppError::internal("x")).dump(),
            R"({"code":"INTERNAL_ERROR","message":"An internal application error occurred.","details":"x"})");
  EXPECT_EQ(kErrorCodeNames.size(), 16u);
  EXPECT_EQ(error_code_name(ErrorCode::DeviceListParseFailed), "DEVICE_LIST_PARSE_FAILED");
}

}  // namespace
}  // namespace qc::llamacpp
