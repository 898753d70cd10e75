/*
 * Exercises the bundled scheme from three sides. The naming functions are called directly, then S
 * is handed to functions that take a scheme, to show how selection, migration, updates and feature
 * detection behave under it. The mapping of old names checked on its own comes back in the later
 * tests, where an update or a command result builds on the mapped name. The last test installs the
 * plugin in an in-process shell app and calls its commands by address.
 */
#include "plugins/llamacpp/bundled_scheme.h"

#include "platform/shell/app.h"
#include "platform/shell/test_support.h"
#include "plugins/llamacpp-upstream/plugin.h"
#include "plugins/llamacpp-upstream/test_log_capture.h"

#include <gtest/gtest.h>

namespace qc::llamacpp {
namespace {

Scheme const& S = bundled_scheme();
using testing::LogCapture;

// Takes the version first and the backend type second; order matters only where a test passes it.
BackendInfo B(std::string v, std::string b, std::uint32_t order = 0) { return {std::move(v), std::move(b), order}; }

TEST(BundledNamesTest, BuildKeys) {
  EXPECT_EQ(parse_bundled_build_key("b6000-1.2.3"), (BuildKey{6000, 1, 2, 3}));
  // The strings break the form in different places: a missing or short triple, a fourth number, no
  // leading b, a letter among the digits, no build number, nothing after the dash.
  for (std::string_view v : {"b6000", "b6000-1.2", "b6000-1.2.3.4", "6000-1.2.3", "b6000-1.x.3", "b-1.2.3", "b6000-"})
    EXPECT_EQ(parse_bundled_build_key(v), std::nullopt) << v;
  // A negative result puts the first argument ahead, so newer entries sort to the front.
  EXPECT_TRUE(compare_bundled_backend_entries(B("b6000-1.2.3", "x"), B("b6000-1.1.9", "x")) < 0);
  // With equal build numbers, an entry with a full key goes ahead of one whose version does not
  // parse.
  EXPECT_TRUE(compare_bundled_backend_entries(B("b6000-1.2.3", "x"), B("b6000", "x")) < 0);
  // The build number outranks the triple: 6001 with 0.0.0 goes ahead of 6000 with 9.9.9.
  EXPECT_TRUE(compare_bundled_backend_entries(B("b6001-0.0.0", "x"), B("b6000-9.9.9", "x")) < 0);
  // Windows digits apply to "windows-" names too.
  EXPECT_TRUE(compare_bundled_backend_entries(B("v9", "windows-x64-cpu"), B("v8", "win-cpu", 5)) < 0);
  // Neither v9 nor v8 is a build key. For the Linux name the entry with order 5 goes ahead, while
  // in the Windows pair above v9 wins in spite of the other's order 5.
  EXPECT_TRUE(compare_bundled_backend_entries(B("v9", "linux-x64-cpu"), B("v8", "linux-x64-cpu", 5)) > 0);
}

TEST(BundledNamesTest, MapBundledBackendName) {
  struct Case {
    std::string_view in, out;
  };
  // For old Windows names the CUDA major picks the target: cu12.0 gives 12.4, 13 gives 13.3, and
  // cu11.7 falls to the CPU build. Linux CUDA 12.0 goes to Vulkan instead. Names without a rule
  // come back unchanged, except that surrounding whitespace and a leading byte order mark are
  // removed.
  for (Case const& c : std::vector<Case>{{"win-cuda-cu12.0-x64", "windows-x64-cuda-12.4"},
                                         {"win-cuda-cu11.7-x64", "windows-x64-cpu"},
                                         {"windows-arm64", "windows-x64-cpu"},
                                         {"win-cuda-13-x64", "windows-x64-cuda-13.3"},
                                         {"win-vulkan-x64", "windows-x64-vulkan"},
                                         {"linux-x64-cuda-12.0", "linux-x64-vulkan"},
                                         {"linux-aarch64-cpu", "linux-aarch64-cpu"},
                                         {"linux-arm64-x", "linux-arm64-x"},
                                         {"\xEF\xBB\xBF"
                                          "linux-x64-cpu  ",
                                          "linux-x64-cpu"},
                                         {" macos-arm64\n", "macos-arm64"},
                                         {" other ", "other"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(map_bundled_backend_name(c.in), c.out);
  }
}

TEST(BundledSelectionTest, KeywordsAndPreference) {
  // The keyword keeps the CUDA major and not the minor of the name: 13.3 gives cu13.0.
  EXPECT_EQ(bundled_backend_type_keyword("windows-x64-cuda-13.3"), "cuda-cu13.0");
  EXPECT_EQ(bundled_backend_type_keyword("linux-x64-cuda-12.4"), "cuda-cu12.0");
  EXPECT_EQ(bundled_backend_type_keyword("linux-x64-cpu"), "common_cpus");
  EXPECT_EQ(bundled_backend_type_keyword("macos-arm64"), "arm64");
  EXPECT_EQ(bundled_backend_type_keyword("x"), std::nullopt);
  // Both entries have the same version, so the type and the flag decide: true picks Vulkan, false
  // the CPU entry.
  std::vector<BackendInfo> const list{B("b1-0.0.1", "linux-x64-cpu"), B("b1-0.0.1", "linux-x64-vulkan")};
  EXPECT_EQ(prioritize_backends(list, true, S)->backend_type, "linux-x64-vulkan");
  EXPECT_EQ(prioritize_backends(list, false, S)->backend_type, "linux-x64-cpu");
  // The calls above may have logged the same line; emptying the capture makes the count of 1
  // belong to the next call.
  LogCapture::get().clear();
  (void)prioritize_backends(list, true, S);
  EXPECT_EQ(LogCapture::get().count(
                "[plugin_llamacpp::backend][INFO] Determined best available backend: b1-0.0.1/linux-x64-vulkan"),
            1u);
}

TEST(BundledSelectionTest, MigrationSettingAndUpdates) {
  EXPECT_EQ(should_migrate_backend("linux-x64-vulkan", {}, S), std::nullopt);
  EXPECT_EQ(should_migrate_backend("win-cuda-cu12.0-x64", {B("b1", "windows-x64-cuda-12.4")}, S),
            "windows-x64-cuda-12.4");
  // The old name in the value maps to the type passed in, so no change of type is reported, while
  // backend keeps the name as it was written.
  auto r = handle_setting_update("version_backend", "b1/win-vulkan-x64", std::string("windows-x64-vulkan"), S);
  EXPECT_FALSE(r->backend_type_updated);
  EXPECT_EQ(r->effective_backend_type, "windows-x64-vulkan");
  EXPECT_EQ(r->backend, "win-vulkan-x64");
  std::vector<BackendInfo> const list{B("b6000-1.0.1", "linux-x64-vulkan"), B("b6000-1.0.0", "linux-x64-vulkan")};
  // The current name maps to linux-x64-vulkan, so the Vulkan entries are the candidates, and 1.0.1
  // is newer than 1.0.0.
  auto u = check_backend_for_updates("b6000-1.0.0/linux-x64-cuda-12.0", list, S);
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->update_needed);
  EXPECT_EQ(u->target_backend, "b6000-1.0.1/linux-x64-vulkan");
  EXPECT_EQ(u->new_version, "b6000-1.0.1");
  // The older entry goes in first, so the result shows that the two lists are merged and then
  // sorted.
  auto sorted = list_supported_backends({list[1]}, {list[0]}, S);
  ASSERT_EQ(sorted.size(), 2u);
  EXPECT_EQ(sorted[0].version, "b6000-1.0.1");
}

TEST(BundledFeaturesTest, DiffersFromUpstream) {
  GpuView nv{"527.41", "NVIDIA", NvidiaView{"8.6"}, {}};
  EXPECT_TRUE(get_supported_features("windows", {}, {nv}, S).cuda12);
  EXPECT_FALSE(get_supported_features("windows", {}, {nv}, upstream_scheme()).cuda12);
  GpuView amd{"1", "AMD", std::nullopt, VulkanView{"1.3.0", 0x744C}};
  EXPECT_FALSE(get_supported_features("windows", {}, {amd}, S).rocm);
  EXPECT_FALSE(get_supported_features("linux", {}, {amd}, S).rocm);

  // cuda11 is required here; device_id is not read (a wrong type there does not matter).
  EXPECT_FALSE(system_features_from_json(Json::parse(R"({"cuda12":true,"cuda13":false,"vulkan":true})"), S));
  // The same object with cuda11 added is accepted: the key has to be present, but its value may be
  // false.
  EXPECT_TRUE(
      system_features_from_json(Json::parse(R"({"cuda11":false,"cuda12":true,"cuda13":false,"vulkan":true})"), S));
  auto gpus = gpu_views_from_json(
      Json::parse(R"([{"driver_version":"1","vulkan_info":{"api_version":"1.3","device_id":"x"}}])"), S);
  ASSERT_TRUE(gpus);
  EXPECT_FALSE((*gpus)[0].vulkan_info->device_id);

  struct Case {
    std::string os, arch;
    SystemFeatures f;
    std::vector<std::string> names;
  };
  SystemFeatures none{};
  SystemFeatures cuda13;
  cuda13.cuda13 = true;
  SystemFeatures all{true, true, true, true, true, false};
  // Vectors are compared, so the order of the names counts too. With no feature set, Linux x86_64
  // still gets the CPU and Vulkan names, whereas Linux arm64 without cuda13 gets an empty list,
  // which is still a value and not nullopt.
  for (Case const& c : std::vector<Case>{
           {"windows",
            "x86_64",
            all,
            {"windows-x64-cpu", "windows-x64-cuda-12.4", "windows-x64-cuda-13.3", "windows-x64-vulkan"}},
           {"windows", "aarch64", all, {"windows-arm64"}},
           {"linux", "x86_64", none, {"linux-x64-cpu", "linux-x64-vulkan"}},
           {"linux",
            "x86_64",
            all,
            {"linux-x64-cpu", "linux-x64-cuda-12.4", "linux-x64-cuda-13.3", "linux-x64-rocm", "linux-x64-vulkan"}},
           {"linux", "aarch64", cuda13, {"linux-arm64-cuda-13.3"}},
           {"linux", "arm64", none, {}},
           {"macos", "arm64", none, {"macos-arm64"}},
       }) {
    SCOPED_TRACE(c.os + "-" + c.arch);
    EXPECT_EQ(*determine_supported_backends(c.os, c.arch, c.f, S), c.names);
  }
}

TEST(BundledPluginTest, ThirteenCommandsAndNoUpstreamOnes) {
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  shell::App app{loop, sink, shell::Executors{[](shell::Task t) { t(); }, [](shell::Task t) { t(); }}};
  app.plugins().set_admission([](shell::CallerInfo const&, std::string_view, std::string_view) { return true; });
  install_llamacpp_plugin(app, S, PluginContext{});
  EXPECT_EQ(command_table(S).size(), 13u);
  // The reply handler stores the answer in got, and the pending loop work has to run before got is
  // read, because the answer may be delivered through the loop.
  auto call = [&](std::string name, shell::Json args) {
    std::optional<shell::Answer> got;
    shell::CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(args);
    c.reply = shell::Reply([&](shell::Answer a) { got = std::move(a); });
    app.invoke(std::move(c));
    loop.run_pending();
    return *got;
  };
  for (auto const* name : {"plugin:llamacpp|check_spec_type_support", "plugin:llamacpp|fetch_manifest_http1"}) {
    auto r = call(name, shell::Json::object());
    ASSERT_TRUE(r.is_error());
    // The shell's own not-found answer (its wording is the shell's).
    EXPECT_NE(r.error_message().find(std::string(name) + " not found"), std::string::npos) << r.error_message();
  }
  auto mapped = call("plugin:llamacpp|map_old_backend_to_new", {{"oldBackend", "win-cuda-cu12.0-x64"}});
  EXPECT_EQ(mapped.json(), "windows-x64-cuda-12.4");
}

}  // namespace
}  // namespace qc::llamacpp
