// quorix_core_run_host_step against the real core process, whose scenario holds the environment
// operations, and its real twin, which a fake elevator runs without elevation.

#include "core/host_steps/host_steps.h"
#include "core/quorix_core/link.h"
#include "core/quorix_core/link_test_support.h"
#include "platform/known_folders/environment.h"
#include "testing/core-contract/harness.h"
#include "utils/log_test_support.h"
#include "utils/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fstream>
#include <future>

namespace qc::host_steps {
namespace {

using core_contract::Core;
using core_contract::TempDir;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Holds each member read_operation_record() asks for; dropping one would make the tests fail as
// "not waiting". The action must match the key that start() puts into "host_step_actions".
Json pending_step() {
  return Json{{"step_id", "wsl"},
              {"action", "enable-feature"},
              {"recipe_id", "r1"},
              {"recipe_digest", "sha256:aa"},
              {"parameters_digest", "sha256:bb"},
              {"nonce", "n-123"},
              {"expected_operation_revision", 7},
              {"parameters", {{"feature", "x"}}}};
}

// Runs the twin as this user, as pkexec would run it as root, or plays a refused or missing
// prompt. What the twin was handed is kept for the test.
class FakeElevator final : public Elevator {
 public:
  // Run starts the real twin; the other two return without starting a process.
  enum class Mode { Run, Decline, Unavailable };
  Mode mode = Mode::Run;
  std::string scenario;
  // Changes the request file before the twin reads it (a tampered request).
  std::function<void(std::filesystem::path const&)> tamper;
  // Holds the run until the future is ready.
  std::shared_future<void> hold;
  // Becomes ready when a run reaches the elevator, which tells a test that the step is claimed and
  // the request file written.
  std::promise<void> entered;
  // A promise can be set only once, and a second set_value() throws. One elevator serves several
  // runs in a test, so only the first run signals.
  bool entered_set = false;

  // Captured on entry, because run_host_step() deletes the run folder before it answers and a test
  // could no longer read it.
  std::string request_text;
  unsigned request_mode = 0;
  unsigned folder_mode = 0;
  std::filesystem::path run_folder;

  ElevatedStart run_elevated(std::filesystem::path const& program, std::vector<std::string> const& args,
                             std::function<void()> const& started) override {
    // The argument vector is "host-step", "exec", request path, so index 2 is the request; at()
    // throws if the vector is shorter.
    std::filesystem::path const request = args.at(2);
    run_folder = request.parent_path();
    // Read ahead of the mode checks and of `tamper`, so refused runs are recorded too and the text
    // is what the host wrote.
    request_text = core_contract::read_text(request);
    request_mode = core_contract::file_mode(request);
    folder_mode = core_contract::file_mode(run_folder);
    if (!entered_set) {
      entered_set = true;
      entered.set_value();
    }
    // A default shared_future has no state to wait on, hence the valid() test.
    if (hold.valid()) hold.wait();
    // Both refusals return before started() is called, as the Elevator interface demands, so they
    // must produce no running event.
    if (mode == Mode::Decline) return {ElevatedStart::Kind::Declined, std::nullopt, std::nullopt};
    if (mode == Mode::Unavailable) return {ElevatedStart::Kind::Unavailable, std::nullopt, std::nullopt};
    if (tamper) tamper(request);
    utils::SpawnOptions options;
    options.argv.push_back(program.string());
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The twin gets the same scenario text as the core process, since start() stores it in both
    // places.
    options.env = {{"QUORIX_CORE_TEST_MODE", "1"}, {"QUORIX_CORE_SCENARIO", scenario}};
    // pkexec sets this variable for the programs it runs. No pkexec takes part here, so an
    // inherited value is dropped.
    options.env_remove = {"PKEXEC_UID"};
    options.stderr_mode = utils::Stdio::Null;
    auto child = utils::spawn_process(options);
    // ElevatedStart has no kind for a failed spawn, so the fake throws instead of posing as a
    // refused prompt.
    if (!child) throw std::runtime_error(child.error().message);
    started();
    auto status = child->wait();
    // Ran with neither code nor signal stands for an unreadable end, which the executor counts as
    // -1.
    if (!status) return {ElevatedStart::Kind::Ran, std::nullopt, std::nullopt};
    return {ElevatedStart::Kind::Ran, status->code, status->signal};
  }
};

// Runs a real core on a temporary data folder and points the host at it. start() must come before
// run_host_step(), because it creates both the core and the link that the call needs.
class HostStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data = m_tmp.path() / "data";
    m_local = m_tmp.path() / "local";
    std::filesystem::create_directories(m_data);
    std::filesystem::create_directories(m_local);
    // Names the compiled core, so twin_for_core() looks for the twin right beside it.
    m_env.set(std::string(quorix_core::kCoreCmdVariable), core_contract::core_binary().string());
    // Keeps the run folders inside the temporary directory, where steps_folder() looks for them.
    m_env.set("XDG_DATA_HOME", m_local.string());
    m_env.set("HOME", m_tmp.path().string());
  }

  // `action_outcome` is what the scenario makes of the "enable-feature" action. A null
  // `operations` selects the default pair: op-1 waits for a step, op-done does not.
  void start(std::string const& action_outcome, Json operations = Json()) {
    if (operations.is_null())
      operations = Json::array({{{"operation_id", "op-1"}, {"pending_host_step", pending_step()}},
                                {{"operation_id", "op-done"}, {"pending_host_step", nullptr}}});
    Json scenario{{"operations", operations}, {"host_step_actions", {{"enable-feature", action_outcome}}}};
    m_elevator.scenario = scenario.dump();
    m_core = std::make_unique<Core>(m_data, core_contract::with_scenario(scenario.dump()));
    ASSERT_TRUE(m_core->wait_ready());

    m_link = quorix_core::testing::link_to_started_core(
        m_data, m_tmp.path() / "resources", m_env,
        [this](std::string_view name, quorix_core::OrderedJson const& payload) -> tl::expected<void, std::string> {
          // Events may arrive on another thread, as when a test starts the command through
          // std::async, so the list is locked.
          std::lock_guard lock(m_events_mutex);
          m_events.push_back(Json{{"event", name}, {"payload", Json(payload)}});
          return {};
        });
  }

  // Asks the core directly and not through the link under test, so a receipt seen here was really
  // stored by the core.
  Json operation(std::string const& id) { return m_core->call("GET", "/environments/operations/" + id).json_body; }
  std::filesystem::path steps_folder() const { return m_local / "QuorixChat" / "host-steps"; }
  std::size_t run_folders() const {
    std::error_code ec;
    // directory_iterator throws on a missing folder, and steps_folder() does not exist until a run
    // has been prepared.
    if (!std::filesystem::exists(steps_folder(), ec)) return 0;
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(steps_folder()), {}));
  }
  std::vector<Json> events() {
    std::lock_guard lock(m_events_mutex);
    return m_events;
  }

  TempDir m_tmp;
  std::filesystem::path m_data;
  std::filesystem::path m_local;
  platform::FakeEnvironment m_env;
  std::unique_ptr<Core> m_core;
  std::shared_ptr<quorix_core::CoreLinkState> m_link;
  FakeElevator m_elevator;
  utils::FakeClock m_clock;
  // Keeps references to the elevator and the clock, so it is declared after them and destroyed
  // before them. Being shared by the calls of one test, it also shares the steps in progress.
  HostSteps m_steps{m_elevator, m_clock};
  std::mutex m_events_mutex;
  std::vector<Json> m_events;
};

TEST_F(HostStepsTest, TheTwinsOutcomeIsAnsweredAndReportedToTheCore) {
  struct Case {
    std::string action;
    std::string outcome;
    std::string log_tail_part;
  };
  // The last two rows leave no result file: an exit with code 3 and an end by signal both become
  // "failed", and the text says how the twin ended.
  Case const cases[] = {
      {"completed", "completed", "enable-feature: completed"},
      {"reboot-required", "reboot-required", "enable-feature: reboot-required"},
      {"failed", "failed", "enable-feature failed (exit 1): \nverified step wsl"},
      {"no-result", "failed", "the privileged step exited with 3 and wrote no result: "},
      {"signal", "failed", "the privileged step exited with a signal and wrote no result: "},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.action);
    // Emptied per case, as the check below expects exactly one event from each run.
    m_events.clear();
    start(c.action);
    auto const answer = m_steps.run_host_step(*m_link, "op-1");
    ASSERT_TRUE(answer) << quorix_core::display(answer.error());
    EXPECT_EQ(answer->begin().key(), "outcome");
    EXPECT_EQ((*answer)["outcome"], c.outcome);
    EXPECT_NE((*answer)["log_tail"].get<std::string>().find(c.log_tail_part), std::string::npos)
        << (*answer)["log_tail"];

    // The request the twin was handed: private, in declared order, the core's step unchanged.
    EXPECT_EQ(m_elevator.folder_mode, 0700u);
    EXPECT_EQ(m_elevator.request_mode, 0600u);
    auto const request = nlohmann::ordered_json::parse(m_elevator.request_text);
    // Parsed as ordered_json to keep the file's order; plain Json sorts its keys and would put
    // "action" first.
    EXPECT_EQ(request.begin().key(), "schema_version");
    EXPECT_EQ(request["data_folder"], m_data.string());
    EXPECT_EQ(request["nonce"], "n-123");
    // The fake clock is not moved, so the value is exact: 1,735,689,600 seconds times 1000.
    EXPECT_EQ(request["requested_at"], 1'735'689'600'000u);
    EXPECT_EQ(m_elevator.run_folder.parent_path(), steps_folder());

    // The receipt reached the core, and the run folder is gone.
    Json const op = operation("op-1");
    ASSERT_EQ(op["host_step_receipts"].size(), 1u) << op.dump();
    EXPECT_EQ(op["host_step_receipts"][0]["outcome"], c.outcome);
    // The receipt has used up the step, so op-1 cannot run again on this core; the next case needs
    // a fresh one.
    EXPECT_EQ(op["pending_host_step"], nullptr);
    EXPECT_EQ(run_folders(), 0u);
    auto const ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].dump(),
              R"({"event":"managed-host-step-running","payload":{"operation_id":"op-1","step_id":"wsl"}})");
    // Stops this core first. The assignment in start() builds the new core before it drops the old
    // one, so two would otherwise share one data folder.
    m_core.reset();
  }
}

// The manual run comes first and posts no receipt, so op-1 still waits and the declined run can
// use the same operation.
TEST_F(HostStepsTest, DeclinedIsReportedAndManualIsHandedOverWithoutAReceipt) {
  start("completed");
  m_elevator.mode = FakeElevator::Mode::Unavailable;
  auto const manual = m_steps.run_host_step(*m_link, "op-1");
  ASSERT_TRUE(manual) << quorix_core::display(manual.error());
  EXPECT_EQ(manual->dump(), R"({"outcome":"manual","command":"wsl --install"})");
  EXPECT_FALSE(operation("op-1").contains("host_step_receipts"));
  EXPECT_EQ(run_folders(), 0u);

  m_elevator.mode = FakeElevator::Mode::Decline;
  auto const declined = m_steps.run_host_step(*m_link, "op-1");
  ASSERT_TRUE(declined) << quorix_core::display(declined.error());
  EXPECT_EQ(declined->dump(), R"({"outcome":"declined","log_tail":""})");
  Json const op = operation("op-1");
  ASSERT_EQ(op["host_step_receipts"].size(), 1u);
  Json const& receipt = op["host_step_receipts"][0];
  EXPECT_EQ(receipt["outcome"], "declined");
  EXPECT_EQ(receipt["nonce"], "n-123");
  EXPECT_EQ(receipt["expected_operation_revision"], 7);
  // A UUID in text form has 32 hex digits and 4 hyphens, 36 characters in all.
  EXPECT_EQ(receipt["receipt_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(run_folders(), 0u);
  // Neither run started the twin, so the front end must not have been told that one is running.
  EXPECT_TRUE(events().empty());
}

// Holds the first call inside the elevator, makes the second call meanwhile, then lets the first
// finish to show that the conflict did not disturb it.
TEST_F(HostStepsTest, ASecondCallForAStepWhosePromptIsOpenAnswersTheConflict) {
  start("completed");
  std::promise<void> release;
  // Set before the thread starts, so the first run is sure to see it.
  m_elevator.hold = release.get_future().share();
  auto entered = m_elevator.entered.get_future();
  auto first = std::async(std::launch::async, [&] { return m_steps.run_host_step(*m_link, "op-1"); });
  // From here on the first call holds the claim. Without this wait the second call might claim the
  // step first and block on the held elevator itself.
  ASSERT_EQ(entered.wait_for(30s), std::future_status::ready);

  auto const second = m_steps.run_host_step(*m_link, "op-1");
  ASSERT_FALSE(second);
  EXPECT_EQ(
      quorix_core::to_json(second.error()).dump(),
      R"({"code":"MANAGED_OPERATION_CONFLICT","message":"The system password prompt for this step is already open."})");
  EXPECT_EQ(run_folders(), 1u);  // the first run's folder only

  // Only now may the twin start; get() then waits for the first call's complete answer.
  release.set_value();
  auto const answer = first.get();
  ASSERT_TRUE(answer) << quorix_core::display(answer.error());
  EXPECT_EQ((*answer)["outcome"], "completed");
  EXPECT_EQ(run_folders(), 0u);
}

TEST_F(HostStepsTest, TheTwinRefusesARequestThatDiffersFromTheCoresStep) {
  start("completed");
  m_elevator.tamper = [](std::filesystem::path const& request) {
    // Plain Json also reorders the members, yet the expected refusal names only the nonce, so the
    // order plays no part in it.
    auto j = Json::parse(core_contract::read_text(request));
    j["nonce"] = "n-forged";
    // The file is made anew, so its mode has to be set back to 0600; the nonce is then the
    // difference under test.
    std::filesystem::remove(request);
    core_contract::write_text(request, j.dump());
    ::chmod(request.c_str(), 0600);
  };
  auto const answer = m_steps.run_host_step(*m_link, "op-1");
  ASSERT_TRUE(answer) << quorix_core::display(answer.error());
  // A refusal by the twin is a finished run with outcome "failed", not a CoreError; the reason is
  // in the log tail.
  EXPECT_EQ((*answer)["outcome"], "failed");
  EXPECT_NE(
      (*answer)["log_tail"].get<std::string>().find("verify failed: nonce does not match the core's pending step"),
      std::string::npos)
      << (*answer)["log_tail"];
}

TEST_F(HostStepsTest, AMissingDataFolderOfTheAccountIsMadePrivateAndTheStepRuns) {
  start("completed");
  // Two levels are missing, "fresh" and "share", so creating just the last folder would not do.
  // Changing m_local makes steps_folder() follow.
  m_local = m_tmp.path() / "fresh" / "share";
  // Takes effect after start() because run_host_step() looks the folder up on each call.
  m_env.set("XDG_DATA_HOME", m_local.string());
  auto const answer = m_steps.run_host_step(*m_link, "op-1");
  ASSERT_TRUE(answer) << quorix_core::display(answer.error());
  EXPECT_EQ((*answer)["outcome"], "completed");
  struct stat st {};
  ASSERT_EQ(::stat(m_local.c_str(), &st), 0);
  // Checks the account's data folder itself, not the run folder: the mode must be exactly 0700
  // whatever the umask is.
  EXPECT_EQ(st.st_mode & 0777, 0700);
  EXPECT_TRUE(std::filesystem::is_directory(steps_folder()));
  EXPECT_EQ(run_folders(), 0u);
}

// Goes through the refusals in the order in which run_host_step() checks them, and shows at the
// end that none left a folder or a receipt.
TEST_F(HostStepsTest, RefusalsBeforeAnythingIsPrepared) {
  start("completed");
  // Returns the whole error as JSON, so comparisons cover message and details too; "ok" marks a
  // call that was wrongly accepted.
  auto code_of = [&](std::string_view id) {
    auto const a = m_steps.run_host_step(*m_link, id);
    return a ? std::string("ok") : quorix_core::to_json(a.error()).dump();
  };
  for (std::string_view id : {"", "op 1", "op/1"})
    EXPECT_EQ(code_of(id), R"({"code":"INVALID_ARGUMENT","message":"Not an operation id."})") << id;
  EXPECT_EQ(code_of("op-done"),
            R"({"code":"MANAGED_HOST_STEP_INVALID","message":"This operation is not waiting for a privileged step."})");
  // This code comes from the core's reply to the GET and is handed through unchanged, unlike the
  // host's own codes above.
  EXPECT_NE(code_of("op-unknown").find(R"("code":"OPERATION_NOT_FOUND")"), std::string::npos);

  // A core run from source, one that is not the app core, and no local application data.
  std::string const core = core_contract::core_binary().string();
  // The extra argument alone is enough to make the command count as run from source, although the
  // program is the compiled core.
  m_env.set(std::string(quorix_core::kCoreCmdVariable), core + " --flag");
  EXPECT_EQ(code_of("op-1"),
            quorix_core::to_json(
                quorix_core::core_error(kInvalidCode, "Could not prepare the privileged step.",
                                        "The core runs from source (" + core +
                                            " …), which has no compiled `quorix-chat-core` to run the privileged step "
                                            "with. Build the core (`npm run build:bin`) and point QUORIX_CORE_CMD at "
                                            "the `quorix-chat-app-core` binary it builds."))
                .dump());
  // The file name "true" lacks the core's prefix, so the lookup ends before it searches for a
  // twin.
  m_env.set(std::string(quorix_core::kCoreCmdVariable), "/bin/true");
  EXPECT_NE(code_of("op-1").find("The core `/bin/true` is not an `quorix-chat-app-core` build"), std::string::npos);
  // Restored so that the next refusal can come only from the data folder.
  m_env.set(std::string(quorix_core::kCoreCmdVariable), core);
  // A data folder that cannot be made: its parent is a file.
  std::ofstream(m_tmp.path() / "a-file") << "x";
  // Both variables lead below a regular file, so neither yields a folder that can be created.
  m_env.set("XDG_DATA_HOME", (m_tmp.path() / "a-file" / "share").string());
  m_env.set("HOME", (m_tmp.path() / "a-file").string());
  EXPECT_EQ(
      code_of("op-1"),
      R"({"code":"MANAGED_HOST_STEP_INVALID","message":"This session has no %LOCALAPPDATA% to prepare the privileged step in."})");
  // m_local still names the folder from SetUp(), which was valid for the earlier refusals, so this
  // shows that they returned before creating anything in it.
  EXPECT_FALSE(std::filesystem::exists(steps_folder()));
  EXPECT_FALSE(operation("op-1").contains("host_step_receipts"));
}

}  // namespace
}  // namespace qc::host_steps
