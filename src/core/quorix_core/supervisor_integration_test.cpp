// The supervisor, the launch and the command path against the real core process (started from
// the build tree), with its test scenarios for the misbehaving cores.

#include "core/quorix_core/link.h"
#include "core/quorix_core/link_test_support.h"
#include "core/quorix_core/relay.h"
#include "core/quorix_core/supervisor.h"
#include "testing/core-contract/harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

namespace qc::quorix_core {
namespace {

using core_contract::Core;
using core_contract::TempDir;
using core_contract::with_scenario;
using namespace std::chrono_literals;

// Gives each test its own data folder and a fake environment that points launches at the core from
// the build tree. Tests either start a Core themselves, as one left by somebody else, or let the
// supervisor launch it.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_data = m_tmp.path() / "data";
    std::filesystem::create_directories(m_data);
    m_env.set(std::string(kCoreCmdVariable), core_contract::core_binary().string());
  }

  void TearDown() override {
    // Cores this test launched end with it: whatever attachment is left is shut down.
    if (m_sup) {
      // Looks at the last supervisor's current attachment alone. A test that gets a core from
      // launch_core directly has to store it there, or the core is not stopped here.
      if (auto a = lock_core_supervisor(*m_sup)) stop_core(*a);
    }
    (void)release_exited_cores();
  }

  // Reads m_data when called, so a test that changes the folder must do so first. Each call
  // replaces m_sup, and a reference from an earlier call must not be used after that.
  CoreSupervisor& supervisor(utils::Clock* clock = &utils::real_clock()) {
    SupervisorConfig c;
    c.data_folder = m_data;
    c.resource_folder = m_tmp.path() / "resources";
    c.engine = m_engine;
    c.clock = clock;
    // A pointer, not a copy: changes a test makes to m_env later are seen by the existing
    // supervisor.
    c.environment = &m_env;
    m_sup = std::make_shared<CoreSupervisor>(std::move(c));
    return *m_sup;
  }

  // Asks the core of an attachment to shut down and waits until its process is gone.
  void stop_core(CoreAttachment const& a) {
    Json body = Json::object();
    body["client_id"] = a.client_id;
    (void)core_control_request(*a.control, "POST", "/shutdown", body);
    // The answer to the shutdown request is ignored; what counts is that the process ends.
    bool gone = core_contract::eventually([&] {
      (void)release_exited_cores();
      return !core_contract::process_alive(static_cast<pid_t>(a.pid));
    });
    // The last resort, so that a core which ignores the request does not outlive the test.
    if (!gone) ::kill(static_cast<pid_t>(a.pid), SIGKILL);
  }

  // Gives 0 when the lock holds no pid.
  static pid_t lock_pid(Core const& core) { return core.lock().value("pid", 0); }

  TempDir m_tmp;
  std::filesystem::path m_data;
  platform::FakeEnvironment m_env;
  std::shared_ptr<http::Engine> m_engine = std::make_shared<http::Engine>();
  // Declared last and so destroyed first, while the environment its configuration points to still
  // exists.
  std::shared_ptr<CoreSupervisor> m_sup;
};

// Covers joining a running core, reusing the attachment, and joining the same core again after a
// drop.
TEST_F(SupervisorTest, AdoptsARunningCoreOnceThisRunHasAttached) {
  Core core(m_data);
  ASSERT_TRUE(core.wait_ready());
  CoreSupervisor& sup = supervisor();
  // Without this flag ensure_core would take the core for a leftover, retire it and launch
  // another, and the instance ids below would differ.
  sup.attached_once = true;  // an earlier attachment of this run was dropped

  auto first = ensure_core(sup, true);
  ASSERT_TRUE(first) << display(first.error());
  EXPECT_EQ((*first)->instance_id, core.instance_id());
  EXPECT_EQ((*first)->pid, static_cast<std::uint32_t>(lock_pid(core)));
  EXPECT_EQ((*first)->version, "0.21.2");
  // The counter starts at 0 and is raised before use, so the first attachment has number 1.
  EXPECT_EQ((*first)->generation, 1u);
  EXPECT_FALSE((*first)->client_id.empty());
  // Holds whatever interval the core asks for, because attach_core_client raises shorter ones to
  // this minimum.
  EXPECT_GE((*first)->heartbeat_interval, std::chrono::milliseconds(1000));
  EXPECT_TRUE((*first)->snapshot.contains("cursor"));

  // The cheap path hands back the same attachment.
  auto again = ensure_core(sup, true);
  ASSERT_TRUE(again);
  // Comparing pointers shows that no second attach took place; a new one would have made a new
  // object.
  EXPECT_EQ(again->get(), first->get());

  // Adopting the same core again after a drop registers anew, with the next generation.
  EXPECT_TRUE(drop_attachment(sup, 1));
  // The first call emptied the current attachment, so generation 1 is no longer there to drop.
  EXPECT_FALSE(drop_attachment(sup, 1));
  auto second = ensure_core(sup, true);
  ASSERT_TRUE(second) << display(second.error());
  EXPECT_EQ((*second)->instance_id, core.instance_id());
  EXPECT_EQ((*second)->generation, 2u);
  // The core sees a new client. The first registration now waits in dropped_registrations, and
  // ensure_core does not send it away.
  EXPECT_NE((*second)->client_id, (*first)->client_id);
  // Both attachments joined the core this test started; the supervisor launched none.
  EXPECT_EQ(launched_core_count(), 0u);
}

// Here attached_once is still false, so a core that fits in scope and version counts as left by an
// earlier run.
TEST_F(SupervisorTest, FirstEnsureRetiresAFittingCoreLeftBehindAndLaunchesAFreshOne) {
  Core left_behind(m_data);
  ASSERT_TRUE(left_behind.wait_ready());
  CoreSupervisor& sup = supervisor();

  // Without leave to replace, it is refused and left alone.
  auto refused = ensure_core(sup, false);
  ASSERT_FALSE(refused);
  // The whole error is compared, which also shows that it carries no details.
  EXPECT_EQ(refused.error(), core_error(codes::kNotRunning, "The previous app core has not been retired."));

  auto attached = ensure_core(sup, true);
  ASSERT_TRUE(attached) << display(attached.error());
  EXPECT_NE((*attached)->instance_id, left_behind.instance_id());
  EXPECT_NE((*attached)->pid, static_cast<std::uint32_t>(lock_pid(left_behind)));
  // The refusal and the health request made during retirement use up no generation, so the new
  // core gets the first one.
  EXPECT_EQ((*attached)->generation, 1u);
  EXPECT_TRUE(sup.attached_once.load());
  // The old core was asked to stop and did.
  EXPECT_TRUE(left_behind.process().wait(10s).has_value());
}

// Covers both places that refuse: decide, from the lock record, and attach_core_client, from the
// health answer.
TEST_F(SupervisorTest, RefusesCoresOfAnotherScopeProtocolOrVersion) {
  struct Case {
    std::string_view name;
    std::string scenario;
    bool allow_replace;
    std::string code;
    std::string message;
    // A function, because the pid and the port are known only once the core of the case is
    // running.
    std::function<std::string(Core const&)> details;
  };
  // Has to match what control_base_url makes of the lock record, since that address appears in the
  // error details.
  auto url = [](Core const& c) { return "http://127.0.0.1:" + std::to_string(c.port()); };
  // The first two cases fail in decide: "cli" even with leave to replace, the other version for
  // lack of it. The third fits in scope and version, so it gets as far as the attach, where the
  // protocol is compared.
  std::vector<Case> const cases = {
      {"scope cli, never replaced", R"({"owner_scope": "cli"})", true, "CORE_VERSION_MISMATCH",
       "Another core scope or version owns the application data folder.",
       [](Core const& c) { return "pid " + std::to_string(lock_pid(c)) + ", version 0.21.2, scope Some(\"cli\")"; }},
      {"other version without replace", R"({"version": "0.21.3"})", false, "CORE_VERSION_MISMATCH",
       "Another core scope or version owns the application data folder.",
       [](Core const& c) { return "pid " + std::to_string(lock_pid(c)) + ", version 0.21.3, scope Some(\"app\")"; }},
      {"protocol 3 at attach", R"({"protocol": 3})", true, "CORE_PROTOCOL_MISMATCH",
       "This core speaks control protocol 3, and this app speaks 2.",
       [url](Core const& c) { return "core 0.21.2 at " + url(c); }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the core, so the folder is removed after the core object is gone.
    TempDir tmp;
    m_data = tmp.path();
    Core core(m_data, with_scenario(c.scenario));
    ASSERT_TRUE(core.wait_ready()) << core_contract::read_text(core.stderr_path());
    CoreSupervisor& sup = supervisor();
    // Needed for the protocol case: with the flag unset that fitting core would be retired instead
    // of attached to.
    sup.attached_once = true;
    auto result = ensure_core(sup, c.allow_replace);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core_error(c.code, c.message, c.details(core)));
    // Each case ends before the generation is taken, so the counter is untouched.
    EXPECT_EQ(sup.last_generation.load(), 0u);
    EXPECT_FALSE(lock_core_supervisor(sup));
    // A refused core is never stopped.
    EXPECT_TRUE(core.process().running());
  }
}

// All but the last case break two fields at once, so the error reported shows which check comes
// first.
TEST_F(SupervisorTest, AttachChecksScopeBeforeProtocolBeforeVersion) {
  struct Case {
    std::string_view name;
    std::string scenario;
    std::string code;
    std::string message;
    std::function<std::string(Core const&)> details;
  };
  auto url = [](Core const& c) { return "http://127.0.0.1:" + std::to_string(c.port()); };
  // The last case shows that versions are compared without trimming: the extra space in "0.21.2 "
  // is enough for a refusal and leaves two spaces before the bracket in the message.
  std::vector<Case> const cases = {
      {"no scope", R"({"owner_scope": null, "protocol": 3})", "CORE_PROTOCOL_MISMATCH",
       "This core does not belong to the Quorix Chat application.",
       [url](Core const& c) { return "scope None at " + url(c); }},
      {"scope cli", R"({"owner_scope": "cli", "version": "1.0.0"})", "CORE_PROTOCOL_MISMATCH",
       "This core does not belong to the Quorix Chat application.",
       [url](Core const& c) { return "scope Some(\"cli\") at " + url(c); }},
      {"protocol before version", R"({"protocol": 1, "version": "1.0.0"})", "CORE_PROTOCOL_MISMATCH",
       "This core speaks control protocol 1, and this app speaks 2.",
       [url](Core const& c) { return "core 1.0.0 at " + url(c); }},
      {"trailing space in the version", R"({"version": "0.21.2 "})", "CORE_VERSION_MISMATCH",
       "A different Quorix Chat core is already running: 0.21.2  (this app ships 0.21.2).",
       [](Core const& c) {
         return "stop it before starting this app, or quit this app: pid " + std::to_string(lock_pid(c));
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    m_data = tmp.path();
    Core core(m_data, with_scenario(c.scenario));
    ASSERT_TRUE(core.wait_ready()) << core_contract::read_text(core.stderr_path());
    CoreSupervisor& sup = supervisor();
    // Called directly because these cores do not fit the app's scope and version, and ensure_core
    // would act on the lock record before reaching the health checks.
    auto result = attach_core_client(sup, url(core));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core_error(c.code, c.message, c.details(core)));
    EXPECT_EQ(sup.last_generation.load(), 0u);
  }
}

// The third case repeats a key deep inside the snapshot, which read_registration does not look
// into. It fails because the whole answer is checked while it is parsed.
TEST_F(SupervisorTest, HealthAndRegistrationAnswersThatGiveAKeyTwiceAreUnreadable) {
  struct Case {
    std::string_view name;
    Json route;
    std::string message;
    std::string details;
  };
  // Columns count from 1 and name the opening quote of the second key. In the health body 89
  // characters come before the second "pid", hence column 90.
  std::vector<Case> const cases = {
      {"health",
       {{"method", "GET"},
        {"path", "/health"},
        {"body",
         R"({"ok":true,"owner_scope":"app","pid":1,"version":"0.21.2","instance_id":"x","protocol":2,"pid":2})"}},
       "The core's health response was not readable",
       "duplicate key \"pid\" at line 1 column 90"},
      {"registration",
       {{"method", "POST"},
        {"path", "/clients"},
        {"body", R"({"client":{"id":"c"},"heartbeat_interval_ms":1000,"snapshot":{},"client":{"id":"d"}})"}},
       "The core's registration response was not readable",
       "duplicate key \"client\" at line 1 column 65"},
      {"a session in the registration's snapshot",
       {{"method", "POST"},
        {"path", "/clients"},
        {"body",
         R"({"client":{"id":"c"},"heartbeat_interval_ms":1000,"snapshot":{"sessions":[{"port":1,"model_id":"m","port":2}]}})"}},
       "The core's registration response was not readable",
       "duplicate key \"port\" at line 1 column 100"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    m_data = tmp.path();
    // The body travels as a string inside the scenario, since a Json object could not hold the
    // same key twice.
    Core core(m_data, with_scenario(Json{{"routes", Json::array({c.route})}}.dump()));
    ASSERT_TRUE(core.wait_ready()) << core_contract::read_text(core.stderr_path());
    CoreSupervisor& sup = supervisor();
    auto result = attach_core_client(sup, "http://127.0.0.1:" + std::to_string(core.port()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), core_error(codes::kUnreachable, c.message, c.details));
    EXPECT_EQ(sup.last_generation.load(), 0u);
  }
}

// Also shows that a launch needs no earlier attachment: an empty folder and leave to replace are
// enough.
TEST_F(SupervisorTest, LaunchesACoreWhenNoneRunsAndConcurrentCallersShareOneGeneration) {
  CoreSupervisor& sup = supervisor();
  std::vector<std::future<tl::expected<AttachmentRef, CoreError>>> callers;
  // Whichever caller gets the supervisor lock first launches the core. The other three wait in
  // ensure_core and then return the stored attachment.
  for (int i = 0; i < 4; ++i)
    callers.push_back(std::async(std::launch::async, [&sup] { return ensure_core(sup, true); }));
  std::vector<AttachmentRef> got;
  for (auto& f : callers) {
    auto r = f.get();
    ASSERT_TRUE(r) << display(r.error());
    got.push_back(*r);
  }
  // The same object for all four, not just equal values.
  for (auto const& a : got) EXPECT_EQ(a.get(), got.front().get());
  EXPECT_EQ(got.front()->generation, 1u);
  EXPECT_EQ(sup.last_generation.load(), 1u);
  // Together with the single generation this rules out a second core that was launched and then
  // abandoned.
  EXPECT_EQ(launched_core_count(), 1u);

  // The launched core serves this data folder and wrote its start log there.
  auto const lock = inspect_instance_lock(m_data, SystemProcessTable());
  // Checks the lock independently of the attachment: the process it names must be alive and be the
  // instance the callers got.
  ASSERT_NE(live_record(lock), nullptr);
  EXPECT_EQ(live_record(lock)->instance_id, got.front()->instance_id);
  EXPECT_TRUE(std::filesystem::exists(join_core_folder(m_data) / "core-start.log"));
}

TEST_F(SupervisorTest, NoLockAndNoLeaveToLaunchNamesTheDataFolder) {
  CoreSupervisor& sup = supervisor();
  // allow_replace is false, which forbids a launch as well, so an empty folder gives an error at
  // once.
  auto r = ensure_core(sup, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            core_error(codes::kNotRunning, "No Quorix Chat core is running for this data folder.", m_data.string()));
}

// Calls launch_core directly, so the error is examined as the launch returns it, without the lock
// inspection in front.
TEST_F(SupervisorTest, ACoreThatExitsBeforeReadyFailsWithItsExitStatusAndLogTail) {
  // The failure comes only at the deadline; a short one keeps the test quick.
  SupervisorConfig c;
  c.data_folder = m_data;
  c.engine = m_engine;
  c.environment = &m_env;
  // The helper would leave the default of 20 s, which is why the configuration is built by hand
  // here.
  c.ready_timeout = 1s;
  m_sup = std::make_shared<CoreSupervisor>(std::move(c));
  ::setenv("QUORIX_CORE_TEST_MODE", "1", 1);
  ::setenv("QUORIX_CORE_SCENARIO", R"({"exit_before_ready": 3})", 1);
  // Runs while the scenario is set in the test's own environment, from which the launched core
  // inherits it; m_env is seen by the supervisor alone. Both variables are unset right after, so
  // later cores start normally.
  auto r = launch_core(*m_sup);
  ::unsetenv("QUORIX_CORE_SCENARIO");
  ::unsetenv("QUORIX_CORE_TEST_MODE");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CORE_START_FAILED");
  EXPECT_EQ(r.error().message, "The Quorix Chat core exited before it was ready.");
  std::string const expected = core_contract::core_binary().string() + " exited with exit code: 3";
  ASSERT_TRUE(r.error().details);
  // Split in two because the log tail varies: the front must be the command and its exit status,
  // the remainder exactly the tail of the start log.
  EXPECT_EQ(r.error().details->substr(0, expected.size()), expected);
  EXPECT_EQ(r.error().details->substr(expected.size()), core_start_log_tail(m_data));
}

// A core that never becomes ready is killed with its whole process group, so the model servers
// it started go with it. A previous core gets 20 s to let go of the folder.
TEST_F(SupervisorTest, ACoreThatNeverGetsReadyGoesWithItsProcessGroup) {
  EXPECT_EQ(SupervisorConfig{}.retire_timeout, std::chrono::seconds(20));
  std::filesystem::path const script = m_tmp.path() / "core.sh";
  std::filesystem::path const child_pid = m_tmp.path() / "server.pid";
  {
    // The inner scope closes the stream, so the script is complete on disk before it is made
    // executable and run.
    std::ofstream out(script);
    // The background sleep stands for a model server. Its pid is written to a .part file and then
    // renamed, so a reader finds either no file or a whole number. The final exec keeps the core
    // itself running without ever getting ready.
    out << "#!/bin/sh\nsleep 300 &\necho $! > '" << child_pid.string() << ".part'\nmv '" << child_pid.string()
        << ".part' '" << child_pid.string() << "'\nexec sleep 300\n";
  }
  // A newly written file has no execute permission, and without it the launch would fail for
  // another reason than the one tested.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  m_env.set(std::string(kCoreCmdVariable), script.string());
  SupervisorConfig c;
  c.data_folder = m_data;
  c.engine = m_engine;
  c.environment = &m_env;
  c.ready_timeout = 1s;
  m_sup = std::make_shared<CoreSupervisor>(std::move(c));
  auto r = launch_core(*m_sup);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "The Quorix Chat core did not become ready in time.");
  ASSERT_TRUE(core_contract::eventually([&] { return std::filesystem::exists(child_pid); }));
  // The pid of the script's child, not of the core: killing the core process alone would leave
  // this one running.
  pid_t const server = std::stoi(core_contract::read_text(child_pid));
  bool const gone = core_contract::eventually([&] {
    (void)release_exited_cores();
    return !core_contract::process_alive(server);
  });
  // Cleans up before the failure is reported, as the child would otherwise sleep on for up to 300
  // s.
  if (!gone) ::kill(server, SIGKILL);
  EXPECT_TRUE(gone) << "the core's child " << server << " outlived it";
}

// A fake clock drives the delays, so the test steps through minutes of guard time without waiting
// for them.
TEST_F(SupervisorTest, RestartGuardWaitsOneFiveAndFifteenSecondsThenRefuses) {
  utils::FakeClock clock;
  CoreSupervisor& sup = supervisor(&clock);
  sup.attached_once = true;
  // A program that cannot start: each guarded start still counts.
  m_env.set(std::string(kCoreCmdVariable), (m_tmp.path() / "no-such-core").string());

  for (auto delay : {1s, 5s, 15s}) {
    SCOPED_TRACE(delay.count());
    // launch_core blocks in its delay until the clock is moved, so it needs a thread of its own.
    auto launch = std::async(std::launch::async, [&sup] { return launch_core(sup); });
    // The clock may move only once the launch is asleep on it. An earlier advance would be over
    // before the delay began, and the launch would then wait for time that never comes.
    ASSERT_TRUE(clock.wait_for_waiters(1));
    // One millisecond short of the delay and then the last one: this shows that the launch waits
    // neither less nor more than planned.
    clock.advance(delay - 1ms);
    EXPECT_EQ(launch.wait_for(0s), std::future_status::timeout);  // still in the delay
    clock.advance(1ms);
    auto r = launch.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "CORE_START_FAILED");
    EXPECT_EQ(r.error().message, "Could not start the Quorix Chat core.");
    // The details name the program and the system's error; number 2 is ENOENT, no such file.
    EXPECT_EQ(r.error().details, (m_tmp.path() / "no-such-core").string() + ": No such file or directory (os error 2)");
  }
  // Three guarded starts within 300 s: refused at once, nothing recorded.
  auto refused = launch_core(sup);
  // No helper thread and no clock step were needed, so the refusal comes without a delay.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core_error(codes::kStartFailed,
                       "The Quorix Chat core keeps stopping; it will not be started again automatically.",
                       std::string("3 restarts within 5 minutes")));
  // Still three: a refused start is not added to the history, so asking again does not prolong the
  // refusal.
  EXPECT_EQ(sup.restart_history.instants().size(), 3u);

  // Once the oldest start is 300 s old, a start is allowed again, after 15 s; this one is real.
  m_env.set(std::string(kCoreCmdVariable), core_contract::core_binary().string());
  // The loop moved the clock by 1 + 5 + 15 = 21 s, so this brings it to 300 s. The first start has
  // then aged out and two are left, which is why the next delay is 15 s and not 1 s.
  clock.advance(300s - 21s);
  auto launch = std::async(std::launch::async, [&sup] { return launch_core(sup); });
  ASSERT_TRUE(clock.wait_for_waiters(1));
  // No further step is needed while the core starts, because the readiness wait follows the
  // machine's clock.
  clock.advance(15s);
  auto r = launch.get();
  ASSERT_TRUE(r) << display(r.error());
  {
    std::lock_guard lock(sup.lock);
    sup.current_attachment = *r;  // so that the tear-down stops it
  }
}

// Adds the command layer on top of the supervisor: a link with its session mirror, an event
// recorder in place of the user interface, and a place for spawned work.
class CoreLinkTest : public SupervisorTest {
 protected:
  // The link starts out inactive. Tests either set link_active to send commands without a relay,
  // or start the relay.
  CoreLinkState& link() {
    CoreSupervisor& sup = supervisor();
    LinkServices services;
    // Events can arrive from the relay's thread while the test reads them, so the list is guarded
    // by a mutex.
    services.emit = [this](std::string_view name, OrderedJson const& payload) -> tl::expected<void, std::string> {
      std::lock_guard lock(m_events_mutex);
      m_events.emplace_back(std::string(name), payload);
      return {};
    };
    // Spawned work (the telemetry push of each snapshot) runs beside the relay, as on the run time.
    services.spawn = m_tasks.spawner();
    m_link = std::make_unique<CoreLinkState>(m_sup, m_mirror, std::move(services), nullptr);
    (void)sup;
    return *m_link;
  }

  void TearDown() override {
    // The link has to end before the base tear-down stops the core, or a relay still at work could
    // react to the loss and attach again.
    testing::end_link(m_link, m_tasks);
    SupervisorTest::TearDown();
  }

  std::shared_ptr<sessions::CoreSessionRegistry> m_mirror = std::make_shared<sessions::CoreSessionRegistry>();
  std::unique_ptr<CoreLinkState> m_link;
  testing::SpawnedTasks m_tasks;
  std::mutex m_events_mutex;
  std::vector<std::pair<std::string, OrderedJson>> m_events;
};

// The link is left inactive on purpose, and both entry points must give the same refusal.
TEST_F(CoreLinkTest, CommandsAreRefusedWhileTheLinkIsNotEnabledWithoutReadingTheLock) {
  CoreLinkState& l = link();
  // A lock that would be read would show; none exists and none is made.
  auto r = core_client_for_command(l, "GET", "/server", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core_error(codes::kNotRunning, "The Quorix Chat core is not running.",
                                  std::string("the app is starting up or shutting down")));
  auto s = quorix_core_snapshot(l);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), r.error());
  // An attempt to launch would have created this folder, so its absence shows that the refusal
  // came first.
  EXPECT_FALSE(std::filesystem::exists(join_core_folder(m_data)));
}

// A read has no side effects, so it can be repeated on a new core after the old one failed to
// answer.
TEST_F(CoreLinkTest, AKilledCoreIsRelaunchedForAGetWithGenerationTwo) {
  CoreLinkState& l = link();
  // Enables commands without starting the relay, so the relaunch seen here is the command path's
  // own work.
  l.link_active = true;
  // The second round repeats everything in lower case, to show that the method is recognised as a
  // read in either spelling.
  for (std::string method : {"GET", "get"}) {
    SCOPED_TRACE(method);
    auto first = core_client_for_command(l, "GET", "/snapshot", std::nullopt);
    ASSERT_TRUE(first) << display(first.error());
    AttachmentRef const before = lock_core_supervisor(l.supervisor());
    ASSERT_TRUE(before);
    // SIGKILL gives the core no chance to remove its lock. The lock it leaves is stale, so a new
    // core is launched without a retirement.
    ASSERT_EQ(::kill(static_cast<pid_t>(before->pid), SIGKILL), 0);
    // While the process still counts as alive its lock does too, so the next command has to wait
    // until it is gone.
    ASSERT_TRUE(core_contract::eventually([&] {
      (void)release_exited_cores();
      return !core_contract::process_alive(static_cast<pid_t>(before->pid));
    }));

    // The read is sent again to a freshly launched core (after the restart guard's delay).
    auto again = core_client_for_command(l, method, "/snapshot", std::nullopt);
    ASSERT_TRUE(again) << display(again.error());
    AttachmentRef const after = lock_core_supervisor(l.supervisor());
    ASSERT_TRUE(after);
    EXPECT_EQ(after->generation, before->generation + 1);
    EXPECT_NE(after->instance_id, before->instance_id);
    // The answer itself comes from the new core; it is not left over from the first request.
    EXPECT_EQ((*again)["instance_id"], after->instance_id);
  }
  // The first round goes from generation 1 to 2. The second begins on that same core, kills it and
  // ends with 3.
  EXPECT_EQ(lock_core_supervisor(l.supervisor())->generation, 3u);
}

// The core may have acted on a write before it died, so sending it again could carry it out twice.
// The caller gets the error instead.
TEST_F(CoreLinkTest, APostToAKilledCoreIsNotResent) {
  CoreLinkState& l = link();
  l.link_active = true;
  auto status = core_client_for_command(l, "GET", "/server", std::nullopt);
  ASSERT_TRUE(status) << display(status.error());
  AttachmentRef const before = lock_core_supervisor(l.supervisor());
  ASSERT_EQ(::kill(static_cast<pid_t>(before->pid), SIGKILL), 0);
  ASSERT_TRUE(core_contract::eventually([&] {
    (void)release_exited_cores();
    return !core_contract::process_alive(static_cast<pid_t>(before->pid));
  }));

  auto r = core_client_for_command(l, "POST", "/server/stop", Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "CORE_UNREACHABLE");
  EXPECT_EQ(r.error().message, "The Quorix Chat core did not answer.");
  // The connection failed at once, with no time-out. That difference makes
  // keep_attachment_after_error answer false and lets the attachment go.
  EXPECT_FALSE(r.error().timed_out);
  // Dropped, and nothing was launched in its place.
  EXPECT_FALSE(lock_core_supervisor(l.supervisor()));
  EXPECT_EQ(l.supervisor().last_generation.load(), 1u);
  // The lock names no live process, so no replacement was started behind the caller's back.
  EXPECT_EQ(live_record(inspect_instance_lock(m_data, SystemProcessTable())), nullptr);
}

// What the client cannot send is refused before any request and says nothing about the core;
// an extension method is sent as it is. Neither drops the attachment nor registers again.
TEST_F(CoreLinkTest, RequestsTheClientCannotSendNeverDropTheAttachment) {
  CoreLinkState& l = link();
  l.link_active = true;
  ASSERT_TRUE(core_client_for_command(l, "GET", "/health", std::nullopt));
  for (std::string method : {"PROPFIND", "purge"}) {
    SCOPED_TRACE(method);
    auto r = core_client_for_command(l, method, "/health", std::nullopt);
    // The core may accept or reject these methods. What matters is that its answer is not mistaken
    // for a core that cannot be reached.
    if (!r) {
      EXPECT_NE(r.error().code, "CORE_UNREACHABLE") << display(r.error());
    }
  }
  // Covers spaces, control characters, a fragment, and steps up in plain and percent-encoded form.
  // The path with the NUL is given its length of 6, because a plain literal would end at the NUL.
  for (std::string const& path :
       std::vector<std::string>{"/a b", "/tab\there", "/line\nend", std::string("/nul\0x", 6), "/x#y", "/../health",
                                "/models/%2e%2E/../health", "/a/../../health", "/..?x=1"}) {
    SCOPED_TRACE(path);
    // Both methods, because a failed GET may be sent again and a POST may not; neither may get
    // that far with a bad path.
    for (std::string method : {"GET", "POST"}) {
      auto r = core_client_for_command(l, method, path,
                                       method == "POST" ? std::optional<Json>(Json::object()) : std::nullopt);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, "INVALID_ARGUMENT") << display(r.error());
    }
  }
  // Dots inside a segment are a name, not a step up.
  auto dots = core_client_for_command(l, "GET", "/models/a..b/x", std::nullopt);
  // The core may not know this model, so an error is allowed as long as it is not a complaint
  // about the path.
  if (!dots) {
    EXPECT_NE(dots.error().code, "INVALID_ARGUMENT") << display(dots.error());
  }
  AttachmentRef const after = lock_core_supervisor(l.supervisor());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->generation, 1u);
  // Equal to the attachment's generation, so nothing was dropped and attached again in between.
  EXPECT_EQ(l.supervisor().last_generation.load(), 1u);
}

// An error answer proves that the core is alive, so it must not be treated like a lost connection.
TEST_F(CoreLinkTest, ACoreErrorAnswerPassesThroughAndKeepsTheAttachment) {
  CoreLinkState& l = link();
  l.link_active = true;
  auto r = core_client_for_command(l, "POST", "/models/none/unload", Json::object());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().code, "CORE_UNREACHABLE");
  EXPECT_EQ(lock_core_supervisor(l.supervisor())->generation, 1u);
  // Lacks the leading slash and is refused with a message that names the path.
  auto bad = core_client_for_command(l, "GET", "snapshot", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), core_error(codes::kInvalidArgument, "A control path must start with '/': snapshot"));
}

TEST_F(CoreLinkTest, SnapshotAndStatusDescribeTheAttachedCore) {
  CoreLinkState& l = link();
  // Asked before the link is active: the status must answer without launching a core.
  OrderedJson idle = quorix_core_status(l);
  EXPECT_EQ(idle["running"], false);
  EXPECT_EQ(idle["expected_version"], "0.21.2");
  EXPECT_EQ(idle["attached"], nullptr);
  EXPECT_EQ(idle["command_error"], nullptr);
  // The command a launch would run. The first "resources" is the fixture's resource folder; the
  // second and "bin" are appended to it.
  EXPECT_EQ(idle["command"], core_contract::core_binary().string() + " daemon --data-folder " + m_data.string() +
                                 " --control-port 0 --resources-dir " +
                                 (m_tmp.path() / "resources" / "resources" / "bin").string() + " --telemetry off");

  l.link_active = true;
  auto snap = quorix_core_snapshot(l);
  ASSERT_TRUE(snap) << display(snap.error());
  AttachmentRef const a = lock_core_supervisor(l.supervisor());
  // OrderedJson keeps the order of insertion, so the position of the key can be checked too.
  EXPECT_EQ(snap->begin().key(), "generation");
  EXPECT_EQ((*snap)["generation"], a->generation);
  EXPECT_EQ((*snap)["snapshot"]["instance_id"], a->instance_id);
  // No relay runs in this test, so the snapshot command itself must have brought the mirror up to
  // date.
  EXPECT_EQ(m_mirror->generation(), a->generation);
  EXPECT_EQ(m_mirror->instance_id(), a->instance_id);

  OrderedJson status = quorix_core_status(l);
  OrderedJson expected;
  expected["instance_id"] = a->instance_id;
  expected["version"] = "0.21.2";
  expected["pid"] = a->pid;
  expected["generation"] = a->generation;
  expected["client_id"] = a->client_id;
  // The whole object is compared, so a field added to the status has to be added here as well.
  EXPECT_EQ(status["attached"], expected);

  // Without the core in the build, the status says so and still answers.
  m_env.unset(kCoreCmdVariable);
  // The status looks the command up again, so removing the variable shows while the core is still
  // attached.
  OrderedJson missing = quorix_core_status(l);
  EXPECT_EQ(missing["command"], nullptr);
  EXPECT_EQ(missing["command_error"]["code"], "CORE_NOT_INSTALLED");
}

// Runs the whole chain with a real model server: load command, core event, relay, mirror, and the
// events passed on to the app.
TEST_F(CoreLinkTest, TheMirrorFollowsSessionEventsThroughTheRelay) {
  auto const backend = core_contract::install_backend(m_tmp.path() / "backends");
  auto const model = core_contract::make_model(m_tmp.path() / "models", "m1.gguf");
  CoreLinkState& l = link();
  spawn_core_relay(l);
  // The relay attaches on its own thread, and a generation in the mirror is the sign that it has
  // got that far.
  ASSERT_TRUE(core_contract::eventually([&] { return m_mirror->generation().has_value(); }));
  EXPECT_TRUE(quorix_core_status(l)["running"].get<bool>());

  Json body = {{"model_path", model.string()}, {"backend_path", backend.string()}, {"ctx_size", 2048}};
  auto loaded = core_client_for_command(l, "POST", "/models/m1/load", body);
  ASSERT_TRUE(loaded) << display(loaded.error());
  // The mirror follows the event stream and not the answer to the load, so it may lag behind that
  // answer.
  ASSERT_TRUE(core_contract::eventually([&] { return m_mirror->sessions().size() == 1; }));
  sessions::CoreSession const s = m_mirror->sessions().front();
  EXPECT_EQ(s.model_id, "m1");
  // Port and key must equal those in the load answer, because whoever uses the mirror reaches the
  // model server with them.
  EXPECT_EQ(s.port, (*loaded)["port"].get<int>());
  EXPECT_EQ(s.api_key, (*loaded)["api_key"].get<std::string>());
  EXPECT_FALSE(s.api_key.empty());
  ASSERT_TRUE(s.pid);

  // The model server dies: the mirror lets the session go.
  ASSERT_EQ(::kill(static_cast<pid_t>(*s.pid), SIGKILL), 0);
  // Nobody asked for an unload, so the session can disappear only because the core noticed the
  // death and reported it.
  ASSERT_TRUE(core_contract::eventually([&] { return m_mirror->sessions().empty(); }));
  // The relay is still running and may add events while the list is read.
  std::lock_guard lock(m_events_mutex);
  bool started = false, died = false;
  for (auto const& [name, payload] : m_events) {
    started = started || name == "quorix-core://session:started";
    died = died || name == "quorix-core://session:died";
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(died);
}

// Ends the link in the orderly way, in contrast to the tests that kill the core.
TEST_F(CoreLinkTest, ShutdownStopsTheAppOwnedCoreAndDetaches) {
  CoreLinkState& l = link();
  spawn_core_relay(l);
  ASSERT_TRUE(core_contract::eventually([&] { return lock_core_supervisor(l.supervisor()) != nullptr; }));
  // Held across the shutdown: the supervisor gives up its attachment, but the pid is still needed
  // below.
  AttachmentRef const a = lock_core_supervisor(l.supervisor());
  shutdown_core_link(l);
  EXPECT_FALSE(l.link_active.load());
  EXPECT_FALSE(lock_core_supervisor(l.supervisor()));
  EXPECT_FALSE(quorix_core_status(l)["running"].get<bool>());
  // A core that was killed would have left its lock behind, so the missing file shows a regular
  // exit.
  EXPECT_FALSE(std::filesystem::exists(instance_lock_path(m_data)));
  // The lock goes just before the process ends.
  EXPECT_TRUE(core_contract::eventually([&] {
    (void)release_exited_cores();
    // Allows for the short time between the removal of the lock and the end of the process.
    return !core_contract::process_alive(static_cast<pid_t>(a->pid));
  }));
  // A second shutdown finds nothing to do.
  shutdown_core_link(l);
}

}  // namespace
}  // namespace qc::quorix_core
