// dispatch_core_event on a link that is not attached: what reaches the mirror, the hooks, the
// usage window and the front end for each kind of event.

#include "core/quorix_core/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qc::quorix_core {
namespace {

struct Emitted {
  std::string name;
  OrderedJson payload;
};

// Runs the dispatcher against a real CoreLinkState whose services and hooks only record what they
// are given. The tests never start the supervisor, so its data folder and engine just fill the
// configuration.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SupervisorConfig config;
    config.data_folder = std::filesystem::temp_directory_path() / "qc-dispatch-test-unused";
    config.engine = std::make_shared<http::Engine>();
    LinkServices services;
    services.emit = [this](std::string_view name, OrderedJson const& payload) -> tl::expected<void, std::string> {
      // Recorded before the refusal, so a test can see that an emit was tried even when it failed.
      m_emitted.push_back({std::string(name), payload});
      if (m_refuse_emits) return tl::make_unexpected(std::string("window gone"));
      return {};
    };
    services.spawn = [this](std::function<void()> task) {
      ++m_spawned;
      // Runs the task at once, so m_restored is already filled when dispatch returns.
      task();
    };
    // The link shares this mirror with the fixture, which lets the tests read the sessions without
    // asking the link.
    m_link = std::make_unique<CoreLinkState>(std::make_shared<CoreSupervisor>(std::move(config)), m_mirror,
                                             std::move(services), nullptr);
    m_link->hooks.api_request = [this](Json const& p) { m_inspected.push_back(p); };
    m_link->hooks.restore_public_api = [this](std::uint64_t g) { m_restored.push_back(g); };
    m_link->hooks.tell_core_inspector_state = [this] { ++m_inspector_pushes; };
  }

  void dispatch(std::string_view name, Json const& payload) { dispatch_core_event(*m_link, name, payload); }

  // A complete record that the mirror accepts; an object with model_id alone is refused as a
  // session.
  static Json session(std::string model_id, int port) {
    return {{"model_id", std::move(model_id)},
            {"port", port},
            {"model_path", "/m"},
            {"api_key", "k"},
            {"is_embedding", false}};
  }
  // The sessions are a parameter of type Json, so a test can also put entries in the list that are
  // not sessions.
  static Json snapshot(std::uint64_t generation, Json sessions) {
    return {{"generation", generation},
            {"snapshot", {{"instance_id", "i1"}, {"cursor", "i1:1"}, {"sessions", std::move(sessions)}}}};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto const& e : m_emitted) out.push_back(e.name);
    return out;
  }
  // Gives each session as "model_id:port", so that one comparison shows both which sessions are
  // held and whether a later record replaced an earlier one.
  std::vector<std::string> mirrored() const {
    std::vector<std::string> out;
    for (auto const& s : m_mirror->sessions()) out.push_back(s.model_id + ":" + std::to_string(s.port));
    return out;
  }

  std::shared_ptr<sessions::CoreSessionRegistry> m_mirror = std::make_shared<sessions::CoreSessionRegistry>();
  std::unique_ptr<CoreLinkState> m_link;
  std::vector<Emitted> m_emitted;
  // While true, the emit service answers an error after recording the event.
  bool m_refuse_emits = false;
  int m_spawned = 0;
  std::vector<Json> m_inspected;
  std::vector<std::uint64_t> m_restored;
  int m_inspector_pushes = 0;
};

TEST_F(DispatchTest, SnapshotsReplaceTheMirrorUnlessItIsNewer) {
  // Sessions before any snapshot change nothing, but are still re-emitted.
  dispatch("quorix-core://session:started", session("early", 1));
  EXPECT_TRUE(mirrored().empty());

  // Four entries go in and two come out: the plain text is skipped, and the second "a" replaces
  // port 1 with port 3.
  dispatch("quorix-core://snapshot",
           snapshot(9, Json::array({session("a", 1), Json("not a session"), session("b", 2), session("a", 3)})));
  EXPECT_EQ(m_mirror->generation(), 9u);
  EXPECT_EQ(m_mirror->instance_id(), "i1");
  EXPECT_EQ(mirrored(), (std::vector<std::string>{"a:3", "b:2"}));  // the later "a" wins

  // An older generation leaves the mirror, but is re-emitted and still spawns its restore.
  dispatch("quorix-core://snapshot", snapshot(7, Json::array()));
  EXPECT_EQ(m_mirror->generation(), 9u);
  EXPECT_EQ(mirrored(), (std::vector<std::string>{"a:3", "b:2"}));
  // The restore hook depends only on a readable generation, not on whether the mirror accepted the
  // snapshot, hence 7 after 9.
  EXPECT_EQ(m_restored, (std::vector<std::uint64_t>{9, 7}));
  EXPECT_EQ(m_inspector_pushes, 2);

  // A snapshot payload without a generation touches nothing but is passed on.
  dispatch("quorix-core://snapshot", Json{{"snapshot", snapshot(1, Json::array())["snapshot"]}});
  EXPECT_EQ(m_mirror->generation(), 9u);
  // Without a generation there is nothing to hand to the restore hook, so the count stays at two.
  EXPECT_EQ(m_restored.size(), 2u);
  EXPECT_EQ(names(), (std::vector<std::string>{"quorix-core://session:started", "quorix-core://snapshot",
                                               "quorix-core://snapshot", "quorix-core://snapshot"}));
  // The emitted snapshot is the payload as received.
  EXPECT_EQ(m_emitted[1].payload["generation"], 9);
  // The text entry and the first "a" are still in the emitted list, because only the mirror
  // filters.
  EXPECT_EQ(m_emitted[1].payload["snapshot"]["sessions"].size(), 4u);
}

TEST_F(DispatchTest, SessionEventsChangeABoundMirrorAndDetachesClearTheirGeneration) {
  // Binds the mirror to generation 3, which the session and detach steps below rely on.
  dispatch("quorix-core://snapshot", snapshot(3, Json::array({session("a", 1)})));
  struct Step {
    std::string_view event;
    Json payload;
    std::vector<std::string> after;
  };
  // The steps run in order on one mirror, so each expected list builds on the step before it;
  // inserting or moving a row changes what the later ones must expect. A removal with an unknown
  // or numeric model_id, and a detach with its generation as text, leave the mirror alone.
  std::vector<Step> const steps = {
      {"session:started", session("b", 2), {"a:1", "b:2"}},
      {"session:started", session("a", 5), {"a:5", "b:2"}},
      {"session:started", Json{{"model_id", "c"}}, {"a:5", "b:2"}},  // not a session: logged, dropped
      {"session:unloaded", Json{{"model_id", "zzz"}}, {"a:5", "b:2"}},
      {"session:unloaded", Json{{"model_id", 5}}, {"a:5", "b:2"}},
      {"session:died", Json{{"model_id", "b"}}, {"a:5"}},
      {"session:ctx-increased", Json{{"model_id", "a"}}, {"a:5"}},
      {"detached", Json{{"generation", 2}}, {"a:5"}},  // an older attachment's loss
      {"detached", Json{{"generation", "3"}}, {"a:5"}},
      {"detached", Json{{"generation", 3}}, {}},
      {"session:started", session("d", 4), {}},  // unbound again
  };
  for (Step const& s : steps) {
    SCOPED_TRACE(std::string(s.event) + " " + s.payload.dump());
    dispatch(std::string(kEventPrefix) + std::string(s.event), s.payload);
    EXPECT_EQ(mirrored(), s.after);
    // None of these events carries a taskId, so the last emitted event is the re-emitted one, even
    // where the mirror refused the payload.
    EXPECT_EQ(m_emitted.back().name, std::string(kEventPrefix) + std::string(s.event));
  }
  // The detach of generation 3 also took the generation and instance id away, and the later
  // session:started did not bring them back.
  EXPECT_FALSE(m_mirror->generation());
  EXPECT_EQ(m_mirror->instance_id(), "");
}

TEST_F(DispatchTest, CoreDownloadsBecomeDownloadEvents) {
  struct Case {
    std::string_view event;
    Json payload;
    std::vector<std::string> names;
    std::string extra;  // the download event's payload, when there is one
  };
  // An empty `extra` means that no download event is expected. Progress payloads are cut down to
  // the two counters, so "x" is dropped, and missing counters become 0. A stage must be an object:
  // the text "verifying" gives no download event.
  std::vector<Case> const cases = {
      {"download:progress", Json{{"taskId", ""}, {"transferred", 1}}, {"quorix-core://download:progress"}, ""},
      {"download:progress", Json{{"transferred", 1}}, {"quorix-core://download:progress"}, ""},
      {"download:progress",
       Json{{"taskId", "t1"}, {"transferred", 5}, {"total", 9}, {"x", 1}},
       {"quorix-core://download:progress", "download-t1"},
       R"({"transferred":5,"total":9})"},
      {"download:progress",
       Json{{"taskId", "t1"}},
       {"quorix-core://download:progress", "download-t1"},
       R"({"transferred":0,"total":0})"},
      {"download:stage", Json{{"taskId", "t2"}, {"stage", "verifying"}}, {"quorix-core://download:stage"}, ""},
      {"download:stage",
       Json{{"taskId", "t2"}, {"stage", {{"kind", "retrying"}, {"attempt", 2}}}},
       {"quorix-core://download:stage", "download-t2"},
       R"({"transferred":0,"total":0,"stage":{"attempt":2,"kind":"retrying"}})"},
      {"other:event", Json{{"taskId", "t3"}}, {"quorix-core://other:event"}, ""},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.event) + " " + c.payload.dump());
    m_emitted.clear();
    dispatch(std::string(kEventPrefix) + std::string(c.event), c.payload);
    EXPECT_EQ(names(), c.names);
    // The first event is the payload as received; the derived download event, if there is one,
    // comes last.
    EXPECT_EQ(m_emitted.front().payload, OrderedJson(c.payload));
    if (!c.extra.empty()) {
      EXPECT_EQ(m_emitted.back().payload.dump(), c.extra);
    }
  }
  // A refused emit is logged; the download event is still tried.
  m_emitted.clear();
  m_refuse_emits = true;
  dispatch("quorix-core://download:progress", Json{{"taskId", "t9"}});
  EXPECT_EQ(names(), (std::vector<std::string>{"quorix-core://download:progress", "download-t9"}));
}

TEST_F(DispatchTest, ApiRequestsAreCountedAndInspectedButNeverEmitted) {
  // Only the finished request with its observation adds to the usage counts, while the inspector
  // hook receives both phases: two inspected, one counted.
  Json const finished = {{"id", "r1"},
                         {"phase", "finished"},
                         {"observation", {{"endpoint", "chat/completions"}, {"method", "POST"}, {"status", 200}}}};
  dispatch("quorix-core://api:request", Json{{"id", "r1"}, {"phase", "started"}});
  dispatch("quorix-core://api:request", finished);
  EXPECT_TRUE(m_emitted.empty());
  EXPECT_EQ(m_inspected.size(), 2u);
  auto window = m_link->usage().current();
  ASSERT_TRUE(window);
  EXPECT_EQ(window->request_count, 1u);
  EXPECT_EQ(window->success_count, 1u);
  m_link->usage().stop();
}

}  // namespace
}  // namespace qc::quorix_core
