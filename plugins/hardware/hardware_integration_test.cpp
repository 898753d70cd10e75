/*
 * Runs the hardware plugin on the machine executing the tests and holds its JSON answers to loose
 * bounds, since exact values differ from host to host. The fixture installs the plugin into an
 * in-process App with a hand-driven loop, sends a command by name, drains the loop and returns the
 * stored reply. The Vulkan test goes below the plugin and calls the enumeration functions
 * directly, skipping itself where no loader or software device is present.
 */
#include "plugins/hardware/plugin.h"
#include "plugins/hardware/vendor.h"

#include "platform/shell/app.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <thread>

namespace qc::hardware {
namespace {

// This machine's own report through the plugin command, as the front end asks for it.
struct HardwarePlugin : ::testing::Test {
  shell::ManualLoop loop;
  shell::RecordingSink sink;
  // Both executors run a task at once on the calling thread, so no test has to wait for another
  // thread.
  shell::App app{loop, sink, shell::Executors{[](shell::Task t) { t(); }, [](shell::Task t) { t(); }}};
  void SetUp() override {
    // Admits every caller and command, so these tests exercise the commands themselves and not the
    // permission rules.
    app.plugins().set_admission([](shell::CallerInfo const&, std::string_view, std::string_view) { return true; });
    install_hardware_plugin(app);
  }
  shell::Answer call(std::string name) {
    std::optional<shell::Answer> got;
    shell::CommandCall c;
    c.name = std::move(name);
    c.reply = shell::Reply([&](shell::Answer a) { got = std::move(a); });
    app.invoke(std::move(c));
    loop.run_pending();
    // Relies on the reply having arrived by the time run_pending() returns; a command that
    // answered later would leave got empty.
    return *got;
  }
};

TEST_F(HardwarePlugin, GetSystemInfoDescribesThisMachine) {
  auto const r = call("plugin:hardware|get_system_info");
  ASSERT_FALSE(r.is_error()) << r.error_message();
  auto const& j = r.json();
  EXPECT_EQ(j["os_type"], "linux");
  EXPECT_FALSE(j["os_name"].get<std::string>().empty());
  EXPECT_NE(j["os_name"], "Unknown");
  auto const& cpu = j["cpu"];
  EXPECT_NE(cpu["name"], "unknown");
  EXPECT_GE(cpu["core_count"].get<std::uint64_t>(), 1u);
  // An upper bound, not an equality: hardware_concurrency() counts logical processors, so with two
  // threads per core it is twice the core count.
  EXPECT_LE(cpu["core_count"].get<std::uint64_t>(), std::thread::hardware_concurrency());
#if defined(__x86_64__)
  EXPECT_EQ(cpu["arch"], "x86_64");
  auto const ext = cpu["extensions"].get<std::vector<std::string>>();
  ASSERT_GE(ext.size(), 4u);
  EXPECT_EQ(ext[0], "fpu");
  // Every x86-64 processor has SSE2, and this build's compiler target too.
  EXPECT_NE(std::find(ext.begin(), ext.end(), "sse2"), ext.end());
#endif
  // Memory within what the machine can plausibly have, in MiB.
  EXPECT_GT(j["total_memory"].get<std::uint64_t>(), 512u);
  // 64 * 1024 * 1024 MiB is 64 TiB.
  EXPECT_LT(j["total_memory"].get<std::uint64_t>(), 64u * 1024 * 1024);
  // No GPU here: lavapipe's CPU device is left out and NVML is absent.
  for (auto const& g : j["gpus"]) EXPECT_NE(g["vulkan_info"]["device_type"], "Cpu");

  // Cached: a second call answers the same report; a refresh makes the next one collect.
  EXPECT_EQ(call("plugin:hardware|get_system_info").json(), j);
  EXPECT_FALSE(call("plugin:hardware|refresh_system_info").is_error());
  EXPECT_EQ(call("plugin:hardware|get_system_info").json()["os_type"], "linux");
}

TEST_F(HardwarePlugin, UsageSample) {
  auto const info = call("plugin:hardware|get_system_info").json();
  auto const r = call("plugin:hardware|get_system_usage");
  ASSERT_FALSE(r.is_error()) << r.error_message();
  auto const& u = r.json();
  EXPECT_GE(u["cpu"].get<float>(), 0.0f);
  EXPECT_LE(u["cpu"].get<float>(), 100.0f);
  EXPECT_EQ(u["total_memory"], info["total_memory"]);
  EXPECT_LE(u["used_memory"].get<std::uint64_t>(), u["total_memory"].get<std::uint64_t>());
  EXPECT_EQ(u["gpus"].size(), info["gpus"].size());
}

TEST(VulkanLoaderTest, LavapipeIsEnumeratedAsACpuDeviceAndLeftOut) {
  auto devices = enumerate_vulkan_devices();
  if (!devices) GTEST_SKIP() << "no Vulkan loader here: " << devices.error();
  bool saw_cpu = false;
  for (auto const& d : *devices) {
    // Type 4 is Vulkan's CPU device type, the one software renderers report.
    if (d.device_type == 4) {
      saw_cpu = true;
      EXPECT_FALSE(d.name.empty());
      // Vulkan packs the major version into bits 22 to 28, hence the shift and the seven-bit mask.
      EXPECT_GE((d.api_version >> 22) & 0x7F, 1u);
      EXPECT_FALSE(d.heaps.empty());
    }
  }
  if (!saw_cpu) GTEST_SKIP() << "no software Vulkan device installed";
  auto const gpus = vulkan_gpu_infos(*devices);
  EXPECT_EQ(gpus.size(),
            devices->size() - static_cast<std::size_t>(std::count_if(
                                  devices->begin(), devices->end(), [](auto const& d) { return d.device_type == 4; })));
  // find() returns 0 only when the name starts with "llvmpipe"; npos, for a name without it,
  // passes.
  for (auto const& g : enumerate_vulkan_gpus()) EXPECT_NE(g.name.find("llvmpipe"), 0u);
}

}  // namespace
}  // namespace qc::hardware
