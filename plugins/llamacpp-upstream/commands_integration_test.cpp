/*
 * Runs the speculative-type probe, the CUDA folder search, the manifest fetch and the charset
 * decoder against real shell scripts, temporary folders and a loopback HTTP server. The probe
 * tests write a script in place of the server program, run it through check_spec_type_support and
 * look for text it echoed, so arguments, environment and working folder are checked from the
 * child's side. The fetch test starts a server on its own thread, requests one route per outcome
 * and compares the decoded body or the error text. Log assertions read a shared capture, which has
 * to be cleared before the step being counted.
 */
#include "plugins/llamacpp-upstream/commands.h"
#include "plugins/llamacpp-upstream/test_fs.h"
#include "plugins/llamacpp-upstream/test_log_capture.h"
#include "utils/http_client.h"
#include "utils/listen_options.h"
#include "utils/process.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace qc::llamacpp {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_script;
using testing::write_text;

// Gives the probe tests a private folder, a program path inside it and options cut off from the
// machine's own CUDA setup. The member order matters: server is built from dir, so dir has to be
// declared first.
struct SpecProbe : ::testing::Test {
  TempDir dir;
  fs::path server = dir.path() / "bin" / "llama-server";
  SpecProbeOptions options;
  void SetUp() override {
    // No CUDA anywhere: an empty toolkit folder and no CUDA variables.
    fs::create_directories(dir.path() / "toolkits");
    options.toolkit_root = dir.path() / "toolkits";
    // With this off, the CUDA search and the PATH and LD_LIBRARY_PATH composition read only the
    // map below, so a CUDA_PATH set on the build machine cannot change the outcome.
    options.use_process_environment = false;
    options.host_environment = {{"PATH", "/usr/bin:/bin"}};
  }
};

TEST_F(SpecProbe, FindsTheTypeInEitherStream) {
  // One type goes to stdout and the other to stderr, and the script exits with 1, so a pass shows
  // that both streams are searched and that the exit status is ignored.
  write_script(server, "echo '--spec-type ngram-cache|draft'\necho 'also: eagle3' >&2\nexit 1\n");
  EXPECT_TRUE(*check_spec_type_support(server.string(), "ngram-cache", {}, options));
  EXPECT_TRUE(*check_spec_type_support(server.string(), "eagle3", {}, options));
  // An empty type counts as supported, because finding an empty string succeeds at position 0 of
  // whatever was printed.
  EXPECT_TRUE(*check_spec_type_support(server.string(), "", {}, options));
  // The search is case-sensitive: the output holds "eagle3", not "Eagle3".
  EXPECT_FALSE(*check_spec_type_support(server.string(), "Eagle3", {}, options));
}

TEST_F(SpecProbe, EnvironmentPathAndWorkingFolder) {
  write_script(server,
               "echo \"path=$PATH\"\necho \"extra=$EXTRA\"\necho \"cwd=$(pwd)\"\necho \"ld=$LD_LIBRARY_PATH\"\n");
  std::string const folder = server.parent_path().string();
  // PATH given here is replaced by the program's folder plus the host PATH, while EXTRA passes
  // through unchanged.
  std::map<std::string, std::string> envs{{"PATH", "/evil"}, {"EXTRA", "x1"}};
  // The label in front and the newline behind pin the whole value, so an extra entry at either end
  // of PATH would fail the match.
  EXPECT_TRUE(*check_spec_type_support(server.string(), "path=" + folder + ":/usr/bin:/bin\n", envs, options));
  EXPECT_TRUE(*check_spec_type_support(server.string(), "extra=x1\n", envs, options));
  EXPECT_TRUE(*check_spec_type_support(server.string(), "cwd=" + folder + "\n", envs, options));
  // Neither envs nor the host map sets LD_LIBRARY_PATH, so the value is the folder alone, with no
  // colon after it.
  EXPECT_TRUE(*check_spec_type_support(server.string(), "ld=" + folder + "\n", envs, options));
  EXPECT_FALSE(*check_spec_type_support(server.string(), "/evil", envs, options));
}

TEST_F(SpecProbe, Errors) {
  LogCapture::get().clear();
  auto missing = check_spec_type_support((dir.path() / "nope").string(), "x", {}, options);
  ASSERT_FALSE(missing);
  // The exact text can be compared because to_json fills an ordered object: code, message, then
  // details.
  EXPECT_EQ(
      to_json(missing.error()).dump(),
      R"({"code":"BINARY_NOT_FOUND","message":"The llama.cpp server binary could not be found.","details":"Binary not found at )" +
          (dir.path() / "nope").string() + "\"}");
  EXPECT_EQ(
      LogCapture::get().count("[plugin_llamacpp_upstream::path][ERROR] Server binary not found at expected path: "),
      1u);

  // A folder passes the existence check, so this failure comes from the attempt to run it, and
  // details carries the runner's own message.
  auto folder = check_spec_type_support(dir.path().string(), "x", {}, options);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().code, ErrorCode::ModelLoadFailed);
  EXPECT_EQ(folder.error().message, "Could not probe llama.cpp backend capabilities.");
  EXPECT_TRUE(folder.error().details && !folder.error().details->empty());
}

TEST_F(SpecProbe, HangingServerTimesOutAfterFiveSecondsAndIsEnded) {
  fs::path const pid_file = dir.path() / "pid";
  // The script records its own pid, then that of a background sleep, and waits on it. Ending the
  // shell alone would leave the sleep running, so the second pid shows whether the whole group was
  // ended.
  write_script(server,
               "echo $$ > '" + pid_file.string() + "'\nsleep 600 &\necho $! >> '" + pid_file.string() + "'\nwait\n");
  auto r = check_spec_type_support(server.string(), "x", {}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      to_json(r.error()).dump(),
      R"({"code":"MODEL_LOAD_TIMED_OUT","message":"Timed out while probing llama.cpp backend capabilities.","details":"llama-server -h did not finish within 5s for )" +
          server.string() + "\"}");
  // The script and the child it started are both gone.
  std::istringstream pids(read_text(pid_file));
  int pid = 0, seen = 0;
  while (pids >> pid) {
    ++seen;
    // The group is sent SIGKILL before the probe answers; a loaded machine may take a moment to
    // finish the grandchild's exit, so its end is awaited (generously) rather than sampled once.
    auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (utils::process_is_running(pid) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(utils::process_is_running(pid)) << "process " << pid << " outlived the probe";
  }
  // Without this count, an empty pid file would skip the loop and the test would pass having
  // checked nothing.
  EXPECT_EQ(seen, 2);
}

TEST_F(SpecProbe, CudaBuildWithoutCudaIsWarnedAndStillProbed) {
  // The shell comment is enough to look like a CUDA build, since the raw bytes of the file are
  // searched and "libcudart.so.12" contains "cudart".
  write_script(server, "# links libcudart.so.12\necho spec-ok\n");
  LogCapture::get().clear();
  EXPECT_TRUE(*check_spec_type_support(server.string(), "spec-ok", {}, options));
  EXPECT_EQ(
      LogCapture::get().count(
          "[plugin_llamacpp_upstream::commands][WARN] llama.cpp backend appears to require CUDA, but CUDA not found. "
          "Capability probe may fail."),
      1u);
  // With a CUDA folder present there is no warning.
  fs::create_directories(dir.path() / "toolkits" / "cuda-12.4" / "bin");
  // Drops the warning from the first probe; the script is unchanged, so the new folder alone
  // accounts for the count of 0.
  LogCapture::get().clear();
  EXPECT_TRUE(*check_spec_type_support(server.string(), "spec-ok", {}, options));
  EXPECT_EQ(LogCapture::get().count("appears to require CUDA"), 0u);
}

TEST(CudaFoldersTest, FromVariablesAndToolkits) {
  TempDir dir;
  fs::create_directories(dir.path() / "a" / "bin");
  fs::create_directories(dir.path() / "b" / "bin");
  fs::create_directories(dir.path() / "tk" / "cuda-12" / "bin");
  fs::create_directories(dir.path() / "tk" / "other" / "bin");
  // The link's name begins with "cuda" and its target has a bin folder, but links are skipped;
  // otherwise the same toolkit would be listed twice under two paths.
  fs::create_symlink(dir.path() / "tk" / "cuda-12", dir.path() / "tk" / "cuda");
  std::map<std::string, std::string> env{{"CUDA_PATH", (dir.path() / "b").string()},
                                         {"CUDA_PATH_V12_4", (dir.path() / "a").string()},
                                         {"CUDA_PATH_V11", (dir.path() / "b").string()},
                                         {"cuda_path_v1", (dir.path() / "x").string()}};
  auto const found = find_cuda_runtime_folders(env, dir.path() / "tk");
  // CUDA_PATH and CUDA_PATH_V11 both lead to b/bin, which appears once. The order is by bytes, so
  // a comes before b although CUDA_PATH names b.
  std::vector<std::string> const expected{(dir.path() / "a" / "bin").string(), (dir.path() / "b" / "bin").string(),
                                          (dir.path() / "tk" / "cuda-12" / "bin").string()};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(windows_cuda_toolkit_folder({}), "C:\\Program Files\\NVIDIA GPU Computing Toolkit\\CUDA");
  EXPECT_EQ(windows_cuda_toolkit_folder({{"ProgramFiles", "D:\\P"}}), "D:\\P\\NVIDIA GPU Computing Toolkit\\CUDA");
}

// --- manifest fetch ---------------------------------------------------------------------------------

class ManifestServer {
 public:
  // Registers the routes, binds, then starts the listening thread. Binding comes first so that the
  // port is known to url(), and the constructor returns only once the server is running.
  ManifestServer() {
    m_server.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
      res.set_content("internal error", "text/plain");
    });
    m_server.Get("/latin1", [this](httplib::Request const& req, httplib::Response& res) {
      m_agent = req.get_header_value("User-Agent");
      m_version = req.version;
      // The length 6 counts bytes: "caf", E9, a space and FC, where E9 and FC are single Latin-1
      // letters.
      res.set_content(std::string("caf\xE9 \xFC", 6), "text/plain; charset=ISO-8859-1");
    });
    m_server.Get("/utf8", [](httplib::Request const&, httplib::Response& res) {
      res.set_content(std::string("{\"ok\":\"\xC3\xA9\xFF\"}"), "application/json");
    });
    m_server.Get("/missing", [](httplib::Request const&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    m_server.Get("/stall", [this](httplib::Request const&, httplib::Response& res) {
      // Holds back the whole response for up to about ten seconds, in short sleeps so that the
      // destructor's flag ends the wait early.
      for (int i = 0; i < 1000 && !m_stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("late", "text/plain");
    });
    // The head at once, then a body that stops after its first bytes.
    m_server.Get("/stall-body", [this](httplib::Request const&, httplib::Response& res) {
      // Announces 1000 bytes but sends 5 at offset 0; the next call waits and then returns false,
      // which breaks off the transfer.
      res.set_content_provider(1000, "application/json",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write("{\"a\":", 5);
                                 for (int i = 0; i < 1000 && !m_stopping; ++i)
                                   std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return false;
                               });
    });
    m_server.set_keep_alive_max_count(1);
    m_server.set_socket_options(qc::utils::set_exclusive_listen_options);
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The flag is set first to release handlers still stalling; stop() then ends the listening loop,
  // and only after that can join() return.
  ~ManifestServer() {
    m_stopping = true;
    m_server.stop();
    m_thread.join();
  }
  std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  std::string m_agent, m_version;

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_stopping{false};
};

TEST(ManifestFetchTest, AgainstALoopbackServer) {
  http::Engine engine;
  ManifestServer server;
  auto latin = fetch_manifest_http1(engine, server.url("/latin1"), 10'000);
  ASSERT_TRUE(latin) << latin.error();
  // Latin-1 E9 becomes C3 A9 and FC becomes C3 BC in UTF-8.
  EXPECT_EQ(*latin, "caf\xC3\xA9 \xC3\xBC");
  EXPECT_EQ(server.m_agent, "quorix-chat");
  EXPECT_EQ(server.m_version, "HTTP/1.1");
  // No charset is declared, so the body is taken as UTF-8: C3 A9 is kept and the stray FF becomes
  // the replacement character EF BF BD.
  EXPECT_EQ(*fetch_manifest_http1(engine, server.url("/utf8"), 10'000), "{\"ok\":\"\xC3\xA9\xEF\xBF\xBD\"}");
  EXPECT_EQ(fetch_manifest_http1(engine, server.url("/missing"), 10'000).error(),
            "fetch " + server.url("/missing") + ": HTTP 404");
  // No head arrives within 300 ms, so the error starts with "fetch" rather than "read response
  // body from".
  auto stalled = fetch_manifest_http1(engine, server.url("/stall"), 300);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().starts_with("fetch " + server.url("/stall") + ": ")) << stalled.error();
  // A time-out after the head came is a failure to read the body, named as such.
  auto body_stalled = fetch_manifest_http1(engine, server.url("/stall-body"), 300);
  ASSERT_FALSE(body_stalled);
  EXPECT_TRUE(body_stalled.error().starts_with("read response body from " + server.url("/stall-body") + ": "))
      << body_stalled.error();
}

TEST(ManifestFetchTest, DecodesDeclaredCharsets) {
  // The quotes around the charset are stripped before the converter is opened.
  EXPECT_EQ(decode_body("a\xE9", "text/plain; charset=\"latin1\""), "a\xC3\xA9");
  EXPECT_EQ(decode_body("a\xE9", "text/plain"), "a\xEF\xBF\xBD");
  // An unknown charset gives the same result as none: E9 alone is not valid UTF-8 and is replaced.
  EXPECT_EQ(decode_body("a\xE9", "text/plain; charset=no-such-set"), "a\xEF\xBF\xBD");
  // FF FE marks little-endian UTF-16 and is not part of the result. The literal is split because
  // "\xFEa" would read the letter as another hex digit, and the length 4 keeps the zero byte.
  EXPECT_EQ(decode_body(std::string("\xFF\xFE"
                                    "a\0",
                                    4),
                        "text/plain; charset=UTF-16"),
            "a");
}

}  // namespace
}  // namespace qc::llamacpp
