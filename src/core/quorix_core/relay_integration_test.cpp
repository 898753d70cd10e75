// The relay, its event dispatch, the usage window and the link's shutdown against the real core
// process (started from the build tree in test mode), whose test routes publish events, end or
// break the event streams and expire registrations.

#include "core/quorix_core/dispatch.h"
#include "core/quorix_core/link.h"
#include "core/quorix_core/link_test_support.h"
#include "core/quorix_core/relay.h"
#include "testing/core-contract/harness.h"
#include "utils/log_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

namespace qc::quorix_core {
namespace {

using core_contract::TempDir;
using log::testing::LogCapture;
using namespace std::chrono_literals;

// Runs the relay against a real core process and checks what reaches the front end, the session
// mirror, the log and the core's own record of requests. Each test may set a scenario, then builds
// the link, then starts the relay. The order matters, because the core reads its scenario from the
// environment it is launched with. The link's emit callback appends to one list under a mutex, and
// the tests wait on that list by name, starting index and generation. Events are published through
// the core's test routes with the same command call the application uses, so they travel the whole
// way back over the stream. The last group of tests covers shutdown, with and without a running
// relay.
struct Emitted {
  std::string name;
  Json payload;
};

// Members are destroyed in reverse order of declaration, so the event list and its mutex go before
// the link whose emit callback writes to them. That is why TearDown ends the link explicitly
// instead of leaving it to the destructors.
class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log capture is shared by all tests in the process, and many of them expect a message
    // exactly once, so entries of an earlier test must not be counted.
    LogCapture::get().clear();
    m_data = m_tmp.path() / "data";
    std::filesystem::create_directories(m_data);
    m_env.set(std::string(kCoreCmdVariable), core_contract::core_binary().string());
    // Cores launched from here inherit the test mode and the scenario.
    ::setenv("QUORIX_CORE_TEST_MODE", "1", 1);
    // Sets the default scenario, so a test that never calls scenario() still gets the one-second
    // heartbeat. A later call overwrites it, but has to come before the relay or a command
    // launches the core.
    scenario(Json::object());
  }

  void TearDown() override {
    // The link has to end before the environment variables go, since a relay that is still running
    // could launch another core on its next pass.
    testing::end_link(m_link, m_tasks);
    (void)release_exited_cores();
    ::unsetenv("QUORIX_CORE_SCENARIO");
    ::unsetenv("QUORIX_CORE_TEST_MODE");
  }

  // The next launched core's scenario; heartbeats come every second unless it says otherwise.
  static void scenario(Json s) {
    if (!s.contains("heartbeat_interval_ms")) s["heartbeat_interval_ms"] = 1000;
    ::setenv("QUORIX_CORE_SCENARIO", s.dump().c_str(), 1);
  }

  // Builds the link without attaching: nothing is launched until the relay or a command asks for a
  // core. A short control_timeout lets a test provoke timeouts quickly, and a fake usage_clock
  // lets it move the usage window on by hand.
  CoreLinkState& link(Duration control_timeout = 15s, utils::Clock& usage_clock = utils::real_clock()) {
    SupervisorConfig c;
    c.data_folder = m_data;
    c.resource_folder = m_tmp.path() / "resources";
    c.engine = std::make_shared<http::Engine>();
    c.environment = &m_env;
    c.control_timeout = control_timeout;
    auto sup = std::make_shared<CoreSupervisor>(std::move(c));
    LinkServices services;
    services.emit = [this](std::string_view name, OrderedJson const& payload) -> tl::expected<void, std::string> {
      // The callback runs on the relay's side while the test thread reads the list, so both sides
      // take this mutex. Entries are only ever appended, which keeps an index returned by
      // wait_event valid for the rest of the test.
      std::lock_guard lock(m_events_mutex);
      m_events.push_back({std::string(name), Json(payload)});
      return {};
    };
    services.spawn = m_tasks.spawner();
    m_link = std::make_unique<CoreLinkState>(sup, m_mirror, std::move(services), nullptr, usage_clock);
    return *m_link;
  }

  // Starts the relay and waits for its first snapshot; answers the attachment.
  AttachmentRef start(CoreLinkState& l) {
    spawn_core_relay(l);
    auto first = wait_event(kSnapshotEvent);
    // A fatal gtest assertion cannot be used in a function that returns a value, so a missing
    // snapshot is recorded here and null is returned. Callers stop with their own ASSERT_TRUE.
    EXPECT_TRUE(first);
    if (!first) return nullptr;
    return lock_core_supervisor(l.supervisor());
  }

  // The index of the first event at or after `from` named `name` (and matching `match`).
  std::optional<std::size_t> wait_event(std::string_view name, std::size_t from = 0,
                                        std::function<bool(Json const&)> const& match = {}) {
    std::optional<std::size_t> found;
    // The lock is taken anew for each poll and released in between, so the relay can append while
    // the test waits. The match function runs with the lock held and must not call event(),
    // event_count() or count_named(), which would lock the same mutex again. When nothing turns up
    // in time, found stays empty.
    core_contract::eventually([&] {
      std::lock_guard lock(m_events_mutex);
      for (std::size_t i = from; i < m_events.size(); ++i)
        if (m_events[i].name == name && (!match || match(m_events[i].payload))) {
          found = i;
          return true;
        }
      return false;
    });
    return found;
  }
  Emitted event(std::size_t i) {
    std::lock_guard lock(m_events_mutex);
    return m_events.at(i);
  }
  std::size_t event_count() {
    std::lock_guard lock(m_events_mutex);
    return m_events.size();
  }
  std::size_t count_named(std::string_view name) {
    std::lock_guard lock(m_events_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_events.begin(), m_events.end(), [&](Emitted const& e) { return e.name == name; }));
  }
  // A payload without a generation counts as 0, which matches none of the generations awaited
  // here, as the first attachment has generation 1.
  static std::function<bool(Json const&)> generation_is(std::uint64_t g) {
    return [g](Json const& p) { return p.value("generation", std::uint64_t{0}) == g; };
  }

  // Goes through the command path, so it attaches again if the attachment has been dropped; one
  // test relies on that. A failure is recorded and answered with a null value, so the caller
  // carries on.
  Json core(std::string_view method, std::string_view path, std::optional<Json> body = std::nullopt) {
    auto r = core_client_for_command(*m_link, method, path, body);
    EXPECT_TRUE(r) << display(r.error());
    return r ? *r : Json();
  }
  void publish(Json body) { core("POST", "/test/events", std::move(body)); }
  // The requests the attached core received to `path` (below the control prefix).
  std::vector<Json> requests_to(std::string_view method, std::string_view path) {
    std::vector<Json> out;
    // The core records full paths, so the control prefix is put in front before comparing. Asking
    // for the list is itself a command through the link.
    for (auto const& r : core("GET", "/test/requests"))
      if (r["method"] == method && r["path"] == std::string(kControlPrefix) + std::string(path)) out.push_back(r);
    return out;
  }

  TempDir m_tmp;
  std::filesystem::path m_data;
  platform::FakeEnvironment m_env;
  std::shared_ptr<sessions::CoreSessionRegistry> m_mirror = std::make_shared<sessions::CoreSessionRegistry>();
  utils::FakeClock m_usage_clock;  // outlives the link, whose usage window may sleep on it
  std::unique_ptr<CoreLinkState> m_link;
  testing::SpawnedTasks m_tasks;
  std::mutex m_events_mutex;
  std::vector<Emitted> m_events;
};

// The parameter is the JSON text of the scenario's "sse" object, which selects line endings, split
// data lines and comments. The expectations are the same for each style, because framing must not
// show in the payloads.
class RelayFramingTest : public RelayTest, public ::testing::WithParamInterface<char const*> {};

TEST_P(RelayFramingTest, EventsOfEveryWireStyleReachTheFrontEndAsSent) {
  Json sse = Json::parse(GetParam());
  sse["non_json_event"] = true;
  scenario({{"sse", sse}});
  CoreLinkState& l = link();
  ASSERT_TRUE(start(l));
  // The core's first event carries the text "hello" as data.
  auto raw = wait_event("quorix-core://test:raw");
  ASSERT_TRUE(raw);
  EXPECT_EQ(event(*raw).payload, Json({{"raw", "hello"}}));

  // The text holds a line break and a two-byte character, and one value is an empty object, so a
  // framing style that disturbed the data would show up in the comparison.
  Json const nested = {{"a", {1, 2}}, {"text", "two\nlines \xc3\xa9"}, {"empty", Json::object()}};
  publish({{"events",
            {{{"event", "test:json"}, {"data", nested}},
             {{"event", "test:plain"}, {"data", "not json"}, {"raw", true}},
             {{"event", "download:progress"}, {"data", {{"taskId", "t1"}, {"transferred", 3}, {"total", 9}}}}}}});
  auto json_event = wait_event("quorix-core://test:json");
  ASSERT_TRUE(json_event);
  EXPECT_EQ(event(*json_event).payload, nested);
  auto plain = wait_event("quorix-core://test:plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(event(*plain).payload, Json({{"raw", "not json"}}));
  auto download = wait_event("download-t1");
  ASSERT_TRUE(download);
  // The taskId has moved into the event name, so the payload keeps only the two counters. With
  // taskId "t1" the name becomes "download-t1".
  EXPECT_EQ(event(*download).payload, Json({{"transferred", 3}, {"total", 9}}));
  // In stream order, the core's download event before its download-<taskId>.
  auto relayed = wait_event("quorix-core://download:progress");
  ASSERT_TRUE(relayed);
  EXPECT_LT(*json_event, *plain);
  EXPECT_LT(*plain, *relayed);
  EXPECT_LT(*relayed, *download);
  EXPECT_EQ(count_named(kDetachedEvent), 0u);
}

INSTANTIATE_TEST_SUITE_P(Styles, RelayFramingTest,
                         ::testing::Values(R"({})", R"({"crlf":true})", R"({"multiline_data":true,"comments":true})",
                                           R"({"crlf":true,"multiline_data":true,"comments":true})"));

TEST_F(RelayTest, BytesThatAreNotUtf8AreRecoveredWithASnapshotAndTheStreamResumesFromItsCursor) {
  CoreLinkState& l = link();
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  // Recovery keeps the generation, so the generation cannot tell the new snapshot from the first
  // one. Only events from this index on count as the recovery.
  std::size_t const before = event_count();
  // Both in one chunk: the good event before the bad block goes with it.
  publish({{"events", {{{"event", "test:first"}}, {{"event", "test:bytes"}, {"data_hex", "6869fffe"}}}}});
  auto detached = wait_event(kDetachedEvent, before);
  ASSERT_TRUE(detached);
  EXPECT_EQ(event(*detached).payload, Json({{"generation", a->generation}}));
  auto snapshot = wait_event(kSnapshotEvent, *detached);
  ASSERT_TRUE(snapshot);
  Json const s = event(*snapshot).payload;
  // The attachment stays: same generation, same instance.
  EXPECT_EQ(s["generation"], a->generation);
  EXPECT_EQ(s["snapshot"]["instance_id"], a->instance_id);
  EXPECT_EQ(lock_core_supervisor(l.supervisor())->generation, a->generation);
  EXPECT_EQ(LogCapture::get().count("[quorix-core] event stream could not be decoded: CORE_UNREACHABLE: The core's "
                                    "event stream was not valid UTF-8. ("),
            1u);

  // The next pass opens the stream after the snapshot's cursor.
  std::string const cursor = s["snapshot"]["cursor"].get<std::string>();
  // The comparison is exact: the cursor must be the only query parameter. It is polled because the
  // snapshot is emitted before the stream is opened.
  EXPECT_TRUE(core_contract::eventually([&] {
    for (auto const& r : requests_to("GET", "/events"))
      if (r["params"] == Json({{"cursor", cursor}})) return true;
    return false;
  }));
  publish({{"event", "test:after"}});
  ASSERT_TRUE(wait_event("quorix-core://test:after"));
  // These counts are conclusive only after "test:after" has arrived. Events come in stream order,
  // so a replay of the earlier ones would already be in the list.
  EXPECT_EQ(count_named("quorix-core://test:first"), 0u);
  EXPECT_EQ(count_named("quorix-core://test:bytes"), 0u);
  EXPECT_EQ(m_mirror->generation(), a->generation);
}

TEST_F(RelayTest, ASessionEventThatGivesAKeyTwiceIsRelayedButNeverMirrored) {
  CoreLinkState& l = link();
  ASSERT_TRUE(start(l));
  std::size_t const before = event_count();
  // The first event is sent as raw text because a Json object holds each key once, and the
  // repeated "port" would be lost before it reached the wire. The second event is a well-formed
  // control, showing that the mirror does take sessions from this stream.
  publish({{"events",
            {{{"event", "session:started"}, {"data", R"({"port":5001,"model_id":"twice","port":5002})"}, {"raw", true}},
             {{"event", "session:started"}, {"data", {{"port", 5003}, {"model_id", "once"}}}}}}});
  // Each event reaches the mirror before the front end, in stream order.
  auto once = wait_event("quorix-core://session:started", before,
                         [](Json const& p) { return p.value("model_id", "") == "once"; });
  ASSERT_TRUE(once);
  auto twice = wait_event("quorix-core://session:started", before,
                          [](Json const& p) { return p.value("model_id", "") == "twice"; });
  ASSERT_TRUE(twice);
  EXPECT_LT(*twice, *once);
  std::vector<std::string> mirrored;
  // The mirror can be read without waiting: "once" has already reached the front end, "twice" came
  // before it in the stream, and each event passes the mirror first.
  for (auto const& s : m_mirror->sessions()) mirrored.push_back(s.model_id);
  EXPECT_EQ(mirrored, std::vector<std::string>{"once"});
}

TEST_F(RelayTest, AResyncEventAsksForASnapshotAndDropsTheRestOfItsChunk) {
  CoreLinkState& l = link();
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  std::size_t const before = event_count();
  // The three events are published in one request. "test:one" stands before the resync and is
  // still dispatched, unlike in the UTF-8 case, where the good event ahead of the bad block is
  // lost too.
  publish({{"events", {{{"event", "test:one"}}, {{"event", "resync"}}, {{"event", "test:two"}}}}});
  auto one = wait_event("quorix-core://test:one", before);
  ASSERT_TRUE(one);
  auto detached = wait_event(kDetachedEvent, *one, generation_is(a->generation));
  ASSERT_TRUE(detached);
  auto snapshot = wait_event(kSnapshotEvent, *detached, generation_is(a->generation));
  ASSERT_TRUE(snapshot);
  // The snapshot covers "test:two": resuming after its cursor never replays it.
  publish({{"event", "test:three"}});
  // Seeing "test:three" after the snapshot proves the new stream is running, so the zero counts
  // below are not merely a matter of looking too early.
  ASSERT_TRUE(wait_event("quorix-core://test:three", *snapshot));
  EXPECT_EQ(count_named("quorix-core://test:two"), 0u);
  EXPECT_EQ(count_named("quorix-core://resync"), 0u);
  EXPECT_EQ(lock_core_supervisor(l.supervisor())->generation, a->generation);
}

TEST_F(RelayTest, AnExpiredRegistrationDetachesAndRegistersAgain) {
  CoreLinkState& l = link();
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  // Only the registration is ended; the core process lives on. The relay must therefore come back
  // with the next generation and a new client id, but with the same instance id.
  core("POST", "/test/clients/expire", Json::object());
  auto detached = wait_event(kDetachedEvent, 0, generation_is(a->generation));
  ASSERT_TRUE(detached);
  auto snapshot = wait_event(kSnapshotEvent, *detached, generation_is(a->generation + 1));
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(LogCapture::get().count("[quorix-core] client registration expired; reattaching"), 1u);
  AttachmentRef const again = lock_core_supervisor(l.supervisor());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->instance_id, a->instance_id);
  EXPECT_NE(again->client_id, a->client_id);
  // One registration from the start and one after the expiry. A third would mean that the relay
  // had registered more often than needed.
  EXPECT_EQ(requests_to("POST", "/clients").size(), 2u);
  // The new registration's heartbeats are answered.
  EXPECT_TRUE(core_contract::eventually(
      [&] { return !requests_to("POST", "/clients/" + again->client_id + "/heartbeat").empty(); }));
  EXPECT_EQ(m_mirror->generation(), a->generation + 1);
}

TEST_F(RelayTest, AStreamThatEndsOrBreaksIsALossAndTheRelayAttachesAgain) {
  CoreLinkState& l = link();
  AttachmentRef a = start(l);
  ASSERT_TRUE(a);
  struct Case {
    std::string_view route;
    std::string_view logged;
  };
  std::vector<Case> const cases = {
      {"/test/streams/end", "[quorix-core] event stream ended"},
      {"/test/streams/break", "[quorix-core] event stream broke: CORE_UNREACHABLE: "},
  };
  // Both cases run on the same link, one after the other. The attachment is read again at the end
  // of each round, so the awaited generations go from 1 to 2 and then from 2 to 3.
  for (Case const& c : cases) {
    SCOPED_TRACE(c.route);
    std::size_t const before = event_count();
    core("POST", c.route, Json::object());
    auto detached = wait_event(kDetachedEvent, before, generation_is(a->generation));
    ASSERT_TRUE(detached);
    ASSERT_TRUE(wait_event(kSnapshotEvent, *detached, generation_is(a->generation + 1)));
    EXPECT_EQ(LogCapture::get().count(c.logged), 1u);
    EXPECT_EQ(LogCapture::get().count("[quorix-core] dropping attachment to instance " + a->instance_id +
                                      " (generation " + std::to_string(a->generation) + ")"),
              1u);
    a = lock_core_supervisor(l.supervisor());
    ASSERT_TRUE(a);
    // Events flow on the new stream.
    std::string const name = "test:after" + std::string(c.route.substr(c.route.rfind('/') + 1));
    publish({{"event", name}});
    ASSERT_TRUE(wait_event("quorix-core://" + name, *detached));
  }
}

TEST_F(RelayTest, AStreamThatWillNotOpenIsALoss) {
  // With "times" at 1 only the first GET /events is refused, so the next pass can open its stream.
  scenario({{"routes",
             {{{"method", "GET"},
               {"path", "/events"},
               {"status", 503},
               {"body", R"({"error":{"code":"BUSY","message":"Not now.","details":"try later"}})"},
               {"times", 1}}}}});
  CoreLinkState& l = link();
  // The relay is spawned directly instead of through start(), which reads the current attachment
  // after the first snapshot. Here that attachment is lost at once, so the test names generations
  // 1 and 2 itself.
  spawn_core_relay(l);
  auto detached = wait_event(kDetachedEvent, 0, generation_is(1));
  ASSERT_TRUE(detached);
  ASSERT_TRUE(wait_event(kSnapshotEvent, *detached, generation_is(2)));
  // The logged text is built from the scenario's body as code, message and then the details in
  // brackets.
  EXPECT_EQ(LogCapture::get().count("[quorix-core] event stream would not open: BUSY: Not now. (try later)"), 1u);
  // The first snapshot (of the registration) came before the loss.
  auto first = wait_event(kSnapshotEvent);
  ASSERT_TRUE(first);
  EXPECT_LT(*first, *detached);
}

TEST_F(RelayTest, TimedOutHeartbeatsOfACoreThatStillOwnsTheFolderKeepTheStream) {
  // Each of the first two heartbeats is held for 2500 ms while the link waits only 1 s, so both
  // time out. Later ones no longer match the route and are answered normally.
  scenario({{"routes",
             {{{"method", "POST"},
               {"path", "/clients/*/heartbeat"},
               {"delay_ms", 2500},
               {"status", 200},
               {"body", R"({"ok":true})"},
               {"times", 2}}}}});
  CoreLinkState& l = link(1s);
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  ASSERT_TRUE(core_contract::eventually(
      [] { return LogCapture::get().count("[quorix-core] the core answers heartbeats again after ") == 1; }, 30s));
  // Two heartbeats time out but the message is expected once, so a run of timeouts must not fill
  // the log.
  EXPECT_EQ(LogCapture::get().count("[quorix-core] heartbeat timed out, but the core's process still owns the folder; "
                                    "staying attached: CORE_UNREACHABLE: The Quorix Chat core did not answer."),
            1u);
  EXPECT_EQ(count_named(kDetachedEvent), 0u);
  EXPECT_EQ(lock_core_supervisor(l.supervisor())->generation, a->generation);
  publish({{"event", "test:still"}});
  EXPECT_TRUE(wait_event("quorix-core://test:still"));
}

TEST_F(RelayTest, ANewInstanceIsFollowedFromItsRegistrationSnapshotWithoutTheOldCursor) {
  CoreLinkState& l = link();
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  // Lets the relay make progress on the old instance's stream before the kill, so that there is an
  // old position it could wrongly carry over.
  publish({{"event", "test:moved"}});
  ASSERT_TRUE(wait_event("quorix-core://test:moved"));
  // SIGKILL cannot be handled, so the core gets no chance to end its stream or tidy up, as in a
  // crash.
  ASSERT_EQ(::kill(static_cast<pid_t>(a->pid), SIGKILL), 0);
  auto detached = wait_event(kDetachedEvent, 0, generation_is(a->generation));
  ASSERT_TRUE(detached);
  auto snapshot = wait_event(kSnapshotEvent, *detached, generation_is(a->generation + 1));
  ASSERT_TRUE(snapshot);
  Json const s = event(*snapshot).payload;
  EXPECT_NE(s["snapshot"]["instance_id"], a->instance_id);
  EXPECT_EQ(m_mirror->instance_id(), s["snapshot"]["instance_id"].get<std::string>());
  // The new core's stream was opened after its own registration snapshot, never with the old
  // instance's cursor.
  std::vector<Json> opened;
  // The snapshot reaches the front end before the relay sends GET /events, so the request may not
  // be recorded yet when the snapshot has been seen.
  ASSERT_TRUE(core_contract::eventually([&] {
    opened = requests_to("GET", "/events");
    return !opened.empty();
  }));
  for (auto const& r : opened) EXPECT_EQ(r["params"], Json({{"cursor", s["snapshot"]["cursor"]}})) << r.dump();
  // rfind with position 0 only looks at the start of the string, so this checks that the cursor
  // begins with the new instance's id followed by a colon.
  EXPECT_EQ(s["snapshot"]["cursor"].get<std::string>().rfind(s["snapshot"]["instance_id"].get<std::string>() + ":", 0),
            0u);
}

TEST_F(RelayTest, FinishedApiRequestsAreSummarisedEveryPeriodAndNeverRelayed) {
  utils::FakeClock& clock = m_usage_clock;
  CoreLinkState& l = link(15s, clock);
  ASSERT_TRUE(start(l));
  Json const observation = {
      {"endpoint", "chat/completions"}, {"method", "POST"}, {"status", 200}, {"latency_ms", 40}, {"model_id", "m1"},
      {"backend", "llamacpp"}};
  publish({{"events",
            {{{"event", "api:request"}, {"data", {{"id", "r1"}, {"phase", "started"}}}},
             {{"event", "api:request"}, {"data", {{"id", "r1"}, {"phase", "finished"}, {"observation", observation}}}},
             {{"event", "test:marker"}}}}});
  // The marker is last in the batch, so once it arrives both api:request events have been handled
  // and the zero count below is meaningful.
  ASSERT_TRUE(wait_event("quorix-core://test:marker"));
  EXPECT_EQ(count_named("quorix-core://api:request"), 0u);
  auto window = l.usage().current();
  ASSERT_TRUE(window);
  // Two events were sent for request "r1", but only the finished one carries an observation and
  // counts.
  EXPECT_EQ(window->request_count, 1u);

  // The window must already be sleeping on the fake clock before time moves; a sleep begun after
  // the advance would not see the period pass.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(kSummaryPeriod);
  auto summary = wait_event(kSummaryEvent);
  ASSERT_TRUE(summary);
  Json const s = event(*summary).payload;
  EXPECT_EQ(s["source"], "local_api_server");
  EXPECT_EQ(s["request_count"], 1);
  EXPECT_EQ(s["latency_avg_ms"], 40);
  // Three minutes of fake time. With a single observation the average latency is simply its 40 ms.
  EXPECT_EQ(s["window_duration_ms"], 180'000);
  EXPECT_EQ(s["models_used"], Json::array({"m1"}));
  EXPECT_EQ(s["backend_counts"], Json({{"llamacpp", 1}}));
  l.usage().stop();
}

// The link's shutdown.

TEST_F(RelayTest, ShutdownWithoutARelayRetiresTheAppCoreOfTheFolder) {
  // The test starts this core itself and no relay ever attaches, so the link has to find it
  // through the data folder alone.
  core_contract::Core running(m_data);
  ASSERT_TRUE(running.wait_ready());
  CoreLinkState& l = link();
  shutdown_core_link(l);
  // The wait for the lock is part of the shutdown.
  EXPECT_FALSE(std::filesystem::exists(running.lock_path()));
  auto ended = running.process().wait(20s);
  ASSERT_TRUE(ended);
  // Exit code 0 shows that the core ended by itself after being asked, and was not killed by a
  // signal.
  EXPECT_EQ(ended->exit_code, 0);
  EXPECT_EQ(LogCapture::get().count("could not shut down app-owned core"), 0u);
  EXPECT_FALSE(l.link_active.load());
  // A second call has nothing to do: no attach, no lock read.
  shutdown_core_link(l);
  EXPECT_FALSE(lock_core_supervisor(l.supervisor()));
}

// A command that drops the attachment and attaches again leaves the relay's registration behind
// unless something sends it away; the core then refuses the exit's shutdown ("Another client is
// still attached") and outlives the app. The relay follows the newer registration, and the
// exit stops the core.
TEST_F(RelayTest, AfterACommandReattachedTheRelayFollowsAndTheExitStopsTheCore) {
  CoreLinkState& l = link();
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  // Only generation 1 is named. The health call that follows registers a new client as generation
  // 2, while the relay still holds its stream from the first registration.
  ASSERT_TRUE(drop_attachment(l.supervisor(), a->generation));  // as the command path drops
  core("GET", "/health");                                       // and attaches again
  AttachmentRef const b = lock_core_supervisor(l.supervisor());
  ASSERT_TRUE(b);
  ASSERT_EQ(b->generation, a->generation + 1);
  EXPECT_TRUE(wait_event(kSnapshotEvent, 0, generation_is(b->generation))) << "the relay follows generation 2";
  EXPECT_TRUE(core_contract::eventually(
      [&] { return !requests_to("POST", "/clients/" + b->client_id + "/heartbeat").empty(); }));

  shutdown_core_link(l);
  EXPECT_EQ(LogCapture::get().count("could not shut down app-owned core"), 0u);
  EXPECT_FALSE(std::filesystem::exists(instance_lock_path(m_data)));
  // An exited child keeps its process id until it is waited for, so exited cores are released on
  // each poll before the id is checked.
  EXPECT_TRUE(core_contract::eventually([&] {
    (void)release_exited_cores();
    return !core_contract::process_alive(static_cast<pid_t>(a->pid));
  })) << "no core process stays after the exit";
}

TEST_F(RelayTest, ShutdownLeavesACoreOfAnotherScopeRunningAndWarns) {
  // The "cli" scope makes this a core the application does not own. The checks below confirm from
  // three sides that it was left alone: the process runs, its lock file exists and it still
  // answers.
  core_contract::Core running(m_data, core_contract::with_scenario(R"({"owner_scope":"cli"})"));
  ASSERT_TRUE(running.wait_ready());
  CoreLinkState& l = link();
  shutdown_core_link(l);
  EXPECT_EQ(LogCapture::get().count("[quorix-core] could not shut down app-owned core: "), 1u);
  EXPECT_TRUE(running.process().running());
  EXPECT_TRUE(std::filesystem::exists(running.lock_path()));
  EXPECT_EQ(running.call("GET", "/health").status, 200);
}

TEST_F(RelayTest, AFailedDetachStillWaitsForTheLockToGo) {
  // No "times" is given, so each detach is refused. The shutdown must log that and still go on to
  // stop the core and wait for its lock.
  scenario({{"routes",
             {{{"method", "DELETE"},
               {"path", "/clients/*"},
               {"status", 500},
               {"body", R"({"error":{"code":"INTERNAL","message":"No."}})"}}}}});
  CoreLinkState& l = link();
  AttachmentRef const a = start(l);
  ASSERT_TRUE(a);
  shutdown_core_link(l);
  EXPECT_EQ(LogCapture::get().count("[quorix-core] detach was not acknowledged: INTERNAL: No."), 1u);
  EXPECT_FALSE(std::filesystem::exists(instance_lock_path(m_data)));
  EXPECT_EQ(LogCapture::get().count("could not shut down app-owned core"), 0u);
  EXPECT_FALSE(relay_running(l));
}

TEST_F(RelayTest, ShutdownWaitsForCommandsInFlightAndRefusesLaterOnes) {
  scenario({{"routes",
             {{{"method", "POST"},
               {"path", "/test/echo/slow"},
               {"delay_ms", 1500},
               {"status", 200},
               {"body", R"({"slow":true})"}}}}});
  CoreLinkState& l = link();
  ASSERT_TRUE(start(l));
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };
  tl::expected<Json, CoreError> slow = Json();
  std::thread caller([&] {
    slow = core_client_for_command(l, "POST", "/test/echo/slow", Json::object());
    note("call");
  });
  // Shutdown may begin only when the core has received the slow request; otherwise the call might
  // not be in flight yet and could be refused. The polling sends commands of its own while the
  // slow one is pending.
  ASSERT_TRUE(core_contract::eventually([&] { return !requests_to("POST", "/test/echo/slow").empty(); }));
  tl::expected<Json, CoreError> late = Json();
  // Waits for the flag to drop before calling, so this command falls after the start of the
  // shutdown and must get link_inactive_error, not an answer from the core.
  std::thread latecomer([&] {
    while (l.link_active.load()) std::this_thread::sleep_for(5ms);
    late = core_client_for_command(l, "GET", "/health", std::nullopt);
  });
  shutdown_core_link(l);
  note("shutdown");
  // Both threads are joined before slow, late and order are read, since slow and late are written
  // without a lock.
  caller.join();
  latecomer.join();
  EXPECT_EQ(order, (std::vector<std::string>{"call", "shutdown"}));
  ASSERT_TRUE(slow) << display(slow.error());
  EXPECT_EQ(*slow, Json({{"slow", true}}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), link_inactive_error());
  EXPECT_FALSE(std::filesystem::exists(instance_lock_path(m_data)));
}

}  // namespace
}  // namespace qc::quorix_core
