// The pure parts of the core link: error answers, method and time-out rules, the lock record and
// process identity, the command line and start log, the restart guard and snapshot checks.

#include "core/quorix_core/client.h"
#include "core/quorix_core/instance_lock.h"
#include "core/quorix_core/launch.h"
#include "core/quorix_core/link.h"
#include "core/quorix_core/supervisor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>

namespace qc::quorix_core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each object a fresh, empty folder and removes it with its contents at the end of the
// scope, so that cases run in a loop do not see each other's files.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X's in place, so it needs a writable buffer, and `m_path` can be
    // taken from it only afterwards. A failure aborts the run, since gtest's ASSERT macros cannot
    // be used in a constructor.
    std::string pattern = (fs::temp_directory_path() / "qc-core-link-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    m_path = pattern;
  }
  ~TempFolder() { fs::remove_all(m_path); }
  fs::path const& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Creates missing parent folders, which the nested lock and log paths need. The stream is a
// temporary that closes at the end of its statement, so the bytes are in the file before the code
// under test opens it; binary mode keeps "\r\n" as given.
void write(fs::path const& p, std::string const& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Runs with the zone TZ names, then restores the previous one.
class ScopedZone {
 public:
  // TZ belongs to the whole process, so no other thread may depend on local time while this object
  // lives. The old text is copied before setenv, which may invalidate the pointer getenv gave;
  // tzset then makes the C library take up the new zone.
  explicit ScopedZone(char const* zone) {
    if (char const* old = std::getenv("TZ")) m_old = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (m_old)
      ::setenv("TZ", m_old->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  // None means that TZ was not set, and the destructor then unsets it. An empty value is a setting
  // of its own and is put back as empty.
  std::optional<std::string> m_old;
};

TEST(CoreErrorTest, JsonFormHasDetailsOnlyWhenPresentAndNeverTimedOut) {
  CoreError e = core_error("MANAGED_OPERATION_CONFLICT", "Busy.");
  // Set so that the exact text below would differ if to_json wrote the flag.
  e.timed_out = true;
  EXPECT_EQ(to_json(e).dump(), R"({"code":"MANAGED_OPERATION_CONFLICT","message":"Busy."})");
  EXPECT_EQ(to_json(unreachable_error("m", "d")).dump(), R"({"code":"CORE_UNREACHABLE","message":"m","details":"d"})");
  // A present text is quoted, with its quotes and backslashes escaped, so it cannot be mistaken
  // for the bare None of an absent one. The snapshot errors use this form for the instance they
  // got.
  EXPECT_EQ(debug_optional_text(std::string("a\"b\\c")), R"(Some("a\"b\\c"))");
  EXPECT_EQ(debug_optional_text(std::nullopt), "None");
}

// A body counts as the core's own record when its "error" has both a code and a message; null
// details then equal none, and extra members are ignored. Otherwise the code comes from the status
// and the body becomes the details, so an empty body gives empty details, not absent ones.
TEST(CoreAnswerTest, ErrorAnswersBecomeTheCoresRecordOrAnHttpCode) {
  struct Case {
    std::string_view name;
    int status;
    std::string body;
    CoreError expected;
  };
  std::string page = "<html>";
  for (int i = 0; i < 600; ++i) page += "é";  // two bytes each: the cut counts characters
  // The details are cut at 500 characters: the 6 of "<html>" and 494 two-byte letters, which makes
  // 994 bytes. A cut at 500 bytes would keep only 247 of the letters.
  std::string const cut = page.substr(0, 6 + 494 * 2);
  std::vector<Case> const cases = {
      {"HTML 404", 404, page, core_error("HTTP_404", "The core answered 404 Not Found.", cut)},
      {"envelope without details", 409, R"({"error":{"code":"MANAGED_OPERATION_CONFLICT","message":"Busy."}})",
       core_error("MANAGED_OPERATION_CONFLICT", "Busy.")},
      {"envelope with null details", 400, R"({"error":{"code":"X","message":"m","details":null},"extra":1})",
       core_error("X", "m")},
      {"envelope with details", 500, R"({"error":{"code":"X","message":"m","details":"d"}})",
       core_error("X", "m", std::string("d"))},
      {"no message is no envelope", 409, R"({"error":{"code":"X"}})",
       core_error("HTTP_409", "The core answered 409 Conflict.", std::string(R"({"error":{"code":"X"}})"))},
      {"503", 503, "", core_error("HTTP_503", "The core answered 503 Service Unavailable.", std::string())},
      {"no standard phrase", 599, "x",
       core_error("HTTP_599", "The core answered 599 <unknown status code>.", std::string("x"))},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_error_answer(c.status, c.body), c.expected);
  }
}

// An empty or blank body is a success holding null, so callers need no special case for answers
// without content. Other text that is not JSON is reported as an unreachable core, but without the
// time-out flag.
TEST(CoreAnswerTest, SuccessBodiesAreJsonNullOrNotJson) {
  EXPECT_EQ(*decode_success_answer(""), Json(nullptr));
  EXPECT_EQ(*decode_success_answer(" \r\n\t"), Json(nullptr));
  EXPECT_EQ(*decode_success_answer(R"({"a":1})"), Json({{"a", 1}}));
  auto words = decode_success_answer("plain words");
  ASSERT_FALSE(words);
  EXPECT_EQ(words.error().code, "CORE_UNREACHABLE");
  EXPECT_EQ(words.error().message, "The core's response was not JSON");
  EXPECT_FALSE(words.error().timed_out);
  // A declared Latin-1 body is decoded as such, anything unreadable is replaced.
  EXPECT_EQ(decode_body_text("caf\xe9", std::string_view("text/plain; charset=ISO-8859-1")), "café");
  // The byte 0xE9 alone is not valid UTF-8, so without a declared charset it becomes U+FFFD,
  // written here as its three bytes.
  EXPECT_EQ(decode_body_text("caf\xe9", std::nullopt), "caf\xEF\xBF\xBD");
}

// `token` is the method in the form it is sent, and `unbounded` means that no time-out applies. A
// listed route goes without one just for POST and an exact path: a GET, a capital in "/Models" or
// a query after the path brings back the 600 seconds.
TEST(ControlRequestTest, MethodTextAndRouteChooseTheTimeOut) {
  struct Case {
    std::string_view method;
    std::string_view path;
    std::optional<std::string> token;
    bool unbounded;
  };
  std::vector<Case> const cases = {
      {"post", "/models/m/load", "POST", true},
      {"POST", "/models/m/embed", "POST", true},
      {"GET", "/models/m/load", "GET", false},
      {"POST", "/models/m/unload", "POST", false},
      {"POST", "/diffusion/model/load?x=1", "POST", false},
      {"POST", "/diffusion/model/load", "POST", true},
      {"POST", "/audio/model/load", "POST", true},
      {"POST", "/backends/b/install", "POST", true},
      {"POST", "/engine-builds/b/install", "POST", true},
      {"POST", "/engines/e/update", "POST", true},
      {"POST", "/Models/m/load", "POST", false},
      {"po\u017Ft", "/models/m/load", "POST", true},  // long s upper-cases to S
      {"PURGE", "/x", "PURGE", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.path));
    auto const token = parse_method_token(c.method);
    EXPECT_EQ(token, c.token);
    if (!token) continue;
    auto const timeout = control_call_timeout(*token, c.path);
    if (c.unbounded)
      EXPECT_FALSE(timeout);
    else
      EXPECT_EQ(timeout, std::chrono::duration_cast<Duration>(600s));
  }
  // A space and a slash are not allowed in an HTTP method, and an empty text is none at all. An
  // unknown but well-formed one, such as PURGE above, passes.
  EXPECT_FALSE(parse_method_token("GE T"));
  EXPECT_FALSE(parse_method_token(""));
  EXPECT_FALSE(parse_method_token("GET/"));
}

TEST(ControlRequestTest, BadMethodComesBeforeBadPath) {
  http::Engine engine;
  auto http = make_control_http_client(engine);
  ASSERT_TRUE(http);
  ControlClient const client{"http://127.0.0.1:1", "t", 15s, std::move(*http)};
  // The path is wrong alone here, which shows its own error. The next call has both a bad method
  // and the same bad path, and the method's error wins.
  auto bad_path = core_control_request(client, "GET", "snapshot", std::nullopt);
  ASSERT_FALSE(bad_path);
  EXPECT_EQ(bad_path.error(), core_error("INVALID_ARGUMENT", "A control path must start with '/': snapshot"));
  auto bad_method = core_control_request(client, "GE T", "snapshot", std::nullopt);
  ASSERT_FALSE(bad_method);
  EXPECT_EQ(bad_method.error(), core_error("INVALID_ARGUMENT", "Not an HTTP method: GE T"));
  // Nothing listens there: no answer, not a time-out.
  auto unreachable = core_control_request(client, "GET", "/health", std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, "CORE_UNREACHABLE");
  EXPECT_EQ(unreachable.error().message, "The Quorix Chat core did not answer.");
  // Only the beginning is compared, because the text after the address comes from the failed
  // connection and may differ between systems. It also shows that the control path is put behind
  // "/quorix/v1".
  EXPECT_EQ(unreachable.error().details->rfind("http://127.0.0.1:1/quorix/v1/health: ", 0), 0u);
  EXPECT_FALSE(unreachable.error().timed_out);
}

// `extra` goes in behind the last member, so it must be empty or begin with a comma. The pid 4242
// is the one that the fake process table below knows.
std::string lock_json(std::string extra = {}) {
  return R"({"instance_id":"i1","pid":4242,"protocol":2,"version":"0.21.2","control_host":"127.0.0.1",)"
         R"("control_port":5000,"state":"ready")" +
         extra + "}";
}

// A file that is not UTF-8 counts as absent, and one that is text but breaks the format as
// malformed. A well-formed record is live unless its process is not running or its start is shown
// to differ; a start id that cannot be judged leaves it live.
TEST(InstanceLockTest, ReadsTheRecordStrictly) {
  struct Case {
    std::string_view name;
    std::optional<std::string> bytes;  // none: no file
    std::string_view outcome;
  };
  // Unknown members are ignored, but a repeated pid is refused even though both values agree. An
  // "epoch:" text with a leading zero does not match, although its number equals the start second.
  std::vector<Case> const cases = {
      {"missing", std::nullopt, "absent"},
      {"not UTF-8", std::string("{\"instance_id\":\"\xff\"}"), "absent"},
      {"empty", std::string(), "malformed"},
      {"white space", std::string(" \n"), "malformed"},
      {"byte-order mark", "\xEF\xBB\xBF" + lock_json(), "malformed"},
      {"text after the object", lock_json() + " x", "malformed"},
      {"extra member", lock_json(R"(,"foo":1)"), "live"},
      {"no state", R"({"instance_id":"i1","pid":4242,"protocol":2,"version":"v","control_host":"h","control_port":1})",
       "malformed"},
      {"negative pid",
       R"({"instance_id":"i1","pid":-1,"protocol":2,"version":"v","control_host":"h","control_port":1,"state":"ready"})",
       "malformed"},
      {"port 70000",
       R"({"instance_id":"i1","pid":4242,"protocol":2,"version":"v","control_host":"h","control_port":70000,"state":"ready"})",
       "malformed"},
      {"fractional protocol",
       R"({"instance_id":"i1","pid":4242,"protocol":2.5,"version":"v","control_host":"h","control_port":1,"state":"ready"})",
       "malformed"},
      {"two pids", lock_json(R"(,"pid":4242)"), "malformed"},
      {"null optionals", lock_json(R"(,"owner_scope":null,"process_start_id":null,"owner_started_at":null)"), "live"},
      {"pid not running",
       R"({"instance_id":"i1","pid":7,"protocol":2,"version":"v","control_host":"h","control_port":1,"state":"ready"})",
       "stale"},
      {"epoch exact", lock_json(R"(,"owner_started_at":"epoch:1700000000")"), "live"},
      {"epoch next second wins over a matching start id",
       lock_json(R"(,"owner_started_at":"epoch:1700000001","process_start_id":"linux:0")"), "stale"},
      {"epoch with a leading zero", lock_json(R"(,"owner_started_at":"epoch:01700000000")"), "stale"},
      {"linux match", lock_json(R"(,"process_start_id":"linux:10099")"), "live"},
      {"linux mismatch", lock_json(R"(,"process_start_id":"linux:9999")"), "stale"},
      {"unknown prefix", lock_json(R"(,"process_start_id":"freebsd:123")"), "live"},
      {"bad numbers", lock_json(R"(,"process_start_id":"linux:-5")"), "live"},
  };
  FakeProcessTable table;
  table.boot = 1'699'999'900;
  // With 100 ticks a second, tick 10099 lies 100 whole seconds after boot and matches this start,
  // while 9999 lies 99 seconds after it and gives a stale record.
  table.start_times[4242] = 1'700'000'000;  // boot + 100 s: "linux:" ticks 10000..10099
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    // Without bytes neither the file nor its folder is created, which makes the "missing" case.
    if (c.bytes) write(instance_lock_path(tmp.path()), *c.bytes);
    auto const outcome = inspect_instance_lock(tmp.path(), table);
    std::string_view const got = std::holds_alternative<LockAbsent>(outcome)      ? "absent"
                                 : std::holds_alternative<LockMalformed>(outcome) ? "malformed"
                                 : std::holds_alternative<LockStale>(outcome)     ? "stale"
                                                                                  : "live";
    EXPECT_EQ(got, c.outcome);
  }
  EXPECT_EQ(instance_lock_path("/d"), fs::path("/d/quorix-core/instance.lock"));
}

// Every part begins with a fresh ready record and changes one field, so each refusal has a single
// cause. The state is compared with regard to case, so "Ready" does not count.
TEST(InstanceLockTest, ReadinessNeedsStateHostAndPort) {
  LockRecord r = *parse_lock_record(lock_json());
  EXPECT_TRUE(is_lock_ready(r));
  r.control_port = 0;
  EXPECT_FALSE(is_lock_ready(r));
  r = *parse_lock_record(lock_json());
  r.control_host.clear();
  EXPECT_FALSE(is_lock_ready(r));
  r = *parse_lock_record(lock_json());
  r.state = "Ready";
  EXPECT_FALSE(is_lock_ready(r));
}

// A start id is judged in whole seconds against the start that the process table gives. Text that
// cannot be read gives Unknown rather than Mismatch, which matters because the lock check takes
// only a mismatch as proof that the process is another one.
TEST(ProcessIdentityTest, StartIdFormsAgainstTheStartSecond) {
  // UTC+01:00 without daylight saving (POSIX signs are inverted).
  ScopedZone zone("Etc/GMT-1");
  std::uint64_t const start = 1'741'594'542;  // 2025-03-10 08:15:42 UTC
  // Boot lies 1000 seconds before the start, so ticks 100000 to 100099 fall within the start
  // second and 100100 in the next.
  std::uint64_t const boot = start - 1000;
  struct Case {
    std::string id;
    std::uint64_t start;
    IdentityVerdict verdict;
  };
  // 09:15:42.1234567 local on 2025-03-10, in 100-ns ticks since 0001-01-01.
  std::string const win32 =
      "win32:" + std::to_string(621355968000000000LL + (static_cast<long long>(start) + 3600) * 10000000LL + 1234567);
  // The "darwin:" texts hold local time, one hour ahead of UTC here. Runs of spaces are accepted,
  // but a weekday that does not fit the date makes the text unreadable, hence Unknown. The
  // fraction of a second in `win32` is dropped, so it matches the full second and not the one
  // before.
  std::vector<Case> const cases = {
      {"linux:100000", start, IdentityVerdict::Match},
      {"linux:100099", start, IdentityVerdict::Match},
      {"linux:100100", start, IdentityVerdict::Mismatch},
      {"linux:+100000", start, IdentityVerdict::Match},
      {"linux:18446744073709551615", start, IdentityVerdict::Mismatch},
      {"linux:abc", start, IdentityVerdict::Unknown},
      {"darwin:Mon Mar 10 09:15:42 2025", start, IdentityVerdict::Match},
      {"darwin:Mon  Mar 10   09:15:42 2025", start, IdentityVerdict::Match},
      {"darwin:Mon Mar 10 09:15:42 2025", start + 1, IdentityVerdict::Mismatch},
      {"darwin:Tue Mar 10 09:15:42 2025", start, IdentityVerdict::Unknown},
      {win32, start, IdentityVerdict::Match},
      {win32, start - 1, IdentityVerdict::Mismatch},
      {"win32:", start, IdentityVerdict::Unknown},
      {"win32:abc", start, IdentityVerdict::Unknown},
      {"freebsd:123", start, IdentityVerdict::Unknown},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(match_process_start_id(c.id, boot, c.start), c.verdict);
  }
  // A sum beyond 64 bits cannot be judged.
  EXPECT_EQ(match_process_start_id("linux:18446744073709551615", UINT64_MAX - 10, 0), IdentityVerdict::Unknown);
}

// Berlin repeats the hour from 02:00 on 26 October 2025 and skips it on 30 March. A local time in
// either has two meanings or none, so the conversion gives no result instead of choosing one.
TEST(ProcessIdentityTest, RepeatedAndSkippedLocalHoursHaveNoResult) {
  ScopedZone zone("Europe/Berlin");
  EXPECT_FALSE(local_to_unix_seconds({2025, 10, 26, 2, 30, 0}));  // repeated
  EXPECT_FALSE(local_to_unix_seconds({2025, 3, 30, 2, 30, 0}));   // skipped
  // Noon in July is summer time, two hours ahead of UTC, so the result is 10:00 UTC.
  EXPECT_EQ(local_to_unix_seconds({2025, 7, 1, 12, 0, 0}), 1751364000);
  // A "win32:" time in the repeated hour is not judged, so the process counts as alive.
  long long const local_seconds = 1761445800LL;  // 2025-10-26 02:30:00 as if UTC
  std::string const id = "win32:" + std::to_string(621355968000000000LL + local_seconds * 10000000LL);
  // The start given is 00:30 UTC, which is the first 02:30 of that night in Berlin. Even this
  // possible reading is not accepted as a match, because the second 02:30 fits the text equally
  // well.
  EXPECT_EQ(match_process_start_id(id, 0, 1761438600), IdentityVerdict::Unknown);
}

// Backslashes and single quotes are ordinary characters, so a Windows path comes through
// unchanged. Only double quotes group words, and an empty pair yields an empty argument instead of
// vanishing.
TEST(CoreCommandTest, OverrideTextIsSplitWithoutEscapes) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  std::vector<Case> const cases = {
      {R"(node "C:\dev\core main.js" --inspect)", {"node", R"(C:\dev\core main.js)", "--inspect"}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(a "open quote)", {"a", "open quote"}},
      {R"(it's a\b)", {"it's", R"(a\b)"}},
      {"  spaced\tout  ", {"spaced", "out"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_command_text(c.text), c.tokens);
  }
}

TEST(CoreCommandTest, CommandLineAndItsDisplay) {
  TempFolder tmp;
  fs::path const host = tmp.path() / "host" / "quorix-chat";
  // The override has a blank at each end, which adds no empty tokens. Its first token is the
  // program and the rest become arguments. The folder is still empty here, so this also shows that
  // an override works without an installed core.
  auto with_override = resolve_core_command(tmp.path(), std::string(R"( node "core main.js" --inspect )"), host);
  ASSERT_TRUE(with_override);
  EXPECT_EQ(with_override->program, "node");
  EXPECT_EQ(with_override->args, (std::vector<std::string>{"core main.js", "--inspect"}));
  // The resources folder comes from the installation even when the program is overridden, so an
  // overridden core is given the same "--resources-dir".
  EXPECT_EQ(with_override->resources_dir, (tmp.path() / "resources" / "bin").string());
  EXPECT_FALSE(with_override->cloudflared_bin);
  // The override's own arguments come before "daemon", since "core main.js" is the script that
  // node has to run. The program itself is not part of the list, and without cloudflared its
  // option is left out.
  EXPECT_EQ(core_command_line(*with_override, "/data", TelemetrySwitch::Off),
            (std::vector<std::string>{"core main.js", "--inspect", "daemon", "--data-folder", "/data", "--control-port",
                                      "0", "--resources-dir", with_override->resources_dir, "--telemetry", "off"}));

  // cloudflared beside the host executable joins the command line.
  write(host.parent_path() / "cloudflared", "");
  // An installed core must exist as a file to be chosen, so an empty one is put there. cloudflared
  // was written just above, after the first resolution had to find none.
  write(tmp.path() / "resources" / "bin" / "quorix-chat-app-core", "");
  // White space alone counts as no override, so the installed core is used.
  auto installed = resolve_core_command(tmp.path(), std::string(" \t "), host);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->program, (tmp.path() / "resources/bin/quorix-chat-app-core").string());
  // The display joins the parts with single spaces and adds no quotes; an argument that holds a
  // blank cannot be told from two in it.
  EXPECT_EQ(core_command_display(*installed, "/data", TelemetrySwitch::On),
            installed->program + " daemon --data-folder /data --control-port 0 --resources-dir " +
                installed->resources_dir + " --cloudflared-bin " + (host.parent_path() / "cloudflared").string() +
                " --telemetry on");
  // On this platform a backslash is an ordinary character in a path, so "C:\App" stays one
  // component and the rest is joined with "/".
  EXPECT_EQ(windows_core_executable("C:\\App").string(), "C:\\App/resources/bin/quorix-chat-app-core.exe");
}

// With no override and no file at the installed path there is nothing to start. The details must
// begin with the path that was expected and name the variable that can replace it; the wording
// between them is left free.
TEST(CoreCommandTest, MissingCoreIsNotInstalled) {
  TempFolder tmp;
  auto missing = resolve_core_command(tmp.path(), std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "CORE_NOT_INSTALLED");
  EXPECT_EQ(missing.error().message, "This build has no Quorix Chat core to start.");
  std::string const expected = "expected " + (tmp.path() / "resources/bin/quorix-chat-app-core").string();
  EXPECT_EQ(missing.error().details->substr(0, expected.size()), expected);
  EXPECT_NE(missing.error().details->find("QUORIX_CORE_CMD"), std::string::npos);
}

TEST(StartLogTest, TailHoldsTheLastTenLines) {
  struct Case {
    std::string_view name;
    std::optional<std::string> log;
    std::string tail;
  };
  std::string twenty_five;
  for (int i = 1; i <= 25; ++i) twenty_five += "line " + std::to_string(i) + "\n";
  std::string expected;
  // Of 25 lines the last ten are 16 to 25. Each has its line break in front, so that the tail can
  // be put straight behind an error message.
  for (int i = 16; i <= 25; ++i) expected += "\nline " + std::to_string(i);
  // Carriage returns are removed along with the line breaks. An empty log and a missing one both
  // give an empty text, without the leading line break.
  std::vector<Case> const cases = {
      {"25 lines", twenty_five, expected},
      {"CRLF", std::string("a\r\nb\r\n"), "\na\nb"},
      {"no final line break", std::string("a\nb"), "\na\nb"},
      {"empty", std::string(), ""},
      {"missing", std::nullopt, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder tmp;
    if (c.log) write(join_core_folder(tmp.path()) / "core-start.log", *c.log);
    EXPECT_EQ(core_start_log_tail(tmp.path()), c.tail);
  }
}

// ProcessExit holds either a code or a signal, and each has its own wording. A code is written in
// decimal below 0x80000000 and in hexadecimal from there on; the last three checks stand on both
// sides of that limit.
TEST(StartLogTest, ExitStatusTexts) {
  EXPECT_EQ(exit_status_text({3, std::nullopt}), "exit code: 3");
  EXPECT_EQ(exit_status_text({std::nullopt, 9}), "signal: 9");
  EXPECT_EQ(windows_exit_status_text(0x80000000u), "exit code: 0x80000000");
  EXPECT_EQ(windows_exit_status_text(0xC0000005u), "exit code: 0xc0000005");
  EXPECT_EQ(windows_exit_status_text(0x7FFFFFFFu), "exit code: 2147483647");
}

// The number of starts still inside the 300-second window picks the delay: none gives 1 s, one
// gives 5 s, two give 15 s, and three refuse the next.
TEST(RestartGuardTest, DelaysByRecentStartsAndRefusesTheFourth) {
  using TP = RestartHistory::TimePoint;
  TP const t0{};
  // The instants are made up, so nothing has to wait. Starting 1000 seconds after the clock's zero
  // keeps instants 300 seconds back above it.
  auto const now = t0 + 1000s;
  struct Case {
    std::string_view name;
    std::vector<std::chrono::seconds> ages;     // of earlier guarded starts
    std::optional<std::chrono::seconds> delay;  // none: refused
  };
  // At exactly 300 seconds a start no longer counts, so ages 10, 200 and 300 leave two and a delay
  // of 15 s, while 299 still counts and refuses. An age of -30 s is an instant after `now`, and it
  // counts as recent.
  std::vector<Case> const cases = {
      {"none", {}, 1s},
      {"one", {10s}, 5s},
      {"two", {10s, 200s}, 15s},
      {"three", {10s, 200s, 299s}, std::nullopt},
      {"oldest at 300 s ages out", {10s, 200s, 300s}, 15s},
      {"a future instant counts as age 0", {-30s, 10s, 200s}, std::nullopt},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // The earlier starts, oldest first, as the guard recorded them.
    RestartHistory seeded;
    std::vector<TP> instants;
    for (auto age : c.ages) instants.push_back(now - age);
    // admit drops old entries by the instant it is given, so the earlier starts are fed in time
    // order, as they would have happened. None of them is refused, since at most two stand before
    // each.
    std::sort(instants.begin(), instants.end());
    for (TP t : instants) (void)seeded.admit(t);
    auto r = seeded.admit(now);
    if (c.delay) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.delay);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().details, std::string("3 restarts within 5 minutes"));
      // A refused start must not be recorded, or repeated attempts would keep extending the block.
      EXPECT_EQ(seeded.instants().size(), c.ages.size());  // nothing recorded
    }
  }
}

// The cases follow the order in which validate_snapshot looks: cursor present, instance right,
// cursor well formed. Where two things are wrong, the expected error belongs to the earlier check.
TEST(SnapshotCheckTest, CursorAndInstanceRules) {
  struct Case {
    std::string_view name;
    Json snapshot;
    std::optional<CoreError> error;
  };
  // Builds a snapshot from the two members. A discarded value leaves its member out, which differs
  // from null: that would be a member present with the wrong type.
  auto snap = [](Json cursor, Json instance) {
    Json s = Json::object();
    if (!cursor.is_discarded()) s["cursor"] = cursor;
    if (!instance.is_discarded()) s["instance_id"] = instance;
    return s;
  };
  Json const none(Json::value_t::discarded);
  auto malformed = [](std::string c) { return unreachable_error("The core snapshot cursor was malformed.", c); };
  // The number must be plain digits that fit in 64 bits. 18446744073709551616 is one above the
  // largest such value, and in "i1:1:2" the text after the first colon is "1:2", which is no
  // number. Each malformed cursor comes back whole in the details.
  std::vector<Case> const cases = {
      {"well formed", snap("i1:42", "i1"), std::nullopt},
      {"plus sign", snap("i1:+7", "i1"), std::nullopt},
      {"no cursor beats a wrong instance", snap(none, "other"),
       unreachable_error("The core snapshot had no cursor.", "snapshot.cursor must be a string")},
      {"cursor not a string", snap(5, "i1"),
       unreachable_error("The core snapshot had no cursor.", "snapshot.cursor must be a string")},
      {"no instance", snap("i1:1", none),
       unreachable_error("The core snapshot belongs to another instance.", "expected i1, got None")},
      {"other instance", snap("i1:1", "i2"),
       unreachable_error("The core snapshot belongs to another instance.", "expected i1, got Some(\"i2\")")},
      {"empty number", snap("i1:", "i1"), malformed("i1:")},
      {"negative", snap("i1:-1", "i1"), malformed("i1:-1")},
      {"letters", snap("i1:4x", "i1"), malformed("i1:4x")},
      {"second colon", snap("i1:1:2", "i1"), malformed("i1:1:2")},
      {"another instance's cursor", snap("i2:1", "i1"), malformed("i2:1")},
      {"overflow", snap("i1:18446744073709551616", "i1"), malformed("i1:18446744073709551616")},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validate_snapshot(c.snapshot, "i1");
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().message;
      // The cursor is answered exactly as received, so "i1:+7" keeps its plus sign. Indexing the
      // const snapshot requires the member to exist, which holds for the cases without an error.
      EXPECT_EQ(*r, c.snapshot["cursor"].get<std::string>());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    }
  }
}

// A health answer may leave out the owner scope and carry unknown members such as "x". A missing
// "ok", a negative pid or a version that is not text makes the whole answer unreadable instead of
// being filled with a default.
TEST(HealthTest, ReadsTheHealthAnswer) {
  auto ok = read_health(Json::parse(R"({"ok":true,"pid":5,"version":"v","instance_id":"i","protocol":2,"x":1})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->owner_scope);
  EXPECT_EQ(ok->pid, 5u);
  EXPECT_FALSE(read_health(Json::parse(R"({"pid":5,"version":"v","instance_id":"i","protocol":2})")));
  EXPECT_FALSE(read_health(Json::parse(R"({"ok":true,"pid":-5,"version":"v","instance_id":"i","protocol":2})")));
  EXPECT_FALSE(read_health(Json::parse(R"({"ok":true,"pid":5,"version":1,"instance_id":"i","protocol":2})")));
}

}  // namespace
}  // namespace qc::quorix_core
