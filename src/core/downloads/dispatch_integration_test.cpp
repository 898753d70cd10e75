// The six download commands through the real dispatcher of a headless host: a download from the
// loopback file server with its events, a cancel and the resume after it, a failed verification,
// extract_zip on crafted archives, the disk-space commands, and the proxy test against real
// tinyproxy and microsocks processes.

#include "core/downloads/cancel.h"
#include "core/downloads/segments.h"
#include "lib/commands/downloads.h"
#include "platform/headless/headless.h"
#include "testing/file-server/file_server.h"
#include "testing/harness/temp_host.h"
#include "utils/path.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

// Each test runs against a fresh host: it prepares a served file, a crafted archive or a proxy
// process, sends a command by name, and checks the answer, the recorded events and what is left on
// disk. The fixture starts the host, hands it a settings object that tests may change before a
// call, and records events under a mutex, since a second thread may be waiting on them. Plain
// helper functions build ZIP bytes, pick ports and compare generated content. Teardown stops the
// file server first, then unhooks the listener, then stops the host.
extern char** environ;

namespace qc::downloads {
namespace {

namespace fs = std::filesystem;
using qc::testing::Content;
using qc::testing::generated_sha256;
using Json = shell::Json;

// Reads in binary mode so that no byte is translated. A file that cannot be opened reads as an
// empty string, so a comparison with expected text fails instead of throwing.
std::string read_file(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The size is compared before the expected bytes are built, so a truncated file fails at once.
// Mind the argument order: the seed comes first here and in generated_sha256, but
// Content::generated takes the size first.
bool holds_generated(fs::path const& path, std::uint64_t seed, std::uint64_t size) {
  std::string const bytes = read_file(path);
  return bytes.size() == size && bytes == qc::testing::generated_bytes(seed, 0, static_cast<std::size_t>(size));
}

// --- A ZIP writer for crafted archives (stored entries, names as given) ----------------------------

std::uint32_t crc32_of(std::string_view data) {
  // This is the bitwise, reflected CRC-32 that ZIP uses, with all bits set at the start and
  // inverted at the end. Empty data gives 0, because ~0xFFFFFFFF is 0, so folder entries carry a
  // zero checksum.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    // The term 0 - (crc & 1) is a mask: all ones when the low bit is set, zero otherwise. The
    // polynomial is therefore applied only when a 1 bit is shifted out, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// ZIP stores numbers with the low byte first, whatever the byte order of the machine: 0x1234 is
// written as 34 12.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// The low half goes first, so the signature 0x04034b50 comes out as the bytes 50 4b 03 04, the
// "PK" mark that readers look for.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Describes one archive member. The data is always the unpacked content; it supplies the recorded
// size and, unless overridden, the checksum. With a method other than 0 the caller must supply
// packed, because make_zip compresses nothing itself and would otherwise store the plain data
// under that method's number.
struct ZipEntrySpec {
  std::string name;
  std::string data;
  std::uint16_t method = 0;             // 0 stored, 12 bzip2, 93 zstd
  std::optional<std::string> packed{};  // the compressed data, for a method other than stored
  std::optional<std::uint32_t> crc{};   // a CRC-32 other than the data's
};

// Builds the archive in one pass: local headers with their data go straight to out, while the
// matching directory records collect in central and are appended at the end. Names are written
// unchecked, which is what lets a test craft entries such as "../escaped.txt". Sizes and offsets
// are cast to 32 bits, name lengths and the entry count to 16, so it suits small archives only.
std::string make_zip(std::vector<ZipEntrySpec> const& entries) {
  std::string out;
  std::string central;
  for (auto const& e : entries) {
    // Taken before the header is written, because the directory record must point at the first
    // byte of this entry's local header. The first entry has offset 0.
    auto const offset = static_cast<std::uint32_t>(out.size());
    // The checksum covers the unpacked data, not the packed bytes, as ZIP requires. An explicit
    // value replaces it in both headers, so the two still agree with each other while disagreeing
    // with the data.
    std::uint32_t const crc = e.crc.value_or(crc32_of(e.data));
    auto const size = static_cast<std::uint32_t>(e.data.size());
    // A reference is enough here, as the entry outlives the loop body. Only the packed size and
    // the stored bytes come from it; the plain size still comes from data.
    std::string const& stored = e.packed ? *e.packed : e.data;
    auto const packed_size = static_cast<std::uint32_t>(stored.size());
    put32(out, 0x04034b50);
    put16(out, 63);
    put16(out, 0);
    put16(out, e.method);
    put16(out, 0);
    put16(out, 0);
    put32(out, crc);
    put32(out, packed_size);
    put32(out, size);
    put16(out, static_cast<std::uint16_t>(e.name.size()));
    put16(out, 0);
    out += e.name;
    out += stored;

    put32(central, 0x02014b50);
    put16(central, (3 << 8) | 63);  // made by Unix
    put16(central, 63);
    put16(central, 0);
    put16(central, e.method);
    put16(central, 0);
    put16(central, 0);
    put32(central, crc);
    put32(central, packed_size);
    put32(central, size);
    put16(central, static_cast<std::uint16_t>(e.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    bool const folder = !e.name.empty() && e.name.back() == '/';
    // The Unix mode sits in the upper 16 bits and the DOS attributes in the lower ones. A name
    // ending in "/" becomes a folder: 040755 is 0x41ED, which with the DOS folder bit 0x10 gives
    // 0x41ED0010. A file gets 0100644, which gives 0x81A40000.
    put32(central, (folder ? 040755u : 0100644u) << 16 | (folder ? 0x10u : 0u));
    put32(central, offset);
    central += e.name;
  }
  // The end record needs the place where the directory starts, so this must be read before central
  // is appended.
  auto const central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The count appears twice: entries on this disk and entries in total. They are equal because the
  // archive is a single volume.
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put16(out, static_cast<std::uint16_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

// --- Real proxies on loopback ports -------------------------------------------------------------------

std::uint16_t free_port() {
  // Binding to port 0 makes the system choose an unused port, and getsockname reads the choice
  // back. The socket is closed before returning, so a proxy can bind the port itself, or a test
  // can use it as an address where nobody listens.
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Makes a real connection and drops it at once, so the process being probed sees one client that
// sends nothing.
bool accepts_connections(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool const ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A child process started by a test, stopped (by its own pid) when the test ends.
class Child {
 public:
  // Copying is disabled because two objects holding the same pid would both signal it and wait for
  // it.
  Child() = default;
  Child(Child const&) = delete;
  Child& operator=(Child const&) = delete;
  ~Child() { stop(); }

  // Returns true only once the port accepts connections, so a test can use the proxy straight
  // away. The first argument must be a full path, since posix_spawn does not search PATH. The
  // program must stay in the foreground, or the stored pid would not be that of the listening
  // process.
  bool start(std::vector<std::string> args, std::uint16_t port) {
    std::vector<char*> argv;
    // The pointers refer to the strings in args, which was taken by value and so lives until the
    // spawn is done. The null pointer that follows ends the list, as exec requires.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int const rc = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The pid is reset on failure because its value
    // is then unspecified, and stop() must not signal it.
    if (rc != 0) {
      m_pid = -1;
      return false;
    }
    // Polls up to 200 times with 25 ms between tries, about five seconds in all. If the time runs
    // out, the child may still be running; m_pid stays set so that the destructor ends it.
    for (int i = 0; i < 200; ++i) {
      if (accepts_connections(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }
  void stop() {
    // The guard makes a second stop harmless. It also matters for kill itself, where a pid of 0
    // means the whole process group and -1 means every process that may be signalled.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie is left and the process has really
    // ended before the test goes on.
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
  }

 private:
  pid_t m_pid = -1;
};

// --- The host -------------------------------------------------------------------------------------------

struct Recorded {
  std::string name;
  Json payload;
};

struct DownloadsHost : ::testing::Test, harness::TempHost {
  fs::path data;
  qc::testing::FileServer server;
  // The host is given this same shared object, so a test can set tuning or proxy_probe_url after
  // SetUp, as long as it does so before the call that needs it.
  std::shared_ptr<lib::DownloadsCommandSettings> settings = std::make_shared<lib::DownloadsCommandSettings>();

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Recorded> events;
  std::uint64_t listener = 0;

  void SetUp() override {
    ASSERT_EQ(start("qc-downloads-host"), "");
    ASSERT_TRUE(host->app().state().manage<lib::DownloadsCommandSettings>(
        std::string(lib::kDownloadsCommandSettingsName), settings));
    listener = host->app().events().listen_host(
        "", [this](std::string_view event, std::optional<std::string_view>, Json const& payload) {
          // Keeps only download events and the validation notice, so that other host events do not
          // disturb the checks.
          if (!event.starts_with("download-") && event != "onModelValidationStarted") return;
          // The lock covers the push because the cancel test reads the list from a second thread
          // while the main one serves the download. The notify wakes that thread to look again.
          std::lock_guard const lock(mutex);
          events.push_back({std::string(event), payload});
          changed.notify_all();
        });
    shell::Answer const folder = call("get_velmo_data_folder_path");
    ASSERT_FALSE(folder.is_error()) << folder.error_message();
    data = fs::path(folder.json().get<std::string>());
    fs::create_directories(data);
    ASSERT_TRUE(server.start());
  }
  void TearDown() override {
    server.stop();
    // GoogleTest runs TearDown even when SetUp fails, so the host may not exist. The listener
    // captures this fixture and has to be gone before the event list and mutex are destroyed.
    if (host) host->app().events().unlisten_host(listener);
    stop();
  }

  // Calls through the dispatcher from another thread while the main loop serves a long call.
  shell::Answer call_aside(std::string const& command, Json const& args) {
    std::promise<shell::Answer> answered;
    auto future = answered.get_future();
    shell::CommandCall c;
    c.name = command;
    c.payload = args;
    c.caller = shell::CallerInfo{"main", ""};
    // The promise is moved behind a shared pointer so that the reply lambda can be copied; a
    // promise on its own can only be moved. The future was taken earlier and stays tied to the
    // same state after the move.
    auto shared = std::make_shared<std::promise<shell::Answer>>(std::move(answered));
    c.reply = shell::Reply([shared](shell::Answer a) { shared->set_value(std::move(a)); });
    EXPECT_TRUE(host->dispatcher().dispatch_command(std::move(c)));
    // Blocks until the reply is given, so this must run on a thread other than the one that has to
    // serve the command.
    return future.get();
  }
  // Returns a copy made under the lock, so callers can walk it while new events keep arriving.
  std::vector<Recorded> recorded() {
    std::lock_guard const lock(mutex);
    return events;
  }
  std::vector<Json> progress_of(std::string const& name) {
    // Leaves out payloads with a "stage" field, so the last element can be compared with a plain
    // transferred and total pair.
    std::vector<Json> out;
    for (auto const& e : recorded())
      if (e.name == name && !e.payload.contains("stage")) out.push_back(e.payload);
    return out;
  }

  Json item(std::string const& path, std::string const& save_path) const {
    return Json{{"url", server.url(path)}, {"save_path", save_path}};
  }
};

TEST_F(DownloadsHost, DownloadsOverEightConnectionsWithItsEvents) {
  constexpr std::uint64_t SIZE = 512 * 1024;
  server.add_file("/model.gguf", {Content::generated(SIZE, 5)});
  DownloadTuning tuning;
  // The thresholds are lowered so that a small file is split: 512 KiB is above the 64 KiB minimum,
  // and eight equal parts are 64 KiB each, four times the 16 KiB segment size.
  tuning.multi_connection_min_size = 64 * 1024;
  tuning.segment_size = 16 * 1024;
  settings->tuning = tuning;

  Json i = item("/model.gguf", "models/org/model.gguf");
  i["sha256"] = generated_sha256(5, SIZE);
  i["size"] = SIZE;
  i["model_id"] = "org/model";
  shell::Answer const answer =
      call("download_files", {{"items", {i}}, {"taskId", "t1"}, {"headers", {{"X-Test", "1"}}}, {"resume", false}});
  ASSERT_FALSE(answer.is_error()) << answer.error_message();
  EXPECT_EQ(answer.json(), nullptr);
  EXPECT_TRUE(holds_generated(data / "models/org/model.gguf", 5, SIZE));
  EXPECT_FALSE(fs::exists(data / "models/org/model.gguf.tmp"));
  EXPECT_FALSE(fs::exists(data / "models/org/model.gguf.parts"));
  EXPECT_FALSE(fs::exists(data / "models/org/model.gguf.url"));

  auto const requests = server.requests();
  // 8 parts of 64 KiB, then halves of what is left of the slower ones.
  EXPECT_GE(requests.size(), 8u);
  for (auto const& r : requests) {
    // A range on each request shows that no connection fetched the file as one plain download.
    EXPECT_TRUE(r.range.has_value());
    EXPECT_EQ(r.headers.count("x-test"), 1u) << "the command's headers go with every request";
  }
  auto const progress = progress_of("download-t1");
  ASSERT_FALSE(progress.empty());
  // The last event must report the full size on both sides: 512 * 1024 is 524288. The text
  // comparison also fixes the order of the keys.
  EXPECT_EQ(progress.back().dump(), R"({"transferred":524288,"total":524288})");
  auto const all = recorded();
  auto validation =
      std::find_if(all.begin(), all.end(), [](auto const& e) { return e.name == "onModelValidationStarted"; });
  ASSERT_NE(validation, all.end());
  EXPECT_EQ(validation->payload.dump(), R"({"modelId":"org/model","downloadType":"Model"})");
  // A finished task must leave the registry, or its id would still count as a running download.
  EXPECT_EQ(host->app_state()->member<DownloadTaskRegistry>()->count(), 0u);
}

TEST_F(DownloadsHost, CancelKeepsThePartialFileAndResumeFetchesOnlyTheRest) {
  constexpr std::uint64_t SIZE = 2 * 1024 * 1024;
  server.add_file("/slow.bin", {Content::generated(SIZE, 9)});
  server.set_rate_per_connection(256 * 1024);
  Json i = item("/slow.bin", "models/slow/slow.bin");
  i["size"] = SIZE;
  i["sha256"] = generated_sha256(9, SIZE);

  // Cancel through the dispatcher once the first bytes are on their way.
  std::thread canceller([this] {
    // The wait gives up the lock while it sleeps, so the listener can add events. The predicate is
    // checked first, which covers progress that arrived before this thread began to wait.
    std::unique_lock lock(mutex);
    bool const started = changed.wait_for(lock, std::chrono::seconds(30), [this] {
      return std::any_of(events.begin(), events.end(), [](auto const& e) {
        return e.name == "download-t2" && e.payload.value("transferred", std::uint64_t{0}) > 0;
      });
    });
    // Released before the cancel is sent: the listener needs this mutex for each event it records,
    // and holding it through the call would stall the download being cancelled.
    lock.unlock();
    if (!started) return;
    // The extra time lets the transfer run on past its first progress event, so the cancel lands
    // in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    shell::Answer const cancelled = call_aside("cancel_download_task", {{"taskId", "t2"}});
    EXPECT_FALSE(cancelled.is_error()) << cancelled.error_message();
  });
  shell::Answer const first =
      call("download_files", {{"items", {i}}, {"taskId", "t2"}, {"headers", Json::object()}, {"resume", true}});
  // Joined before any ASSERT, because an ASSERT returns from the test and destroying a thread that
  // is still joinable ends the whole process.
  canceller.join();
  ASSERT_TRUE(first.is_error());
  EXPECT_EQ(first.error_message(), "Download cancelled");
  ASSERT_TRUE(fs::exists(data / "models/slow/slow.bin.tmp"));
  EXPECT_FALSE(fs::exists(data / "models/slow/slow.bin"));
  std::uint64_t const kept = fs::file_size(data / "models/slow/slow.bin.tmp");
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, SIZE);
  // The address is kept beside the partial file, recording which source those bytes came from.
  EXPECT_EQ(read_file(data / "models/slow/slow.bin.url"), server.url("/slow.bin"));

  // The cancelled task has left the registry, so a second cancel of the same id is an error and
  // not a silent success.
  shell::Answer const again = call("cancel_download_task", {{"taskId", "t2"}});
  ASSERT_TRUE(again.is_error());
  EXPECT_EQ(again.error_message(), "No download task: t2");

  server.set_rate_per_connection(0);
  // Clears the requests of the first run, so the counts below cover the resume alone.
  server.reset_log();
  shell::Answer const resumed =
      call("download_files", {{"items", {i}}, {"taskId", "t2"}, {"headers", Json::object()}, {"resume", true}});
  ASSERT_FALSE(resumed.is_error()) << resumed.error_message();
  EXPECT_TRUE(holds_generated(data / "models/slow/slow.bin", 9, SIZE));
  auto const requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_TRUE(requests[0].range.has_value());
  // With 300000 bytes kept, for example, the request must be "bytes=300000-" and the body 2097152
  // - 300000 = 1797152 bytes. The checksum given with the item covers the whole file, so the old
  // and new parts must also fit together.
  EXPECT_EQ(*requests[0].range, "bytes=" + std::to_string(kept) + "-") << "what was kept is not fetched again";
  EXPECT_EQ(requests[0].body_bytes, SIZE - kept);
}

TEST_F(DownloadsHost, FailedVerificationRemovesTheFileAndItsFolder) {
  constexpr std::uint64_t SIZE = 100'000;
  server.add_file("/bad.bin", {Content::generated(SIZE, 3)});
  Json i = item("/bad.bin", "models/bad/bad.bin");
  // The hash belongs to content of the same length made from seed 4, while the server sends seed
  // 3. The transfer itself succeeds and only the hash check can fail.
  i["sha256"] = generated_sha256(4, SIZE);  // of other bytes
  shell::Answer const answer =
      call("download_files", {{"items", {i}}, {"taskId", "t3"}, {"headers", Json::object()}, {"resume", false}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.error_message(),
            "Hash verification failed. The downloaded file is corrupted or has been tampered with.");
  EXPECT_FALSE(fs::exists(data / "models/bad")) << "the file and its now empty folder are gone";
}

TEST_F(DownloadsHost, ArgumentsAreReadStrictly) {
  shell::Answer const missing = call("download_files", {{"items", {Json{{"url", "http://127.0.0.1:1/x"}}}},
                                                        {"taskId", "t4"},
                                                        {"headers", Json::object()},
                                                        {"resume", false}});
  ASSERT_TRUE(missing.is_error());
  EXPECT_NE(missing.error_message().find("missing field `save_path`"), std::string::npos) << missing.error_message();
  // The line break in the value would add a second header to the request. It is refused even
  // though the item list is empty, so headers are checked whether or not anything is to be
  // fetched.
  shell::Answer const header = call(
      "download_files",
      {{"items", Json::array()}, {"taskId", "t4"}, {"headers", {{"X-Bad", "a\r\nInjected: 1"}}}, {"resume", false}});
  ASSERT_TRUE(header.is_error());
  EXPECT_TRUE(header.error_message().starts_with("Error: ")) << header.error_message();
  EXPECT_EQ(server.request_count(), 0u);
  shell::Answer const empty = call(
      "download_files", {{"items", Json::array()}, {"taskId", "t5"}, {"headers", Json::object()}, {"resume", false}});
  ASSERT_FALSE(empty.is_error()) << empty.error_message();
  // An empty list still succeeds and reports one final 0 of 0, so a listener sees the task end.
  EXPECT_EQ(progress_of("download-t5").back().dump(), R"({"transferred":0,"total":0})");
}

TEST_F(DownloadsHost, ExtractZipUnpacksAndRefusesUnsafeNames) {
  fs::path const archive = data / "pkg.zip";
  {
    // The temporary stream closes at the end of the statement, so the archive is complete on disk
    // before the command opens it.
    std::ofstream(archive, std::ios::binary)
        << make_zip({{"pkg/", ""}, {"pkg/bin/", ""}, {"pkg/bin/tool", "#!/bin/sh\n"}, {"pkg/README", "hello"}});
  }
  shell::Answer const answer = call("extract_zip", {{"archive", archive.string()},
                                                    {"outputDir", (data / "out").string()},
                                                    {"taskId", "z1"},
                                                    {"removeArchive", true}});
  ASSERT_FALSE(answer.is_error()) << answer.error_message();
  // Only files count, not the two folder entries: 10 bytes of script and 5 of "hello" make 15.
  EXPECT_EQ(answer.json().dump(), R"({"files":2,"bytes":15})");
  EXPECT_EQ(read_file(data / "out/bin/tool"), "#!/bin/sh\n") << "the common top folder is dropped";
  EXPECT_EQ(read_file(data / "out/README"), "hello");
  EXPECT_FALSE(fs::exists(archive));
  auto const progress = progress_of("download-z1");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().dump(), R"({"transferred":15,"total":15})");

  // One unsafe name refuses the whole archive before anything is written.
  fs::path const evil = data / "evil.zip";
  // The good entry comes first on purpose: an extractor that checked names while writing would
  // already have created the output folder, which the test below rules out.
  std::ofstream(evil, std::ios::binary) << make_zip({{"fine.txt", "ok"}, {"../escaped.txt", "no"}});
  shell::Answer const refused = call(
      "extract_zip",
      {{"archive", evil.string()}, {"outputDir", (data / "evil").string()}, {"taskId", "z2"}, {"removeArchive", true}});
  ASSERT_TRUE(refused.is_error());
  EXPECT_EQ(refused.error_message(), "zip entry \"../escaped.txt\" would land outside the folder");
  EXPECT_FALSE(fs::exists(data / "escaped.txt"));
  EXPECT_FALSE(fs::exists(data / "evil"));
  EXPECT_TRUE(fs::exists(evil)) << "a failed extraction never deletes the archive";

  // The archive reader gives "\" in a stored name as "/", which the message then shows.
  for (auto const& [name, shown] : std::vector<std::pair<std::string, std::string>>{
           {"/abs.txt", "/abs.txt"}, {"C:\\win.txt", "C:/win.txt"}, {"a/../../up.txt", "a/../../up.txt"}}) {
    // Rewrites the same archive, which earlier refusals left in place. The names cover an absolute
    // path, a drive letter, and a path that goes into a folder and then climbs out by two levels.
    std::ofstream(evil, std::ios::binary | std::ios::trunc) << make_zip({{name, "x"}});
    shell::Answer const r = call("extract_zip", {{"archive", evil.string()},
                                                 {"outputDir", (data / "evil").string()},
                                                 {"taskId", "z2"},
                                                 {"removeArchive", false}});
    ASSERT_TRUE(r.is_error()) << name;
    EXPECT_EQ(r.error_message(), "zip entry \"" + shown + "\" would land outside the folder");
    EXPECT_FALSE(fs::exists(data / "evil"));
  }

  // A single top-level file is extracted, never lost with removeArchive.
  fs::path const single = data / "single.zip";
  std::ofstream(single, std::ios::binary) << make_zip({{"model.gguf", "GGUF"}});
  shell::Answer const one = call("extract_zip", {{"archive", single.string()},
                                                 {"outputDir", (data / "one").string()},
                                                 {"taskId", "z3"},
                                                 {"removeArchive", true}});
  ASSERT_FALSE(one.is_error()) << one.error_message();
  EXPECT_EQ(one.json().dump(), R"({"files":1,"bytes":4})");
  EXPECT_EQ(read_file(data / "one/model.gguf"), "GGUF");

  // Paths outside the data folder, or relative ones, are refused before anything happens.
  shell::Answer const outside = call("extract_zip", {{"archive", (tmp / "x.zip").string()},
                                                     {"outputDir", (data / "o").string()},
                                                     {"taskId", "z4"},
                                                     {"removeArchive", false}});
  ASSERT_TRUE(outside.is_error());
  EXPECT_EQ(outside.error_message(),
            "the archive " + (tmp / "x.zip").string() + " is not inside the data folder " + data.string());
  shell::Answer const relative = call(
      "extract_zip", {{"archive", single.string()}, {"outputDir", "out"}, {"taskId", "z4"}, {"removeArchive", false}});
  ASSERT_TRUE(relative.is_error());
  EXPECT_EQ(relative.error_message(), "the output folder out is not inside the data folder " + data.string());
  EXPECT_EQ(host->app_state()->member<DownloadTaskRegistry>()->count(), 0u);
}

// Links inside the data folder never carry extract_zip out of it: not by the output folder, not
// by a folder or file inside the output, and not by the archive that removeArchive deletes.
TEST_F(DownloadsHost, ExtractZipFollowsNoLinkOutOfTheDataFolder) {
  fs::path const outside = tmp / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "victim") << "keep";
  std::string const zip = make_zip({{"pkg/", ""}, {"pkg/bin/tool", "tool"}, {"pkg/README", "hello"}});
  // Lists the names below the outside folder as a sorted set, so that a file added or removed
  // there shows up in a plain comparison.
  auto listing = [&] {
    std::set<std::string> names;
    for (auto const& entry : fs::recursive_directory_iterator(outside)) names.insert(entry.path().string());
    return names;
  };

  fs::create_directory_symlink(outside, data / "link-out");
  std::ofstream(data / "a.zip", std::ios::binary) << zip;
  std::ofstream(outside / "b.zip", std::ios::binary) << zip;
  fs::create_directories(data / "out3");
  fs::create_directory_symlink(outside, data / "out3" / "bin");
  fs::create_directories(data / "out4");
  fs::create_symlink(outside / "victim", data / "out4" / "README");
  // Taken after b.zip and victim are in place, so the later comparisons catch a deleted archive as
  // well as a stray new file.
  auto const before = listing();

  struct Case {
    std::string name;
    fs::path archive;
    fs::path output;
    bool remove;
    bool succeeds;
  };
  // With the pkg folder dropped, the archive writes bin/tool and README. In out3 the bin link
  // would send tool to the outside folder, so the call must fail. In out4 only the file README is
  // a link, which can be replaced without touching its target, so that call succeeds.
  std::vector<Case> const cases = {
      {"output folder through a link", data / "a.zip", data / "link-out" / "x", false, false},
      {"archive through a link, removed afterwards", data / "link-out" / "b.zip", data / "out2", true, false},
      {"a folder inside the output is a link", data / "a.zip", data / "out3", false, false},
      {"a file inside the output is a link", data / "a.zip", data / "out4", false, true},
  };
  int n = 0;
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    shell::Answer const answer = call("extract_zip", {{"archive", c.archive.string()},
                                                      {"outputDir", c.output.string()},
                                                      {"taskId", "l" + std::to_string(++n)},
                                                      {"removeArchive", c.remove}});
    EXPECT_EQ(answer.is_error(), !c.succeeds) << (answer.is_error() ? answer.error_message() : answer.json().dump());
    EXPECT_EQ(listing(), before);
    // The listing compares names only, so the content is checked too: writing through the README
    // link would change victim without changing the list.
    EXPECT_EQ(read_file(outside / "victim"), "keep");
  }
  EXPECT_EQ(read_file(data / "out4" / "README"), "hello") << "the link itself is replaced by the file";
  EXPECT_FALSE(fs::is_symlink(data / "out4" / "README"));
}

// The compression methods archives come with, and a CRC-32 that does not match its data.
TEST_F(DownloadsHost, ExtractZipReadsEveryMethodAndChecksTheCrc) {
  std::string const text = "the same text, many times over. " + std::string(4000, 'q');
  // The buffer starts at the worst-case size that zstd states for this input and is then cut to
  // the length really written. Leftover zero bytes would be counted in the entry's packed size.
  std::string zstd(ZSTD_compressBound(text.size()), '\0');
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), text.data(), text.size(), 3));
  // libbzip2 asks for room of one percent more than the input plus 600 bytes. For this 4032-byte
  // text that is 4032 + 40 + 600 = 4672.
  std::string bz(text.size() + text.size() / 100 + 600, '\0');
  // Passed in as the capacity and changed by the call to the compressed length, which the later
  // resize uses.
  auto bz_size = static_cast<unsigned>(bz.size());
  ASSERT_EQ(BZ2_bzBuffToBuffCompress(bz.data(), &bz_size, const_cast<char*>(text.data()),
                                     static_cast<unsigned>(text.size()), 9, 0, 0),
            BZ_OK);
  bz.resize(bz_size);
  fs::path const archive = data / "methods.zip";
  std::ofstream(archive, std::ios::binary)
      << make_zip({{"stored.txt", text}, {"zstd.txt", text, 93, zstd}, {"bzip2.txt", text, 12, bz}});
  shell::Answer const answer = call("extract_zip", {{"archive", archive.string()},
                                                    {"outputDir", (data / "methods").string()},
                                                    {"taskId", "m1"},
                                                    {"removeArchive", false}});
  ASSERT_FALSE(answer.is_error()) << answer.error_message();
  EXPECT_EQ(answer.json()["files"], 3);
  for (std::string const name : {"stored.txt", "zstd.txt", "bzip2.txt"})
    EXPECT_EQ(read_file(data / "methods" / name), text) << name;

  // The data is stored intact and only the recorded checksum is wrong, so nothing but the CRC
  // comparison can reject it. The empty braces leave packed unset.
  std::ofstream(archive, std::ios::binary | std::ios::trunc) << make_zip({{"bad.txt", text, 0, {}, 0x12345678u}});
  shell::Answer const bad = call("extract_zip", {{"archive", archive.string()},
                                                 {"outputDir", (data / "bad").string()},
                                                 {"taskId", "m2"},
                                                 {"removeArchive", true}});
  ASSERT_TRUE(bad.is_error());
  EXPECT_TRUE(bad.error_message().starts_with("cannot write " + (data / "bad" / "bad.txt").string() + ": "))
      << bad.error_message();
  EXPECT_NE(bad.error_message().find("CRC"), std::string::npos) << bad.error_message();
  EXPECT_TRUE(fs::exists(archive)) << "a failed extraction keeps the archive";
}

TEST_F(DownloadsHost, DiskSpaceOfTheTemporaryFolder) {
  struct statvfs st {};
  ASSERT_EQ(::statvfs(tmp.c_str(), &st), 0);
  shell::Answer const info = call("get_disk_space_info", {{"path", tmp.string()}});
  ASSERT_FALSE(info.is_error()) << info.error_message();
  Json const& j = info.json();
  std::vector<std::string> keys;
  for (auto const& [k, v] : j.items()) keys.push_back(k);
  // The order matters: the fields come back as they were inserted, not sorted, and the text
  // comparisons in the other tests depend on that too.
  EXPECT_EQ(keys, (std::vector<std::string>{"free_bytes", "total_bytes", "fs_name", "volume_root"}));
  EXPECT_EQ(j["total_bytes"].get<std::uint64_t>(), std::uint64_t{st.f_blocks} * st.f_frsize);
  // Uses f_bavail, the blocks open to ordinary users, rather than f_bfree, which includes those
  // reserved for root. Other processes may write between the two measurements, so the comparison
  // allows a difference of 64 MiB.
  std::uint64_t const free_now = std::uint64_t{st.f_bavail} * st.f_frsize;
  EXPECT_NEAR(static_cast<double>(j["free_bytes"].get<std::uint64_t>()), static_cast<double>(free_now),
              64.0 * 1024 * 1024);
  ASSERT_TRUE(j["fs_name"].is_string());
  EXPECT_FALSE(j["fs_name"].get<std::string>().empty());
  ASSERT_TRUE(j["volume_root"].is_string());
  EXPECT_TRUE(utils::path_is_inside(tmp, j["volume_root"].get<std::string>()));

  // A relative path lies in the data folder; one that does not exist yet is measured on its
  // nearest existing folder.
  shell::Answer const missing = call("get_disk_space_info", {{"path", "models/not/yet/here.gguf"}});
  ASSERT_FALSE(missing.is_error()) << missing.error_message();
  // An equal total shows that the missing path was measured on the volume that holds the temporary
  // folder.
  EXPECT_EQ(missing.json()["total_bytes"], j["total_bytes"]);

  shell::Answer const free = call("get_download_free_space");
  ASSERT_FALSE(free.is_error()) << free.error_message();
  ASSERT_TRUE(free.json()["available"].is_number_unsigned()) << free.json().dump();
  // The headroom is 512 MiB: 512 * 1024 * 1024 = 536870912.
  EXPECT_EQ(free.json()["headroom"], 536'870'912u);
  EXPECT_EQ(free.json().begin().key(), "available");
}

TEST_F(DownloadsHost, ProxyTestAgainstRealProxies) {
  server.add_file("/", {Content::generated(10, 1)});
  // The probe goes to the loopback file server, so the test needs no outside network and the
  // expected "HTTP 200 OK" comes from a server under its control.
  settings->proxy_probe_url = server.url("/");

  // A proxy that fails the test is still a successful command: the outcome is in the ok, kind and
  // detail fields. Hence the check that no call here returns an error.
  auto test = [this](Json config) {
    shell::Answer const a = call("test_proxy_connection", {{"config", std::move(config)}});
    EXPECT_FALSE(a.is_error()) << a.error_message();
    return a.json();
  };
  EXPECT_EQ(test({{"url", "ftp://127.0.0.1:21"}}).dump(),
            R"({"ok":false,"kind":"invalid_config","detail":"Unsupported proxy scheme: ftp"})");
  EXPECT_EQ(test({{"url", "http://127.0.0.1:1"}, {"username", "u"}})["detail"], "Username provided without password");
  // The "*" entry matches the probe address itself, so the result is a bypass with ok set to true,
  // whatever the state of the proxy.
  EXPECT_EQ(test({{"url", "http://127.0.0.1:1"}, {"no_proxy", {"*"}}}).dump(),
            R"({"ok":true,"kind":"bypassed","detail":")" + server.url("/") + R"( matches a no-proxy entry"})");
  Json const unreachable = test({{"url", "http://127.0.0.1:" + std::to_string(free_port())}});
  EXPECT_EQ(unreachable["kind"], "unreachable") << unreachable.dump();
  EXPECT_EQ(unreachable["ok"], false);
  // A missing url breaks the argument format and fails the command, unlike a url with an
  // unsupported scheme, which yields an ordinary result.
  shell::Answer const no_url = call("test_proxy_connection", {{"config", {{"username", "u"}}}});
  ASSERT_TRUE(no_url.is_error());
  EXPECT_NE(no_url.error_message().find("missing field `url`"), std::string::npos) << no_url.error_message();

  bool const have_tinyproxy = fs::exists("/usr/bin/tinyproxy");
  bool const have_microsocks = fs::exists("/usr/bin/microsocks");
  if (have_tinyproxy) {
    // Each round has its own port, configuration file and process. The Child is destroyed at the
    // end of the round, so the first proxy has stopped before the second one starts.
    for (bool const auth : {false, true}) {
      std::uint16_t const port = free_port();
      fs::path const conf = tmp / ("tinyproxy-" + std::to_string(port) + ".conf");
      std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 16\nAllow 127.0.0.1\n"
                          << "LogLevel Critical\n"
                          << (auth ? "BasicAuth quorix s3cret\n" : "");
      Child proxy;
      // The -d flag keeps tinyproxy in the foreground, so the pid that Child holds is that of the
      // proxy itself.
      ASSERT_TRUE(proxy.start({"/usr/bin/tinyproxy", "-d", "-c", conf.string()}, port));
      std::string const url = "http://127.0.0.1:" + std::to_string(port);
      if (!auth) {
        EXPECT_EQ(test({{"url", url}}).dump(), R"({"ok":true,"kind":"ok","detail":"HTTP 200 OK"})");
      } else {
        EXPECT_EQ(test({{"url", url}}).dump(),
                  R"({"ok":false,"kind":"auth_failed","detail":"HTTP 407 Proxy Authentication Required"})");
        Json const wrong = test({{"url", url}, {"username", "quorix"}, {"password", "wrong"}});
        // tinyproxy answers a wrong password with 401, which the Part's table counts as an HTTP
        // error (only 407 is auth_failed).
        EXPECT_EQ(wrong.dump(), R"({"ok":false,"kind":"http_error","detail":"HTTP 401 Unauthorized"})");
        EXPECT_EQ(test({{"url", url}, {"username", "quorix"}, {"password", "s3cret"}}).dump(),
                  R"({"ok":true,"kind":"ok","detail":"HTTP 200 OK"})");
      }
    }
  }
  if (have_microsocks) {
    std::uint16_t const port = free_port();
    Child socks;
    ASSERT_TRUE(socks.start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port));
    EXPECT_EQ(test({{"url", "socks5://127.0.0.1:" + std::to_string(port)}}).dump(),
              R"({"ok":true,"kind":"ok","detail":"HTTP 200 OK"})");
  }
  // The skip comes last, so the checks that need no proxy, and those for whichever proxy is
  // installed, have already run. A failure among them still fails the test.
  if (!have_tinyproxy || !have_microsocks) GTEST_SKIP() << "tinyproxy or microsocks is not installed";
}

}  // namespace
}  // namespace qc::downloads
