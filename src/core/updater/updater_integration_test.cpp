// The update check against a loopback update service, and packages signed with minisign.

#include "core/updater/commands.h"
#include "core/updater/custom_updater.h"
#include "core/updater/minisign.h"
#include "platform/headless/headless.h"
#include "testing/harness/temp_host.h"
#include "utils/listen_options.h"
#include "utils/process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace qc::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string and no
// error, so two missing files would compare equal.
std::string slurp(fs::path const& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard Base64 with padding: three bytes are packed into 24 bits and cut into four 6-bit
// digits, highest first, so "abc" gives "YWJj". The loop leaves zero, one or two bytes for the
// branches below it, and an empty input gives an empty string.
std::string base64(std::string const& s) {
  static char const* const chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // The sum stands on the left because s.size() - 2 would wrap around for strings shorter than two
  // bytes.
  for (; i + 2 < s.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended, which would set bits that belong
    // to the other two bytes.
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8 | (unsigned char)s[i + 2];
    for (int k = 18; k >= 0; k -= 6) out += chars[(v >> k) & 63];
  }
  // One byte left over: its 8 bits fill one digit and the top two bits of the next, so "a" gives
  // "YQ==".
  if (i + 1 == s.size()) {
    unsigned v = (unsigned char)s[i] << 16;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == s.size()) {
    // Two bytes left over: 16 bits need three digits, the last one holding 4 bits and two zeros,
    // so "ab" gives "YWI=".
    unsigned v = (unsigned char)s[i] << 16 | (unsigned char)s[i + 1] << 8;
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The service's own check of a signed request, computed with OpenSSL directly.
std::string expected_token(std::string const& key, std::string const& message) {
  // An HMAC-SHA256 value is 32 bytes, so it fills this buffer exactly.
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<unsigned char const*>(message.data()),
       message.size(), out, &len);
  std::string hex;
  // Two lowercase digits for each byte, with a leading zero where needed (10 becomes "0a"), so the
  // text has 64 characters.
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// One request as the service received it, copied out so that a test can check it after the reply
// has gone.
struct Seen {
  std::string path;
  httplib::Headers headers;
};

// A loopback update service with scripted routes.
class UpdateService {
 public:
  // The order matters: handlers and socket options first, then the bind that fixes the port, then
  // the thread that listens. The constructor returns only once the server runs, so a test can send
  // its first request at once and the destructor's stop() finds a running server.
  UpdateService() {
    m_server.set_exception_handler(
        [](httplib::Request const&, httplib::Response& res, std::exception_ptr) { res.status = 500; });
    // One request for each connection, so that no worker is left waiting on an idle client when
    // the server stops.
    m_server.set_keep_alive_max_count(1);
    // The pattern takes every path, so a single handler serves whatever route() has scripted and
    // answers 404 for the rest.
    m_server.Get(R"(/(.*))", [this](httplib::Request const& req, httplib::Response& res) {
      // Handlers run on the server's own threads, while route() and seen() are called from the
      // test's thread; the mutex guards both the routes and the record.
      std::lock_guard const lock(m_mutex);
      // Recorded before the route is looked up, so a request for a path without a route still
      // shows up in seen().
      m_seen.push_back({req.path, req.headers});
      auto it = m_routes.find(req.path);
      if (it == m_routes.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
    // Must come before the bind, which creates the socket that the options apply to.
    m_server.set_socket_options(qc::utils::set_exclusive_listen_options);
    // The system picks a free port, so tests running side by side do not collide.
    m_port = m_server.bind_to_any_port("127.0.0.1");
    m_thread = std::thread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop() makes listen_after_bind() return, which lets the join finish. Without the join,
  // destroying a thread that is still joinable would end the process.
  ~UpdateService() {
    m_server.stop();
    m_thread.join();
  }
  // A second call for the same path replaces the status and body, which lets a test publish a new
  // manifest between two checks.
  void route(std::string path, int status, std::string body) {
    std::lock_guard const lock(m_mutex);
    m_routes[std::move(path)] = {status, std::move(body)};
  }
  // Needs no lock: m_port is set before the server thread starts and does not change afterwards.
  [[nodiscard]] std::string url(std::string_view path) const {
    return fmt::format("http://127.0.0.1:{}{}", m_port, path);
  }
  // Returns a copy, so the caller can read it without the lock while further requests are being
  // recorded.
  [[nodiscard]] std::vector<Seen> seen() {
    std::lock_guard const lock(m_mutex);
    return m_seen;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::thread m_thread;
  std::mutex m_mutex;
  std::map<std::string, std::pair<int, std::string>> m_routes;
  std::vector<Seen> m_seen;
};

// Gives the value of the named header, or an empty string when it is absent, so a caller cannot
// tell a missing header from an empty one.
std::string header(Seen const& s, std::string const& name) {
  auto it = s.headers.find(name);
  return it == s.headers.end() ? std::string() : it->second;
}

// Gives every test its own folder, update service, environment and settings, since GoogleTest
// builds a new fixture object for each test. Tests change the settings through endpoints() or
// directly before they run a check.
struct UpdaterFixture : ::testing::Test {
  fs::path dir;
  UpdateService service;
  platform::FakeEnvironment env;
  UpdaterSettings settings;

  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern must be a writable string
    // and dir can be taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "qc-updater-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir = pattern;
    fs::create_directories(dir / "bin");
    // The settings keep a pointer to env, not a copy. Changes a test makes to env later are
    // therefore seen through these settings and through copies of them.
    settings.environment = &env;
    settings.executable = dir / "bin" / "quorix-chat";
    settings.signing_key = "test-signing-key-of-the-service";
    settings.timeout = 20s;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Replaces the whole list with loopback URLs in the given order. That order counts, because the
  // first endpoint is treated differently from the ones after it.
  void endpoints(std::vector<std::string> paths) {
    Json list = Json::array();
    for (auto const& p : paths) list.push_back(service.url(p));
    settings.plugin["endpoints"] = list;
  }

  // minisign, run as its own process.
  void minisign(std::vector<std::string> args) {
    args.insert(args.begin(), "minisign");
    std::string cmd;
    // Single quotes keep an argument with spaces, such as the trusted comment, in one piece for
    // the shell. An argument must not contain a single quote itself.
    for (auto const& a : args) cmd += "'" + a + "' ";
    // A missing minisign program fails here too, as the shell then returns a nonzero status. The
    // assertion leaves only this method; the caller carries on.
    ASSERT_EQ(std::system((cmd + ">/dev/null 2>&1").c_str()), 0) << cmd;
  }
  // A key pair in the update settings' form: Base64 of the public key file.
  std::string make_key(std::string const& name) {
    // -W makes a key without a password, so neither this call nor a later signing stops to ask for
    // one.
    minisign({"-G", "-W", "-p", (dir / (name + ".pub")).string(), "-s", (dir / (name + ".key")).string()});
    return base64(slurp(dir / (name + ".pub")));
  }
  // The manifest's signature of a package: Base64 of the signature file.
  std::string sign(std::string const& key, fs::path const& file, bool legacy = false) {
    // The name holds both the package and the key, so signatures of one package by two keys do not
    // overwrite each other: pkg.AppImage signed by release gives pkg.AppImage.release.sig.
    fs::path const sig = dir / (file.filename().string() + "." + key + ".sig");
    // -t sets the trusted comment, which the global signature covers. The package test searches
    // for this exact text in order to alter it.
    std::vector<std::string> args = {"-S",         "-s",          (dir / (key + ".key")).string(),
                                     "-m",         file.string(), "-x",
                                     sig.string(), "-t",          "quorix-chat update"};
    // The legacy form signs the file's bytes themselves, where the default form signs a hash of
    // them.
    if (legacy) args.push_back("-l");
    minisign(args);
    return base64(slurp(sig));
  }
};

// Covers a whole successful check: what the answer contains and which headers the first endpoint
// receives. The seed contains colons, the same character that separates the parts of the signed
// message, to show that it is used unchanged.
TEST_F(UpdaterFixture, PrimaryRequestIsSignedAndANewerManifestIsAnswered) {
  service.route("/latest.json", 200,
                R"({"version":"v2.0.0","notes":"New","pub_date":"2025-03-01","platforms":{"linux-x86_64":{"url":"u"}},)"
                R"("url":"https://example.com/q","signature":null,"unknown":true})");
  endpoints({"/latest.json"});
  // The result has two layers: the outer one holds an error text on failure, and the inner one is
  // empty when there is no update.
  auto info = check_for_app_updates(settings, "seed:with:colons", "1.9.9");
  ASSERT_TRUE(info) << info.error();
  ASSERT_TRUE(info->has_value());
  // The unknown member is dropped, the platforms are passed on as they came, and the version keeps
  // its leading "v".
  EXPECT_EQ(to_json(**info).dump(),
            R"({"version":"v2.0.0","notes":"New","pub_date":"2025-03-01","platforms":{"linux-x86_64":{"url":"u"}},)"
            R"("url":"https://example.com/q","signature":null})");

  auto const seen = service.seen();
  ASSERT_EQ(seen.size(), 1u);
  Seen const& s = seen[0];
  EXPECT_EQ(header(s, "X-Client-Session"), "seed:with:colons");
  EXPECT_EQ(header(s, "X-Client-Version"), "1.9.9");
  EXPECT_EQ(header(s, "Accept"), "application/json");
  EXPECT_EQ(header(s, "User-Agent"), "Velmo/1.9.9 (linux; x86_64)");
  std::string const seconds = header(s, "X-Request-Time");
  std::string const nonce = header(s, "X-Request-Id");
  ASSERT_FALSE(seconds.empty());
  // The time must be plain decimal digits without a leading zero, because this same text is part
  // of the signed message.
  EXPECT_NE(seconds.front(), '0');
  EXPECT_EQ(seconds.find_first_not_of("0123456789"), std::string::npos);
  ASSERT_EQ(nonce.size(), 64u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The token is recomputed from the time and nonce that arrived, so the test fails if the client
  // signs other values than it sends. The message is the seed, the seconds and the nonce, joined
  // by colons.
  EXPECT_EQ(header(s, "X-Request-Token"),
            expected_token("test-signing-key-of-the-service", "seed:with:colons:" + seconds + ":" + nonce));

  // A second check draws a fresh nonce.
  ASSERT_TRUE(check_for_app_updates(settings, "seed:with:colons", "1.9.9"));
  EXPECT_NE(header(service.seen().at(1), "X-Request-Id"), nonce);
}

// The first endpoint gets the signed request, while the later ones get no header starting with X-.
// An unreadable manifest and a refused status both move the check on to the next endpoint.
TEST_F(UpdaterFixture, FallbacksArePlainAndTriedInOrder) {
  service.route("/garbage.json", 200, "<html>not a manifest</html>");
  service.route("/busy.json", 503, "busy");
  service.route("/good.json", 200, R"({"version":"1.2.3"})");
  // The last path has no route on purpose: a request for it would still be recorded and raise the
  // count from 3 to 4.
  endpoints({"/garbage.json", "/busy.json", "/good.json", "/never.json"});
  auto same = check_for_app_updates(settings, "seed", "1.2.3");
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(same->has_value()) << "the same version is no update";

  auto const seen = service.seen();
  ASSERT_EQ(seen.size(), 3u) << "the loop stops at the first usable answer";
  EXPECT_EQ(seen[0].path, "/garbage.json");
  EXPECT_EQ(seen[1].path, "/busy.json");
  EXPECT_EQ(seen[2].path, "/good.json");
  EXPECT_FALSE(header(seen[0], "X-Request-Token").empty());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    // Checks every header by its prefix, so any further X- header sent to a fallback would fail
    // here as well.
    for (auto const& [name, value] : seen[i].headers) EXPECT_FALSE(name.starts_with("X-")) << name;
    EXPECT_EQ(header(seen[i], "User-Agent"), "Velmo/1.2.3 (linux; x86_64)");
  }
}

// When no endpoint gives a usable answer, the error is the one from the endpoint tried last; those
// of earlier endpoints are not reported.
TEST_F(UpdaterFixture, FailuresAnswerTheLastEndpointsText) {
  service.route("/garbage.json", 200, "<html>");
  service.route("/busy.json", 503, "busy");
  struct Case {
    std::string_view name;
    std::vector<std::string> paths;
    std::string prefix;
  };
  // In the second case both endpoints fail, and only the 503 of the last one is expected. The 404
  // text ends after its colon because the service sends no body for an unknown path.
  std::vector<Case> const cases = {
      {"unreadable manifest", {"/garbage.json"}, "Failed to parse update response: "},
      {"refused reply last",
       {"/garbage.json", "/busy.json"},
       "Invalid response from server: Status 503 Service Unavailable: busy"},
      {"not found", {"/missing.json"}, "Invalid response from server: Status 404 Not Found: "},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    endpoints(c.paths);
    auto failed = check_for_app_updates(settings, "seed", "1.0.0");
    ASSERT_FALSE(failed);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It leaves the parser's own wording after the prefix open.
    EXPECT_EQ(failed.error().rfind(c.prefix, 0), 0u) << failed.error();
  }

  // Nothing listens on a closed port.
  int const closed = [] {
    int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero here, which makes bind() choose a free one; getsockname() then reads it
    // back before the socket is closed.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);  // bound, never listening, now closed: connections are refused
    return static_cast<int>(ntohs(addr.sin_port));
  }();
  settings.plugin["endpoints"] = Json::array({fmt::format("http://127.0.0.1:{}/latest.json", closed)});
  auto offline = check_for_app_updates(settings, "seed", "1.0.0");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().rfind("HTTP request failed: ", 0), 0u) << offline.error();

  // The list is not empty, but numbers are no endpoints, so this gives the same error as a missing
  // list.
  settings.plugin["endpoints"] = Json::array({1, 2});
  auto none = check_for_app_updates(settings, "seed", "1.0.0");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "No updater endpoints configured in context.cpp");
}

// The route offers a much newer version, so the empty answer can only come from the
// package-managed rule. It is a success without an update, not an error, and no request leaves the
// program.
TEST_F(UpdaterFixture, PackageManagedInstallsAskNobody) {
  service.route("/latest.json", 200, R"({"version":"9.0.0"})");
  endpoints({"/latest.json"});
  env.set("QUORIX_CHAT_PACKAGE_MANAGED", "yes");
  auto info = check_for_app_updates(settings, "seed", "1.0.0");
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->has_value());
  EXPECT_TRUE(service.seen().empty());
}

TEST_F(UpdaterFixture, OnlyPackagesWhoseMinisignSignatureHoldsAreAccepted) {
  std::string const pub = make_key("release");
  make_key("intruder");
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before it is signed. It holds 100,007 bytes: 100,000 letters and the 7 of "payload".
  std::ofstream(dir / "pkg.AppImage", std::ios::binary) << std::string(100'000, 'q') << "payload";
  std::ofstream(dir / "legacy.AppImage", std::ios::binary) << "small legacy payload";
  std::ofstream(dir / "evil.AppImage", std::ios::binary) << "tampered payload";
  std::string const good_sig = sign("release", dir / "pkg.AppImage");
  std::string const legacy_sig = sign("release", dir / "legacy.AppImage", /*legacy=*/true);
  std::string const intruder_sig = sign("intruder", dir / "pkg.AppImage");
  service.route("/pkg.AppImage", 200, slurp(dir / "pkg.AppImage"));
  service.route("/legacy.AppImage", 200, slurp(dir / "legacy.AppImage"));
  // This file never gets a signature of its own; a case below pairs it with the one made for
  // pkg.AppImage.
  service.route("/evil.AppImage", 200, slurp(dir / "evil.AppImage"));

  // A trusted comment edited after signing breaks the global signature.
  std::string sig_file = slurp(dir / "pkg.AppImage.release.sig");
  std::string edited = sig_file;
  // Both texts are 18 characters long, so only the comment changes. The signature over the package
  // itself still holds, and the refusal must come from the check of the global signature.
  edited.replace(edited.find("quorix-chat update"), 18, "quorix-chat UPDATE");

  HmacClient::Options options;
  auto client = HmacClient::create(options);
  ASSERT_TRUE(client);
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> signature;
    bool accepted;
    std::string error;
  };
  // The signature may be Base64 or the raw text of the signature file. A missing one and an empty
  // one are refused with the same message, while text that is no signature gets its own.
  std::vector<Case> const cases = {
      {"valid, prehashed", "/pkg.AppImage", good_sig, true, ""},
      {"valid, legacy", "/legacy.AppImage", legacy_sig, true, ""},
      {"valid as raw file text", "/pkg.AppImage", sig_file, true, ""},
      {"other key", "/pkg.AppImage", intruder_sig, false,
       "the update package was refused: the signature was made with another key"},
      {"tampered package", "/evil.AppImage", good_sig, false,
       "the update package was refused: the signature does not match the data"},
      {"edited trusted comment", "/pkg.AppImage", base64(edited), false,
       "the update package was refused: the signature's trusted comment was changed"},
      {"unsigned", "/pkg.AppImage", std::nullopt, false, "the update package is not signed"},
      {"empty signature", "/pkg.AppImage", std::string(), false, "the update package is not signed"},
      {"garbage signature", "/pkg.AppImage", std::string("bm90IGEgc2lnbmF0dXJl"), false,
       "the update package's signature is not a minisign signature"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateInfo info;
    info.version = "2.0.0";
    info.url = service.url(c.path);
    info.signature = c.signature;
    auto bytes = download_verified_package(**client, info, pub, "1.0.0");
    EXPECT_EQ(bool(bytes), c.accepted);
    // Each route has the name of its file, so "/pkg.AppImage" is compared with pkg.AppImage in the
    // folder. If a case that should be accepted fails, the other branch compares its error with
    // the empty text and so prints the cause.
    if (bytes)
      EXPECT_EQ(*bytes, slurp(dir / fs::path(c.path).filename()));
    else
      EXPECT_EQ(bytes.error(), c.error);
  }
}

// Adds a running application to the fixture, so that commands pass through the dispatcher. The
// tests register their settings themselves, after filling them in.
struct UpdaterHost : UpdaterFixture {
  harness::TempHost temp;
  void SetUp() override {
    UpdaterFixture::SetUp();
    // start() returns an error text, and an empty one means success.
    ASSERT_EQ(temp.start("qc-updater-host"), "");
  }
  // The host stops first, because its settings point to this fixture's environment and name files
  // in the folder that the base class then deletes.
  void TearDown() override {
    temp.stop();
    UpdaterFixture::TearDown();
  }
  shell::Answer call(std::string const& command, Json const& args = Json::object()) { return temp.call(command, args); }
};

TEST_F(UpdaterHost, CommandsThroughTheDispatcher) {
  service.route("/latest.json", 200, R"({"version":"3.1.0","platforms":[1,2]})");
  endpoints({"/latest.json"});
  // The application gets a copy of the settings, so the endpoints must be set before this line.
  // The copy still points to env, which is why the env.set() further down takes effect.
  ASSERT_TRUE(
      temp.host->app().state().manage<UpdaterSettings>("UpdaterSettings", std::make_shared<UpdaterSettings>(settings)));

  shell::Answer const newer = call("check_for_app_updates", {{"nonceSeed", "n-1"}, {"currentVersion", "3.0.9"}});
  ASSERT_FALSE(newer.is_error()) << newer.error_message();
  EXPECT_EQ(newer.json().dump(),
            R"({"version":"3.1.0","notes":null,"pub_date":null,"platforms":[1,2],"url":null,"signature":null})");
  // The offered version equals the current one, so the command succeeds and answers null.
  shell::Answer const current = call("check_for_app_updates", {{"nonceSeed", "n-1"}, {"currentVersion", "3.1.0"}});
  EXPECT_EQ(current.json(), nullptr);
  // Without currentVersion the call is refused before any request is made, so the service has
  // still seen just the two checks above.
  EXPECT_TRUE(call("check_for_app_updates", {{"nonceSeed", "n-1"}}).is_error());
  EXPECT_EQ(service.seen().size(), 2u) << "a refused argument sends nothing";

  // Pieces compare as numbers, so 10 is above 9, and the next line shows that a missing piece
  // counts as zero.
  EXPECT_EQ(call("is_update_available", {{"currentVersion", "1.9.0"}, {"latestVersion", "1.10.0"}}).json(), true);
  EXPECT_EQ(call("is_update_available", {{"currentVersion", "1.2"}, {"latestVersion", "1.2.0"}}).json(), false);
  EXPECT_EQ(call("is_package_managed_install").json(), false);
  env.set("QUORIX_CHAT_PACKAGE_MANAGED", "on");
  EXPECT_EQ(call("is_package_managed_install").json(), true);
}

// The update-installer plugin that setup registers: a newer version's package reaches the AppImage
// only through download_verified_package, and only with a signature that holds.
TEST_F(UpdaterHost, TheInstallerPluginInstallsOnlyAVerifiedPackageOverTheAppImage) {
  std::string const pub = make_key("release");
  std::ofstream(dir / "pkg.AppImage", std::ios::binary) << "new program " << std::string(50'000, 'n');
  std::ofstream(dir / "evil.AppImage", std::ios::binary) << "tampered program";
  // Only this package is signed. The manifest helper below attaches the same signature to whatever
  // path it is given, which makes the later offer of evil.AppImage a mismatch.
  std::string const sig = sign("release", dir / "pkg.AppImage");
  service.route("/pkg.AppImage", 200, slurp(dir / "pkg.AppImage"));
  service.route("/evil.AppImage", 200, slurp(dir / "evil.AppImage"));
  // Each call replaces the one manifest route, so the next check sees the new version and package.
  auto manifest = [&](std::string const& version, std::string const& path) {
    service.route(
        "/latest.json", 200,
        Json{{"version", version}, {"notes", "Notes"}, {"url", service.url(path)}, {"signature", sig}}.dump());
  };
  endpoints({"/latest.json"});
  settings.public_key = pub;
  fs::path const image = dir / "Quorix_Chat.AppImage";
  std::ofstream(image, std::ios::binary) << "old program";
  // Mode 0750 differs from what a newly created file usually gets, so an install that did not
  // carry the mode over would be noticed.
  fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  // APPIMAGE names the file that the installer replaces.
  env.set("APPIMAGE", image.string());
  ASSERT_TRUE(
      temp.host->app().state().manage<UpdaterSettings>("UpdaterSettings", std::make_shared<UpdaterSettings>(settings)));
  ASSERT_TRUE(temp.host->app().plugins().has("updater")) << "setup registered the installer";

  manifest("99.0.0", "/pkg.AppImage");
  shell::Answer const checked = call("plugin:updater|check", {{"nonceSeed", "n-1"}});
  ASSERT_FALSE(checked.is_error()) << checked.error_message();
  EXPECT_EQ(checked.json()["currentVersion"], QC_APP_VERSION);
  EXPECT_EQ(checked.json()["version"], "99.0.0");
  EXPECT_EQ(checked.json()["body"], "Notes");
  // The resource id ties the later download and install calls to the update found by this check.
  std::uint64_t const rid = checked.json()["rid"].get<std::uint64_t>();

  // Installing before the download is refused, which shows that the install step does not fetch
  // the package itself.
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}).error_message(), "the update 99.0.0 is not downloaded");
  shell::Answer const downloaded = call("plugin:updater|download", {{"rid", rid}});
  ASSERT_FALSE(downloaded.is_error()) << downloaded.error_message();
  EXPECT_EQ(slurp(image), "old program") << "a download installs nothing";
  shell::Answer const installed = call("plugin:updater|install", {{"rid", rid}});
  ASSERT_FALSE(installed.is_error()) << installed.error_message();
  EXPECT_EQ(slurp(image), slurp(dir / "pkg.AppImage"));
  EXPECT_EQ(fs::status(image).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec)
      << "the program keeps its mode";

  // The same signature over other bytes: refused, and the installed program stays.
  manifest("99.0.1", "/evil.AppImage");
  shell::Answer const evil = call("plugin:updater|check", {{"nonceSeed", "n-1"}});
  ASSERT_FALSE(evil.is_error()) << evil.error_message();
  std::uint64_t const evil_rid = evil.json()["rid"].get<std::uint64_t>();
  // A new check gives a new id and does not reuse the first, which the calls further down still
  // use.
  EXPECT_NE(evil_rid, rid);
  EXPECT_EQ(call("plugin:updater|download_and_install", {{"rid", evil_rid}}).error_message(),
            "the update package was refused: the signature does not match the data");
  EXPECT_EQ(slurp(image), slurp(dir / "pkg.AppImage"));

  EXPECT_EQ(call("plugin:updater|download", {{"rid", 777}}).error_message(), "no update with the resource id 777");
  // The environment is read again on each call, so removing the variable takes effect without a
  // new check or a restart.
  env.unset("APPIMAGE");
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}).error_message(),
            "updates are installed over an AppImage, and this program is not one");
  // APPIMAGE is put back first, so the refusal that follows comes from the package manager rule
  // and not from the missing AppImage.
  env.set("APPIMAGE", image.string());
  env.set("QUORIX_CHAT_PACKAGE_MANAGED", "1");
  EXPECT_EQ(call("plugin:updater|check", {{"nonceSeed", "n-1"}}).json(), nullptr)
      << "a package manager updates this installation";
  EXPECT_EQ(call("plugin:updater|install", {{"rid", rid}}).error_message(),
            "this installation is updated by its package manager");
}

}  // namespace
}  // namespace qc::updater
