// The sandbox probe against the real helper on bubblewrap, and against helpers that are missing,
// empty, linked or that do not isolate anything.

#include "core/chat_exec/mxc.h"

#include "utils/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qc::chat_exec {
namespace {

namespace fs = std::filesystem;

fs::path built_helper() { return fs::path(QC_BINARY_DIR) / "tools" / "wxc-exec" / "wxc-exec"; }

struct ProbeFixture : ::testing::Test {
  utils::TempDir dir;
  fs::path resources = dir.path() / "res";
  fs::path program = sandbox_program_path(resources);
  fs::path data = dir.path() / "data";
  void SetUp() override { fs::create_directories(program.parent_path()); }
  SandboxProbeResult probe() { return probe_windows_sandbox(ProbeInputs{resources, data}); }
};

TEST_F(ProbeFixture, TheRealHelperIsolatesItsTestRun) {
  fs::copy_file(built_helper(), program);
  SandboxProbeResult const r = probe();
  EXPECT_EQ(r.status, (SandboxStatus{"mxc", std::nullopt}));
  EXPECT_EQ(r.program, program);
  // The probe folder is gone; the chat root stays.
  EXPECT_TRUE(fs::is_empty(data / "agent-workspace" / "chat"));
}

TEST_F(ProbeFixture, HelpersThatCannotBeTrustedGiveTheirReason) {
  std::string const absent = "This build does not include the Linux sandbox (MXC)";
  struct Case {
    std::string_view name;
    std::function<void()> install;
    std::string reason;
  };
  Case const cases[] = {
      {"missing", [] {}, absent},
      {"empty", [&] { std::ofstream{program}; }, absent},
      {"a folder", [&] { fs::create_directory(program); }, absent},
      {"a link to the real one", [&] { fs::create_symlink(built_helper(), program); }, absent},
      {"a stand-in that runs unsandboxed",
       [&] { fs::copy_file(fs::path(QC_TEST_SOURCE_DIR) / "testdata" / "unsandboxed-helper", program); },
       "The Linux sandbox test run did not behave as isolated"},
      {"an answer that is no JSON",
       [&] {
         std::ofstream(program) << "#!/bin/sh\necho tier basecontainer\n";
         fs::permissions(program, fs::perms::owner_all);
       },
       "The Linux sandbox probe returned no readable answer"},
      {"a refused test run",
       [&] {
         std::ofstream(program)
             << "#!/bin/sh\nif [ \"$1\" = --probe ]; then echo '{\"tier\":\"basecontainer\"}'; else "
                "echo '{\"error\":{\"code\":\"BackendUnavailable\",\"message\":\"no bwrap\"}}'; exit 2; fi\n";
         fs::permissions(program, fs::perms::owner_all);
       },
       "The Linux sandbox refused a test run: no bwrap (BackendUnavailable)"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program);
    c.install();
    SandboxProbeResult const r = probe();
    EXPECT_EQ(r.status, (SandboxStatus{"none", c.reason}));
    EXPECT_FALSE(r.program);
  }
  EXPECT_EQ(probe_windows_sandbox(ProbeInputs{std::nullopt, data}).status.reason, absent);
}

}  // namespace
}  // namespace qc::chat_exec
