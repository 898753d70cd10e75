/*
 * Checks how a privileged step's outcome travels back to the program: the result file becomes an
 * outcome and a text, the operation record becomes a request and a receipt, and a pkexec exit code
 * becomes a start kind. It also checks how a session action ends in a restart or an error text.
 * Most cases sit in tables whose label is put in the trace, so a failure names its row. Nothing is
 * restarted or elevated: a fake restarter returns a preset run, and a small shell script in a
 * temporary folder takes pkexec's place.
 */
#include "core/host_steps/host_steps.h"
#include "core/host_steps/elevator.h"
#include "core/host_steps/restart.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <fstream>

namespace qc::host_steps {
namespace {

using Json = nlohmann::json;

TEST(HostStepResultTest, ReadsTheOutcomeAndTheFirstFailedStep) {
  struct Case {
    std::string_view name;
    // An empty optional stands for a result file that is not there; "{" is a file that is there
    // but does not parse. Both lead to the same text.
    std::optional<std::string> file;
    // Text rather than a number, because it is placed in the message as it stands and may read "a
    // signal".
    std::string exit_text;
    std::string outcome;
    std::string text;
  };
  // In the failed second step, stderr is only blanks, so the trimmed detail is used: "wsl failed
  // (exit 1): feature missing", then a line break and the log tail. The outcome stays "completed",
  // as a failed step adds text but does not change it. An outcome that is absent, not text or not
  // a known word reads as "failed".
  Case const cases[] = {
      {"reboot required", R"({"outcome":"reboot-required","log_tail":"done"})", "0", "reboot-required", "done"},
      {"failed second step",
       R"({"outcome":"completed","log_tail":"tail","steps":[{"id":"verify","status":"completed"},)"
       R"({"id":"wsl","status":"failed","exit_code":1,"stderr":"  ","detail":" feature missing "}]})",
       "0", "completed", "wsl failed (exit 1): feature missing\ntail"},
      {"nameless step", R"({"outcome":"failed","steps":[{"status":"failed","stderr":"boom"}]})", "1", "failed",
       "a step failed: boom\n"},
      {"negative exit code", R"({"outcome":"failed","steps":[{"id":"s","status":"failed","exit_code":-2}]})", "1",
       "failed", "s failed (exit -2): \n"},
      {"no outcome", R"({"log_tail":"x"})", "0", "failed", "x"},
      {"outcome not text", R"({"outcome":1})", "0", "failed", ""},
      {"unknown outcome", R"({"outcome":"done"})", "0", "failed", ""},
      {"not an object", R"(["completed"])", "0", "failed", ""},
      {"no file", std::nullopt, "3", "failed", "the privileged step exited with 3 and wrote no result: "},
      {"not JSON", "{", "-1", "failed", "the privileged step exited with -1 and wrote no result: "},
      {"signal", std::nullopt, "a signal", "failed", "the privileged step exited with a signal and wrote no result: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    HostStepFinished const r = read_host_step_result(c.file, c.exit_text);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.text, c.text);
  }
}

TEST(HostStepRecordTest, OperationIdsAndPendingSteps) {
  // Letters, digits, dot, underscore, colon and hyphen pass, and one character is enough.
  for (std::string_view id : {"op-1", "A.b_c:9-x", "0"}) EXPECT_TRUE(is_operation_id(id)) << id;
  for (std::string_view id : {"", "op 1", "op/1", "op%2F", "é"}) EXPECT_FALSE(is_operation_id(id)) << id;

  Json const pending{{"step_id", "s"},
                     {"action", "a"},
                     {"recipe_id", "r"},
                     {"recipe_digest", "rd"},
                     {"parameters_digest", "pd"},
                     {"nonce", "n"},
                     {"expected_operation_revision", 3},
                     {"parameters", {{"k", 1}}}};
  // The extra member "other" shows that unknown members do not stop a record from being read.
  Json const answer{{"operation_id", "op"}, {"pending_host_step", pending}, {"other", true}};
  auto const record = read_operation_record(answer);
  ASSERT_TRUE(record);
  // Comparing dumped text makes the order of the members part of the check. The folder and the
  // time 5 come from the arguments, the rest from the record.
  EXPECT_EQ(host_step_request_json(*record, "/data", 5).dump(),
            R"({"schema_version":1,"step_id":"s","operation_id":"op","action":"a","recipe_id":"r",)"
            R"("recipe_digest":"rd","parameters_digest":"pd","nonce":"n","expected_operation_revision":3,)"
            R"("data_folder":"/data","requested_at":5,"parameters":{"k":1}})");
  // The receipt repeats the nonce, revision and digests of the pending step unchanged; only the
  // outcome and the receipt id are new.
  EXPECT_EQ(receipt_json(record->pending, "declined", "u").dump(),
            R"({"step_id":"s","nonce":"n","expected_operation_revision":3,"recipe_digest":"rd",)"
            R"("parameters_digest":"pd","outcome":"declined","receipt_id":"u"})");

  EXPECT_FALSE(read_operation_record(Json{{"pending_host_step", pending}}));
  EXPECT_FALSE(read_operation_record(Json{{"operation_id", "op"}, {"pending_host_step", nullptr}}));
  // The revision must be a whole number that is not negative: -1, 1.5 and the text "3" each make
  // the whole record unreadable.
  for (auto const& [key, value] : std::vector<std::pair<std::string, Json>>{{"nonce", 5},
                                                                            {"step_id", nullptr},
                                                                            {"expected_operation_revision", -1},
                                                                            {"expected_operation_revision", 1.5},
                                                                            {"expected_operation_revision", "3"}}) {
    SCOPED_TRACE(key);
    // A fresh copy per round, so that exactly one member is wrong each time.
    Json changed = answer;
    changed["pending_host_step"][key] = value;
    EXPECT_FALSE(read_operation_record(changed));
  }
  // Parameters are required; their absence is not read as an empty object.
  Json without = answer;
  without["pending_host_step"].erase("parameters");
  EXPECT_FALSE(read_operation_record(without));
}

// Returns the run it was given and counts the calls, so a test can prove that no restart was asked
// for.
class FakeRestarter final : public Restarter {
 public:
  explicit FakeRestarter(RestartRun run) : m_run(std::move(run)) {}
  [[nodiscard]] std::string program() const override { return "systemctl"; }
  RestartRun restart() override {
    ++calls;
    return m_run;
  }
  int calls = 0;

 private:
  RestartRun m_run;
};

TEST(FinishSessionStepTest, RestartAndOtherActions) {
  FakeRestarter ok({std::nullopt, 0, std::nullopt});
  EXPECT_TRUE(finish_session_step("restart", ok));
  EXPECT_EQ(ok.calls, 1);

  // This fake would succeed if asked, so the error and the zero calls show that the action is
  // refused before the restarter is used.
  FakeRestarter unused({std::nullopt, 0, std::nullopt});
  auto const sign_out = finish_session_step("sign-out", unused);
  ASSERT_FALSE(sign_out);
  EXPECT_EQ(sign_out.error(), "sign-out is not available on this system");
  EXPECT_EQ(unused.calls, 0);

  struct Case {
    char const* start_error;  // nullptr: the command started
    int exit_code;            // kNone: no code
    int signal;               // kNone: no signal
    std::string error;
  };
  // Must differ from each code and signal in the table; -1 would not do, as it is a tested exit
  // code.
  constexpr int kNone = -1000;
  Case const cases[] = {
      {"No such file or directory (os error 2)", kNone, kNone, "systemctl: No such file or directory (os error 2)"},
      {nullptr, 1, kNone, "systemctl exited with exit code: 1"},
      {nullptr, -1, kNone, "systemctl exited with exit code: 0xffffffff"},
      {nullptr, kNone, 9, "systemctl exited with signal: 9"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.error);
    RestartRun run;
    // Members without a value stay empty, since an exit code that is present is reported before a
    // signal.
    if (c.start_error) run.start_error = c.start_error;
    if (c.exit_code != kNone) run.exit_code = c.exit_code;
    if (c.signal != kNone) run.signal = c.signal;
    FakeRestarter r(run);
    auto const answer = finish_session_step("restart", r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
  }
  // Only the argument list is compared; running it would restart the machine.
  EXPECT_EQ(SystemctlRestarter::command_line(), (std::vector<std::string>{"systemctl", "reboot"}));
}

// pkexec's part is its exit code: a stand-in program plays it, and nothing is elevated.
class PkexecStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qc-pkexec-XXXXXX").string();
    // mkdtemp replaces the X characters in the buffer itself, so tmpl holds the real folder name
    // afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::filesystem::path stand_in(int exit_code) {
    auto const p = m_dir / "pkexec";
    // The quoted "$@" writes each argument on its own line. The temporary stream closes at the end
    // of the statement, before the script can be run; Linux refuses to execute a file still open
    // for writing.
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (m_dir / "argv").string() << "\"\nexit " << exit_code
                     << "\n";
    ::chmod(p.c_str(), 0755);
    return p;
  }
  std::string argv() {
    std::ifstream in(m_dir / "argv");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path m_dir;
};

// 126 means declined and 127 unavailable; another code, here 4, is the started program's own and
// is passed on.
TEST_F(PkexecStandIn, ExitCodesBecomeDeclinedUnavailableOrTheTwinsCode) {
  struct Case {
    int code;
    ElevatedStart::Kind kind;
  };
  for (Case const c : {Case{126, ElevatedStart::Kind::Declined}, Case{127, ElevatedStart::Kind::Unavailable},
                       Case{4, ElevatedStart::Kind::Ran}}) {
    SCOPED_TRACE(c.code);
    PkexecElevator elevator(stand_in(c.code).string());
    int started = 0;
    auto const run =
        elevator.run_elevated("/opt/q/quorix-chat-core", twin_arguments("/run dir/s.request.json"), [&] { ++started; });
    EXPECT_EQ(run.kind, c.kind);
    if (c.kind == ElevatedStart::Kind::Ran) {
      EXPECT_EQ(run.exit_code, c.code);
    }
    EXPECT_EQ(started, 1);
    // The request path with its space is one argument; nothing went through a shell.
    EXPECT_EQ(argv(), "/opt/q/quorix-chat-core\nhost-step\nexec\n/run dir/s.request.json\n");
  }
  // A program that cannot be started is also Unavailable, but unlike exit code 127 it never calls
  // the callback.
  PkexecElevator missing((m_dir / "no-such-pkexec").string());
  int started = 0;
  EXPECT_EQ(missing.run_elevated("/x", {}, [&] { ++started; }).kind, ElevatedStart::Kind::Unavailable);
  EXPECT_EQ(started, 0);
}

}  // namespace
}  // namespace qc::host_steps
