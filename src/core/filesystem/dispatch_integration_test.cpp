// The file-system, archive and YAML commands through the real dispatcher of a headless host,
// with the arguments as the page sends them.

#include "core/filesystem/model_roots.h"
#include "core/filesystem/test_support.h"
#include "testing/harness/temp_host.h"

#include <gtest/gtest.h>

namespace qc::filesystem {
namespace {

namespace fs = std::filesystem;
using testing::FixtureFormat;
using testing::slurp;
using testing::spit;

// The core's control requests as this test chooses: no managed-models root until `root` is set.
struct StandInCore final : CoreControlGet {
  // Every request is logged before the root is looked at, so requests() counts failed asks as
  // well. Without a root the answer is a CORE_UNAVAILABLE error rather than an empty object, which
  // is how a test plays a core that is down.
  tl::expected<nlohmann::json, CoreErrorRecord> get(std::string_view route) override {
    std::lock_guard const g(lock);
    asked.emplace_back(route);
    if (!root) return tl::make_unexpected(CoreErrorRecord{"CORE_UNAVAILABLE", "the core is not running", {}, false});
    return nlohmann::json{{"root", root->string()}, {"free_bytes", 1}};
  }
  // Takes the same lock as get(), since the host may ask from another thread while a test reads
  // the count.
  std::size_t requests() {
    std::lock_guard const g(lock);
    return asked.size();
  }
  std::mutex lock;
  std::optional<fs::path> root;    // guarded by lock
  std::vector<std::string> asked;  // guarded by lock
};

struct HostFixture : ::testing::Test, harness::TempHost {
  fs::path profile;
  fs::path data;
  std::shared_ptr<StandInCore> core = std::make_shared<StandInCore>();

  void SetUp() override {
    // start() answers an empty text on success. The assertion ends the set-up otherwise, so no
    // test body runs against a host that is not there.
    ASSERT_EQ(start("qc-filesystem-host", [this](lib::HostOptions& options) { options.core_control = core; }), "");
    // These must name the same folders the host itself works in: several expected error texts
    // below contain data.string() and are compared whole.
    profile = tmp / "profile";
    data = profile / "data";
  }
  void TearDown() override { stop(); }

  // Uses EXPECT because a gtest ASSERT may only stand in a function returning void. After a
  // failure here the test therefore goes on, with whatever text the answer holds.
  std::string error(std::string const& command, shell::Json const& args) {
    shell::Answer const a = call(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump() << " answered " << a.json().dump();
    return a.error_message();
  }
  shell::Json value(std::string const& command, shell::Json const& args) {
    shell::Answer const a = call(command, args);
    EXPECT_FALSE(a.is_error()) << command << " " << args.dump() << ": " << a.error_message();
    return a.json();
  }
};

TEST_F(HostFixture, ErrorTextsOfTheFileCommands) {
  struct Case {
    std::string command;
    shell::Json args;
    std::string error;
  };
  std::string const missing = (tmp / "missing").string();
  // Texts are compared exactly, and the prefix is the one the handler passes on, not always the
  // command's name: exists_sync reports "exist_sync" and readdir_sync reports "read_dir_sync".
  Case const cases[] = {
      {"join_path", {{"args", shell::Json::array()}}, "join_path error: Invalid argument"},
      {"mkdir", {{"args", {""}}}, "mkdir error: Invalid argument"},
      {"exists_sync", {{"args", shell::Json::array()}}, "exist_sync error: Invalid argument"},
      {"readdir_sync", {{"args", {""}}}, "read_dir_sync error: Invalid argument"},
      {"read_file_sync", {{"args", {""}}}, "read_file_sync error: Invalid argument"},
      {"read_file_chunk", {{"path", "x"}, {"offset", 0}, {"length", 0}}, "read_file_chunk error: Invalid argument"},
      {"read_file_chunk",
       {{"path", data.string()}, {"offset", 0}, {"length", 1}},
       "read_file_chunk error: path is a directory"},
      {"write_file_sync", {{"args", {(data / "f").string(), ""}}}, "write_file_sync error: Invalid argument"},
      {"rm", {{"args", {""}}}, "rm error: Invalid argument"},
      {"rm", {{"args", {(data / "ghost").string()}}}, "rm error: Path does not exist"},
      {"rm",
       {{"args", {tmp.string()}}},
       "rm error: path " + tmp.string() + " is not under velmo data folder " + data.string()},
      {"mv", {{"args", {"a"}}}, "mv error: Invalid argument - source and destination required"},
      {"mv", {{"args", {missing, (data / "x").string()}}}, "mv error: Source path does not exist"},
      {"create_symlink",
       {{"target", missing}, {"link", (data / "l").string()}},
       "create_symlink: target does not exist: " + missing},
      {"file_stat", {{"args", ""}}, "file_stat error: Invalid argument"},
      {"read_file_sync", {{"args", {missing}}}, "No such file or directory (os error 2)"},
      {"normalize_backend_layout",
       {{"outputDir", ""}, {"exeName", "llama-server"}},
       "normalize_backend_layout error: Invalid argument"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(error(c.command, c.args), c.error);
  }
  // A missing or mistyped argument is the dispatcher's own error, before the handler runs.
  EXPECT_NE(error("exists_sync", {{"args", "not a list"}}), "exist_sync error: Invalid argument");
  // An offset of -1 does not fit the handler's unsigned 64-bit parameter. Only some text is
  // required, because the wording is not the handler's.
  EXPECT_NE(error("read_file_chunk", {{"path", "x"}, {"offset", -1}, {"length", 1}}), "");
}

TEST_F(HostFixture, FileCommandsRoundTrip) {
  // Neither "work" nor "sub" exists yet, so mkdir has to create both levels.
  std::string const dir = (data / "work" / "sub").string();
  EXPECT_EQ(value("mkdir", {{"args", {dir}}}), nullptr);
  EXPECT_EQ(value("write_file_sync", {{"args", {dir + "/a.txt", "hello"}}}), nullptr);
  EXPECT_EQ(value("exists_sync", {{"args", {dir + "/a.txt"}}}), true);
  EXPECT_EQ(value("readdir_sync", {{"args", {dir}}}), shell::Json::array({dir + "/a.txt"}));
  EXPECT_EQ(value("read_file_sync", {{"args", {"file:/work/sub/a.txt"}}}), "hello")
      << "file: URLs are data-folder paths";
  // Only the first element goes through path resolution, which turns "file:/work" into the folder
  // "work" in the data folder; the other two are appended to it.
  EXPECT_EQ(value("join_path", {{"args", {"file:/work", "sub", "a.txt"}}}), dir + "/a.txt");
  // file_stat takes a plain string in "args" where the commands above take a list. The size 5 is
  // the length of "hello".
  EXPECT_EQ(value("file_stat", {{"args", dir + "/a.txt"}}), (shell::Json{{"isDirectory", false}, {"size", 5}}));
  EXPECT_EQ(value("create_symlink", {{"target", dir + "/a.txt"}, {"link", dir + "/link.txt"}}), "symlink");
  EXPECT_EQ(value("mv", {{"args", {dir + "/a.txt", dir + "/b.txt"}}}), nullptr);
  EXPECT_EQ(value("exists_sync", {{"args", {dir + "/link.txt"}}}), false) << "the link now dangles";

  // Offset 1 and length 3 select bytes 1 to 3 of "hello", which are "ell". The answer is raw
  // bytes, not JSON, hence the check of its kind first.
  shell::Answer chunk = call("read_file_chunk", {{"path", dir + "/b.txt"}, {"offset", 1}, {"length", 3}});
  ASSERT_EQ(chunk.kind(), shell::Answer::Kind::Bytes) << chunk.error_message();
  EXPECT_EQ(std::string(chunk.bytes().begin(), chunk.bytes().end()), "ell");
  // Offset 99 lies past the 5 bytes of the file, which is an empty answer and not an error, so a
  // reader can ask on until nothing comes.
  shell::Answer past = call("read_file_chunk", {{"path", dir + "/b.txt"}, {"offset", 99}, {"length", 3}});
  ASSERT_EQ(past.kind(), shell::Answer::Kind::Bytes);
  EXPECT_TRUE(past.bytes().empty());

  EXPECT_EQ(value("rm", {{"args", {(data / "work").string()}}}), nullptr);
  EXPECT_FALSE(fs::exists(data / "work"));
  EXPECT_EQ(value("get_user_home_path", shell::Json::object()), data.string()) << "the data folder";
  EXPECT_EQ(value("get_os_home_dir", shell::Json::object()), (tmp / "home").string());
  env.set("HF_HOME", "/models/hf");
  // PATH is not on the handler's list of allowed names, so it is left out without an error, and
  // the whole answer is the one variable set above.
  EXPECT_EQ(value("get_env_vars", {{"keys", {"HF_HOME", "PATH"}}}), (shell::Json{{"HF_HOME", "/models/hf"}}));
}

TEST_F(HostFixture, BackendArchivesAndLayout) {
  fs::path const archive = tmp / "llama-b1-bin-ubuntu-x64.tar.gz";
  // The first entry carries execute permission, which the run further down depends on. The last
  // one has ".." components, and a TAR entry of that kind is passed over.
  testing::write_archive(archive, FixtureFormat::TarGz,
                         {{"llama-b1/llama-server", "#!/bin/sh\nexit 0\n", 0755},
                          {"llama-b1/libggml.so", "so", 0644},
                          {"../../../escape", "x", 0644}});
  // The call succeeds in spite of the entry with "..", and the relative output folder is taken
  // from the data folder.
  EXPECT_EQ(value("decompress", {{"path", archive.string()}, {"outputDir", "llamacpp/backends/b1/linux-cpu"}}),
            nullptr);
  EXPECT_EQ(
      value("normalize_backend_layout", {{"outputDir", "llamacpp/backends/b1/linux-cpu"}, {"exeName", "llama-server"}}),
      nullptr);
  // The archive stores the program under "llama-b1/"; after normalizing it is expected in
  // "build/bin" of the output folder.
  fs::path const exe = data / "llamacpp" / "backends" / "b1" / "linux-cpu" / "build" / "bin" / "llama-server";
  ASSERT_TRUE(fs::exists(exe));
  // Runs the extracted script itself, so this holds only if the execute bits survived extraction
  // and the move. The 0 is the script's own "exit 0".
  EXPECT_EQ(std::system(exe.c_str()), 0) << "the extracted backend runs";
  EXPECT_FALSE(fs::exists(tmp / "escape"));
  EXPECT_FALSE(fs::exists(profile / "escape"));

  fs::path const zip = tmp / "b.zip";
  // Here a name that climbs above its start fails the whole command, unlike the TAR case, where
  // the entry is skipped and the rest is written.
  testing::write_archive(zip, FixtureFormat::Zip, {{"ok.txt", "1", 0644}, {"../../evil.txt", "x", 0644}});
  EXPECT_EQ(error("decompress", {{"path", zip.string()}, {"outputDir", "z"}}), "Invalid zip entry path");
  // From tmp/profile/data two steps up lead to tmp, so the text names tmp/outside: the path is
  // resolved before it is judged.
  EXPECT_EQ(
      error("decompress", {{"path", zip.string()}, {"outputDir", "../../outside"}}),
      "Error: output directory " + (tmp / "outside").string() + " is not under velmo_data_folder " + data.string());
}

TEST_F(HostFixture, YamlRoundTripAndGate) {
  // The string "true" is the telling value: written to YAML without quotes it would be read back
  // as a boolean, and the comparison below would fail. The numbers must likewise stay numbers.
  shell::Json data_value =
      shell::Json::parse(R"({"name":"m","params":{"ctx":4096,"temp":0.7,"stop":["</s>","true"]}})");
  EXPECT_EQ(error("write_yaml", {{"data", data_value}, {"savePath", "models/m.yml"}}),
            "No such file or directory (os error 2)")
      << "the folder must exist first";
  fs::create_directories(data / "models");
  EXPECT_EQ(value("write_yaml", {{"data", data_value}, {"savePath", "models/m.yml"}}), nullptr);
  EXPECT_EQ(value("read_yaml", {{"path", "models/m.yml"}}), data_value);
  EXPECT_EQ(core->requests(), 0u) << "paths in the data folder ask the core nothing";
  EXPECT_EQ(error("read_yaml", {{"path", (tmp / "x.yml").string()}}),
            "Error: path " + (tmp / "x.yml").string() + " is not under velmo_data_folder " + data.string())
      << "while the core names no managed-models root nothing outside the data folder is allowed";
  // The accesses inside the data folder added nothing to the count; the one path outside it made
  // one request.
  EXPECT_EQ(core->requests(), 1u);

  // Once the core names its managed-models root, that root is allowed too.
  fs::path const managed = tmp / "managed";
  spit(managed / "a.yml", "x: [1, 2]\n");
  {
    // The braces release the lock before the next command. Held across that call, it would block
    // get(), which needs it to answer.
    std::lock_guard const g(core->lock);
    core->root = managed;
  }
  // This passes only if the core is asked again, so the earlier failed answer must not have been
  // remembered.
  EXPECT_EQ(value("read_yaml", {{"path", (managed / "a.yml").string()}}), shell::Json::parse(R"({"x":[1,2]})"));
  EXPECT_EQ(host->app().state().try_get<state::CoreModelRoot>()->path(), managed) << "the root is cached";
}

}  // namespace
}  // namespace qc::filesystem
