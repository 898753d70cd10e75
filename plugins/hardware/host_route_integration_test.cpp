// The backend, hardware and document plugins as the host registers them, called by their
// "plugin:<name>|<command>" addresses through the host's plugin route, which admits the main
// window by the application's permission table.

#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace qc::hardware {
namespace {

namespace fs = std::filesystem;

struct HostPlugins : ::testing::Test, harness::TempHost {
  // A fatal failure in SetUp() makes GoogleTest skip the test body, which would otherwise use a
  // host that did not start. TearDown() still runs, so stop() is called in that case too.
  void SetUp() override { ASSERT_EQ(start("qc-host-plugins"), ""); }
  void TearDown() override { stop(); }
};

TEST_F(HostPlugins, EveryPluginIsRegisteredInItsPlace) {
  auto const& names = host->registered_plugins();
  for (char const* name : {"llamacpp", "llamacpp-upstream", "vector-db", "rag", "hardware"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
}

TEST_F(HostPlugins, HardwareReportOfThisMachine) {
  shell::Answer const info = call("plugin:hardware|get_system_info");
  ASSERT_FALSE(info.is_error()) << info.error_message();
  EXPECT_EQ(info.json()["os_type"], "linux");
  EXPECT_GE(info.json()["cpu"]["core_count"].get<std::uint64_t>(), 1u);
  EXPECT_GT(info.json()["total_memory"].get<std::uint64_t>(), 512u);
  shell::Answer const usage = call("plugin:hardware|get_system_usage");
  ASSERT_FALSE(usage.is_error()) << usage.error_message();
  // The usage sample carries one entry for each GPU in the report, so the two lists must have
  // equal length even on a machine without any.
  EXPECT_EQ(usage.json()["gpus"].size(), info.json()["gpus"].size());
}

TEST_F(HostPlugins, BackendPluginsAnswerTheirOwnTables) {
  // The machine is described by the caller, not probed, so the expected features are the same on
  // any host: avx2 is listed and comes out true, avx512 is not listed and comes out false.
  shell::Json const features_args = {
      {"osType", "linux"}, {"cpuExtensions", {"avx", "avx2"}}, {"gpus", shell::Json::array()}};
  for (char const* plugin : {"llamacpp", "llamacpp-upstream"}) {
    SCOPED_TRACE(plugin);
    std::string const prefix = std::string("plugin:") + plugin + "|";
    shell::Answer const features = call(prefix + "get_supported_features", features_args);
    ASSERT_FALSE(features.is_error()) << features.error_message();
    EXPECT_EQ(features.json()["avx2"], true);
    EXPECT_EQ(features.json()["avx512"], false);
    // The directory does not exist. That counts as nothing installed and gives an empty array, not
    // an error.
    shell::Answer const none =
        call(prefix + "get_local_installed_backends", {{"backendsDir", (tmp / "none").string()}});
    ASSERT_FALSE(none.is_error()) << none.error_message();
    EXPECT_EQ(none.json(), shell::Json::array());
  }
  // The probe for speculative decoding exists in the upstream plugin only.
  shell::Answer const probe = call("plugin:llamacpp-upstream|check_spec_type_support",
                                   {{"backendPath", (tmp / "missing" / "llama-server").string()},
                                    {"specType", "ngram"},
                                    {"envs", shell::Json::object()}});
  ASSERT_TRUE(probe.is_error());
  // The path names no file, so the probe fails before running anything, and the error is an object
  // whose code callers can test without parsing a message.
  EXPECT_EQ(probe.json()["code"], "BINARY_NOT_FOUND");
  EXPECT_TRUE(call("plugin:llamacpp|check_spec_type_support",
                   {{"backendPath", "x"}, {"specType", "ngram"}, {"envs", shell::Json::object()}})
                  .is_error());
}

TEST_F(HostPlugins, DocumentPluginsStoreSearchAndParse) {
  // Three components, to match the collection's dimension of 3. The same vector serves as the
  // chunk's embedding and as the query, so the match is exact and clears the 0.1 threshold.
  shell::Json const v = {1.0, 0.0, 0.0};
  ASSERT_FALSE(call("plugin:vector-db|create_collection", {{"name", "docs"}, {"dimension", 3}}).is_error());
  shell::Answer const file =
      call("plugin:vector-db|create_file",
           {{"collection", "docs"},
            {"file", {{"path", (tmp / "a.txt").string()}, {"name", "a.txt"}, {"type", "txt"}, {"size", 3}}}});
  ASSERT_FALSE(file.is_error()) << file.error_message();
  // The steps depend on each other: the collection must exist before the file, and the chunks are
  // attached through the id that create_file returns.
  std::string const file_id = file.json()["id"];
  shell::Answer const inserted =
      call("plugin:vector-db|insert_chunks",
           {{"collection", "docs"}, {"fileId", file_id}, {"chunks", {{{"text", "alpha"}, {"embedding", v}}}}});
  ASSERT_FALSE(inserted.is_error()) << inserted.error_message();
  shell::Answer const hits =
      call("plugin:vector-db|search_collection",
           {{"collection", "docs"}, {"queryEmbedding", v}, {"limit", 5}, {"threshold", 0.1}, {"mode", "linear"}});
  ASSERT_FALSE(hits.is_error()) << hits.error_message();
  // One hit although the limit is 5, because only one chunk was stored.
  ASSERT_EQ(hits.json().size(), 1u);
  EXPECT_EQ(hits.json()[0]["text"], "alpha");
  // The collection is kept on disk in the temporary profile, in a file named after it.
  EXPECT_TRUE(fs::exists(tmp / "profile" / "data" / "db" / "docs.db"));

  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the parser opens the file.
  std::ofstream(tmp / "note.md") << "# Note\nplain words";
  shell::Answer const parsed =
      call("plugin:rag|parse_document", {{"filePath", (tmp / "note.md").string()}, {"fileType", "md"}});
  ASSERT_FALSE(parsed.is_error()) << parsed.error_message();
  // Markdown comes back unchanged, with its heading mark and line break.
  EXPECT_EQ(parsed.json(), "# Note\nplain words");
}

TEST_F(HostPlugins, OtherWindowsAreRefused) {
  // The third argument names the calling window. The same command succeeds without it in
  // HardwareReportOfThisMachine, so the refusal comes from the window and not from the command.
  shell::Answer const refused = call("plugin:hardware|get_system_info", shell::Json::object(), "artifact-preview");
  ASSERT_TRUE(refused.is_error());
  EXPECT_EQ(refused.error_message(), "Command plugin:hardware|get_system_info not allowed by ACL");
}

}  // namespace
}  // namespace qc::hardware
