/*
 * Exercises the application handle against a hand-driven loop and a sink that records deliveries,
 * so results can be checked without a real window. Calls go in through the fixture's invoke(),
 * while channel and event messages are read back from the sink in delivery order. Tests of the
 * state registry, the JSON store and the page path stand on their own and need no App; the store
 * tests work in a temporary directory that they remove at the end.
 */
#include "platform/shell/app.h"
#include "platform/shell/page_path.h"

#include "platform/shell/store.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <set>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace qc::shell {
namespace {

// The loop and the sink are declared before the App because it keeps references to both: members
// are destroyed in reverse order, so the App goes first. The empty Executors make spawned tasks
// run inline on the calling thread.
struct AppFixture : ::testing::Test {
  ManualLoop loop;
  RecordingSink sink;
  App app{loop, sink, Executors{}};

  // Sends one call and returns its answer. The reply's sink writes into a local variable, so the
  // answer has to arrive during app.invoke() or while the pending loop tasks run; otherwise the
  // "no answer" error is returned. The default caller is the window `main`.
  Answer invoke(std::string name, Json args, CallerInfo caller = {}) {
    std::optional<Answer> got;
    CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(args);
    c.caller = std::move(caller);
    c.reply = Reply([&](Answer a) { got = std::move(a); });
    app.invoke(std::move(c));
    loop.run_pending();
    return got ? *got : Answer::error_text("no answer");
  }
};

TEST_F(AppFixture, ChannelMessagesArriveInSendOrderFromManyThreads) {
  // Both opens use the same window, id and page, so the two handles share one state and one index
  // counter.
  Channel ch = app.channels().open("main", 9);
  Channel same = app.channels().open("main", 9);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Odd threads send through `ch`, even ones through `same`. The value carries its sender:
      // 2249 is message 249 of thread 2, and 2249 / 1000 gives the 2 back. With 250 messages per
      // thread the ranges cannot overlap.
      for (int i = 0; i < 250; ++i) (t % 2 ? ch : same).send(Json(t * 1000 + i));
    });
  for (auto& t : threads) t.join();
  auto const d = sink.deliveries();
  ASSERT_EQ(d.size(), 1000u);
  std::map<int, int> last_per_thread;
  for (std::size_t i = 0; i < d.size(); ++i) {
    EXPECT_EQ(d[i].window, "main");
    EXPECT_EQ(d[i].message["kind"], "channel");
    EXPECT_EQ(d[i].message["id"], 9);
    // Holds across threads because a channel keeps its lock from taking the index until the sink
    // has the message.
    EXPECT_EQ(d[i].message["index"], i) << "indices reach the page in order, counting from 0";
    int const v = d[i].message["message"].get<int>();
    auto [it, fresh] = last_per_thread.emplace(v / 1000, v);
    if (!fresh) {
      EXPECT_LT(it->second, v) << "one sender's messages keep their order";
      it->second = v;
    }
  }
  // Another id, or another window, counts on its own.
  app.channels().open("main", 10).send(1);
  app.channels().open("logs-app-window", 9).send(1);
  auto const after = sink.deliveries();
  EXPECT_EQ(after[1000].message["index"], 0);
  EXPECT_EQ(after[1001].message["index"], 0);
}

TEST_F(AppFixture, EventPluginListensEmitsAndUnlistens) {
  register_event_plugin(app);
  Answer main_id = invoke("plugin:event|listen", {{"event", "mcp-update"}, {"handler", 4}}, {"main", ""});
  Answer logs_id = invoke("plugin:event|listen", {{"event", "mcp-update"}, {"handler", 5}}, {"logs", ""});
  ASSERT_FALSE(main_id.is_error()) << main_id.error_message();
  ASSERT_FALSE(logs_id.is_error());

  app.events().emit("mcp-update", "all");
  app.events().emit_to("logs", "mcp-update", "one");
  app.events().emit("other-event", 1);
  auto d = sink.deliveries();
  // The first emit reaches both listeners, emit_to reaches only `logs`, and the event without a
  // listener adds nothing: 2 + 1 + 0 = 3.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].message,
            (Json{{"kind", "event"}, {"event", "mcp-update"}, {"id", main_id.json()}, {"payload", "all"}}));
  EXPECT_EQ(d[1].window, "logs");
  EXPECT_EQ(d[2].window, "logs");
  EXPECT_EQ(d[2].message["payload"], "one");

  // The id that listen answered is what unlisten takes as eventId. With the listener of `main`
  // gone, the next emit adds a single delivery, for `logs`.
  EXPECT_FALSE(invoke("plugin:event|unlisten", {{"event", "mcp-update"}, {"eventId", main_id.json()}}).is_error());
  EXPECT_FALSE(invoke("plugin:event|emit", {{"event", "mcp-update"}, {"payload", 3}}).is_error());
  d = sink.deliveries();
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[3].window, "logs");

  EXPECT_TRUE(invoke("plugin:event|listen", {{"event", "bad name!"}, {"handler", 1}}).is_error());
  EXPECT_TRUE(invoke("plugin:event|emit", {{"event", ""}}).is_error());
}

TEST_F(AppFixture, HostListenersSeeEveryEmit) {
  std::vector<std::string> seen;
  // An empty event name subscribes to every event. The target is set for emit_to and absent for a
  // plain emit, which is why only "b" gets an arrow.
  app.events().listen_host("", [&](std::string_view e, std::optional<std::string_view> target, Json const&) {
    seen.push_back(std::string(e) + (target ? "->" + std::string(*target) : ""));
  });
  app.events().emit("a", nullptr);
  app.events().emit_to("main", "b", nullptr);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b->main"}));
  EXPECT_TRUE(sink.deliveries().empty()) << "no page listens";
}

TEST_F(AppFixture, PluginRouteAdmitsOnlyWhatTheAdmissionAllows) {
  register_event_plugin(app);
  int store_calls = 0;
  ASSERT_TRUE(app.plugins().add("store", [&](std::string_view command, CommandCall&& call) {
    // Returning false leaves the call unanswered, and the route then answers that the command was
    // not found; see the `set` call below.
    if (command != "get") return false;
    ++store_calls;
    call.reply.send(Answer::value("v"));
    return true;
  }));
  // A plugin name can be registered once; the second add is refused and the first handler stays in
  // place.
  EXPECT_FALSE(app.plugins().add("store", [](std::string_view, CommandCall&&) { return false; }));

  // Until the application context supplies its permission sets, only `event` is admitted.
  Answer refused = invoke("plugin:store|get", Json::object());
  EXPECT_TRUE(refused.is_error());
  EXPECT_EQ(store_calls, 0);
  EXPECT_FALSE(invoke("plugin:event|emit", {{"event", "x"}}).is_error());

  app.plugins().set_admission([](CallerInfo const& c, std::string_view plugin, std::string_view) {
    return c.window_label == "main" && plugin == "store";
  });
  EXPECT_EQ(invoke("plugin:store|get", Json::object(), {"main", ""}).json(), "v");
  EXPECT_TRUE(invoke("plugin:store|get", Json::object(), {"artifact", ""}).is_error());
  EXPECT_EQ(invoke("plugin:store|get", Json::object(), {"artifact", ""}).error_message(),
            "Command plugin:store|get not allowed by ACL");
  // The admission lets `store` through for `main` whatever the command, so this call gets as far
  // as the handler, which declines it. The error is therefore "not found" and not the ACL refusal.
  EXPECT_EQ(invoke("plugin:store|set", Json::object(), {"main", ""}).error_message(),
            "Command plugin:store|set not found");
  // Only the one admitted `get` was counted, so the refused calls never reached the handler.
  EXPECT_EQ(store_calls, 1);

  // Malformed addresses: no separator, an empty plugin name, an empty command and too many
  // separators.
  for (std::string name : {"plugin:store", "plugin:|get", "plugin:store|", "plugin:a|b|c"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(invoke(name, Json::object()).is_error());
  }
}

TEST_F(AppFixture, UnknownCommandGetsTheNotFoundError) {
  app.set_command_routine([](CommandCall&&) { return false; });
  EXPECT_EQ(invoke("get_app_configuration", Json::object()).error_message(), "command get_app_configuration not found");
}

TEST_F(AppFixture, ExitRequestCanBeHeldExceptARestart) {
  std::vector<std::string> events;
  bool prevent = true;
  app.set_run_event_handler([&](App&, RunEvent& e) {
    if (e.kind == RunEvent::Kind::ExitRequested) {
      events.push_back("requested " + std::to_string(e.code.value_or(-1)));
      // Set for the restart as well, where it has no effect.
      e.prevent_exit = prevent;
    } else if (e.kind == RunEvent::Kind::Exit) {
      events.push_back("exit");
    }
  });
  // The request is only posted; the handler sees it once the loop runs. It is held back here, so
  // the App is not exiting and the restart request that follows is still handled.
  app.request_exit(3);
  loop.run_pending();
  app.request_restart();
  std::thread runner;
  int const code = app.run();
  EXPECT_EQ(code, kRestartExitCode);
  EXPECT_EQ(events, (std::vector<std::string>{"requested 3", "requested 2147483647", "exit"}));
}

TEST(StateRegistryTest, OneStatePerTypeAndName) {
  StateRegistry reg;
  // Type and name must each be unused: the second call repeats the type int, the third repeats the
  // name. A null state is refused too, and none of the refused names shows up in names() below.
  EXPECT_TRUE(reg.manage("AppState", std::make_shared<int>(1)));
  EXPECT_FALSE(reg.manage("Other", std::make_shared<int>(2))) << "the type is managed already";
  EXPECT_FALSE(reg.manage("AppState", std::make_shared<double>(2))) << "the name is taken";
  EXPECT_FALSE(reg.manage<long>("Null", nullptr));
  EXPECT_TRUE(reg.manage("ChatExecState", std::make_shared<double>(2.5)));
  EXPECT_EQ(*reg.try_get<int>(), 1);
  EXPECT_EQ(reg.try_get<char>(), nullptr);
  auto ref = reg.find("ChatExecState");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->type, std::type_index(typeid(double)));
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"AppState", "ChatExecState"}));
}

TEST(StoreTest, RoundTripAndRefusals) {
  // The process id keeps test runs that go on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qc-store-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // Neither the directory nor the file exists yet: opening still succeeds with an empty store, and
  // save() has to work from there.
  auto store = Store::open(dir / "store.json");
  ASSERT_TRUE(store) << store.error();
  EXPECT_FALSE((*store)->get("version"));
  (*store)->set("version", "0.1.0");
  ASSERT_TRUE((*store)->save());
  auto again = Store::open(dir / "store.json");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->get("version"), Json("0.1.0"));

  // Valid JSON but not an object, so the store refuses it; the next file is cut off and does not
  // parse. Each temporary stream closes at the end of its statement, so the text is on disk before
  // the open.
  std::ofstream(dir / "bad.json") << "[1,2]";
  EXPECT_FALSE(Store::open(dir / "bad.json"));
  std::ofstream(dir / "broken.json") << "{";
  EXPECT_FALSE(Store::open(dir / "broken.json"));
  std::filesystem::remove_all(dir);
}

// A save killed before its rename leaves a temporary file; the next process's first open of the
// store removes it, and only the leftovers of that store's own name.
TEST(StoreTest, FirstOpenRemovesLeftoversOfKilledSaves) {
  auto dir = std::filesystem::temp_directory_path() / ("qc-store-left-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // Only the first two match this store's name with a random part. The others differ in one
  // respect each: another store's name, a middle part that is not random digits, and no leading
  // dot or random part.
  for (char const* name : {".store.json.0123456789ab.tmp", ".store.json.ba9876543210.tmp",
                           ".other.json.0123456789ab.tmp", ".store.json.notrandom.tmp", "store.json.tmp"})
    std::ofstream(dir / name) << "{";
  auto store = Store::open(dir / "store.json");
  ASSERT_TRUE(store) << store.error();
  std::set<std::string> left;
  for (auto const& entry : std::filesystem::directory_iterator(dir)) left.insert(entry.path().filename());
  // The exact set also shows that opening does not create store.json itself.
  EXPECT_EQ(left,
            (std::set<std::string>{".other.json.0123456789ab.tmp", ".store.json.notrandom.tmp", "store.json.tmp"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qc::shell

namespace qc::shell {
namespace {

TEST(WindowPagePathTest, TheEntryDocumentOpensTheMainPage) {
  for (auto const* entry : {"index.html", "/index.html", ""}) EXPECT_EQ(window_page_path(entry), "/") << entry;
  EXPECT_EQ(window_page_path("logs"), "/logs");
  EXPECT_EQ(window_page_path("/system-monitor"), "/system-monitor");
  // With a query the text is no longer exactly the entry document, so it only gains the leading
  // slash and keeps its query.
  EXPECT_EQ(window_page_path("index.html?x=1"), "/index.html?x=1");
}

}  // namespace
}  // namespace qc::shell
