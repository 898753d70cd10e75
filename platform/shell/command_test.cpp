/*
 * Checks how arguments are read from a payload against a command spec, how a router runs bound
 * handlers, and how a reply behaves when it is sent twice or dropped. One table of specs serves
 * both fixtures: the first reads arguments directly through a context of its own, the second sends
 * whole calls through a router. Asynchronous work there waits in a queue that the test drains by
 * hand, so answers can be counted before and after a task runs.
 */
#include "platform/shell/command.h"

#include "platform/shell/app.h"
#include "platform/shell/test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <optional>

namespace qc::shell {
namespace {

using K = ArgKind;

// The order of arguments inside a spec decides which error is reported when several are bad. The
// run mode decides whether route() answers at once or from a task, and which bindings are
// accepted.
constexpr std::array<CommandSpec, 9> kSpecs{{
    CommandSpec{"join_path", RunMode::Sync, {{"args", K::TextList}}, "text"},
    CommandSpec{"file_stat", RunMode::Sync, {{"args", K::Text}}, "record"},
    CommandSpec{"configure_kilo",
                RunMode::Sync,
                {{"apiUrl", K::Text}, {"model", K::Text}, {"apiKey", K::OptText}, {"contextLength", K::OptU32}},
                "null"},
    CommandSpec{"call_tool",
                RunMode::Async,
                {{"state", K::State, "AppState"}, {"toolName", K::Text}, {"arguments", K::OptObject}},
                "record"},
    CommandSpec{"numbers", RunMode::Sync, {{"port", K::U16}, {"offset", K::U64}}, "null"},
    CommandSpec{"mixed",
                RunMode::Sync,
                {{"headers", K::TextMap}, {"data", K::Json}, {"flag", K::Bool}, {"body", K::OptJson}},
                "null"},
    CommandSpec{
        "download_files", RunMode::Async, {{"items", K::RecordList, "DownloadItem"}, {"taskId", K::Text}}, "null"},
    CommandSpec{"stream", RunMode::Async, {{"url", K::Text}, {"onChunk", K::Channel}}, "status"},
    CommandSpec{"update_config", RunMode::Sync, {{"configuration", K::Record, "AppConfiguration"}}, "null"},
}};

// Throws on an unlisted name, so a typo in a test shows up as an exception and not as an argument
// error.
CommandSpec const& spec(std::string_view name) {
  for (auto const& s : kSpecs)
    if (s.name() == name) return s;
  throw std::logic_error("no spec");
}

struct Fixture : ::testing::Test {
  RecordingSink sink;
  Channels channels{sink};
  bool app_state_managed = true;
  // Keyed by the argument's key, not by the type name in the spec: the decoder test registers
  // `configuration`, while the spec names the type AppConfiguration.
  std::map<std::string, RecordDecoder, std::less<>> decoders;

  // The callbacks capture this fixture and the decoders are passed by pointer, so a context must
  // not be used after the fixture is gone. The state flag is read at each lookup.
  ArgContext context() {
    ArgContext ctx;
    ctx.find_state = [this](std::string_view name) -> std::optional<StateRef> {
      if (!app_state_managed || name != "AppState") return std::nullopt;
      return StateRef{typeid(int), std::make_shared<int>(7)};
    };
    ctx.open_channel = [this](CallerInfo const& caller, std::uint64_t id) {
      return channels.open(caller.window_label, id, caller.page);
    };
    ctx.decoders = &decoders;
    return ctx;
  }

  tl::expected<std::vector<ArgValue>, std::string> read(std::string_view command, Payload payload) {
    return read_arguments(spec(command), payload, CallerInfo{"main", ""}, context());
  }
};

// Error texts are compared in full, so a change of wording in the reader has to be repeated in
// this table.
TEST_F(Fixture, ArgumentErrorsNameTheCommandAndTheKey) {
  struct Case {
    std::string_view name;
    std::string_view command;
    char const* payload;
    std::string_view error;  // empty: the arguments are read
  };
  // Integer limits come in pairs around the edge: for u32 4294967295 is read and 4294967296
  // refused, for u16 65535 and 65536. A number with a fraction or exponent is parsed as floating
  // point, so 5.0 and 1e3 are refused although they are whole. With apiUrl missing, model 7 and
  // contextLength -1, the error is about apiUrl, the first argument in the spec. Null counts as
  // absent for optional kinds, as a value for Json and as a type error for a list.
  Case const cases[] = {
      {"text for a list", "join_path", R"({"args":"x"})",
       "invalid args `args` for command `join_path`: invalid type: string \"x\", expected a sequence"},
      {"missing list", "join_path", R"({})", "command join_path missing required key args"},
      {"null list", "join_path", R"({"args":null})",
       "invalid args `args` for command `join_path`: invalid type: null, expected a sequence"},
      {"list element not text", "join_path", R"({"args":["a",1]})",
       "invalid args `args` for command `join_path`: invalid type: integer `1`, expected a string"},
      {"list for a text", "file_stat", R"({"args":["a"]})",
       "invalid args `args` for command `file_stat`: invalid type: sequence, expected a string"},
      {"optional absent", "configure_kilo", R"({"apiUrl":"u","model":"m"})", ""},
      {"optional null", "configure_kilo", R"({"apiUrl":"u","model":"m","apiKey":null,"contextLength":null})", ""},
      {"u32 max", "configure_kilo", R"({"apiUrl":"u","model":"m","contextLength":4294967295})", ""},
      {"u32 fraction", "configure_kilo", R"({"apiUrl":"u","model":"m","contextLength":1.5})",
       "invalid args `contextLength` for command `configure_kilo`: invalid type: floating point `1.5`, expected u32"},
      {"u32 negative", "configure_kilo", R"({"apiUrl":"u","model":"m","contextLength":-1})",
       "invalid args `contextLength` for command `configure_kilo`: invalid value: integer `-1`, expected u32"},
      {"u32 beyond range", "configure_kilo", R"({"apiUrl":"u","model":"m","contextLength":4294967296})",
       "invalid args `contextLength` for command `configure_kilo`: invalid value: integer `4294967296`, expected u32"},
      {"u32 whole float", "configure_kilo", R"({"apiUrl":"u","model":"m","contextLength":5.0})",
       "invalid args `contextLength` for command `configure_kilo`: invalid type: floating point `5.0`, expected u32"},
      {"first failing argument wins", "configure_kilo", R"({"model":7,"contextLength":-1})",
       "command configure_kilo missing required key apiUrl"},
      {"extra keys ignored", "configure_kilo", R"({"apiUrl":"u","model":"m","other":[1,2]})", ""},
      {"object null is absent", "call_tool", R"({"toolName":"t","arguments":null})", ""},
      {"object missing is absent", "call_tool", R"({"toolName":"t"})", ""},
      {"array for an object", "call_tool", R"({"toolName":"t","arguments":[]})",
       "invalid args `arguments` for command `call_tool`: invalid type: sequence, expected a map"},
      {"u16 max", "numbers", R"({"port":65535,"offset":18446744073709551615})", ""},
      {"u16 beyond range", "numbers", R"({"port":65536,"offset":0})",
       "invalid args `port` for command `numbers`: invalid value: integer `65536`, expected u16"},
      {"u64 negative", "numbers", R"({"port":1,"offset":-5})",
       "invalid args `offset` for command `numbers`: invalid value: integer `-5`, expected u64"},
      {"u64 exponent", "numbers", R"({"port":1,"offset":1e3})",
       "invalid args `offset` for command `numbers`: invalid type: floating point `1000.0`, expected u64"},
      {"text map value", "mixed", R"({"headers":{"a":1},"data":1,"flag":true})",
       "invalid args `headers` for command `mixed`: invalid type: integer `1`, expected a string"},
      {"json null is a value", "mixed", R"({"headers":{},"data":null,"flag":false})", ""},
      {"json missing", "mixed", R"({"headers":{},"flag":false})", "command mixed missing required key data"},
      {"bool as text", "mixed", R"({"headers":{},"data":1,"flag":"true"})",
       "invalid args `flag` for command `mixed`: invalid type: string \"true\", expected a boolean"},
      {"records not a list", "download_files", R"({"items":{"url":"x"},"taskId":"t"})",
       "invalid args `items` for command `download_files`: invalid type: map, expected a sequence"},
      {"record list element", "download_files", R"({"items":["x"],"taskId":"t"})",
       "invalid args `items` for command `download_files`: invalid type: string \"x\", expected a record"},
      {"channel", "stream", R"({"url":"u","onChunk":"__CHANNEL__:7"})", ""},
      {"channel malformed", "stream", R"({"url":"u","onChunk":"__CHANNEL__:x"})",
       "invalid args `onChunk` for command `stream`: invalid value: string \"__CHANNEL__:x\", expected a channel id "
       "such as \"__CHANNEL__:1\""},
      {"channel as number", "stream", R"({"url":"u","onChunk":7})",
       "invalid args `onChunk` for command `stream`: invalid type: integer `7`, expected a channel id"},
      {"arguments not an object", "join_path", R"([1])",
       "invalid args `args` for command `join_path`: invalid type: sequence, expected a map of arguments"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read(c.command, Json::parse(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    } else {
      // Fatal, because error() may not be called on a result that holds a value. The cases after
      // it are then skipped.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST_F(Fixture, OptionalKindsReadAbsentAndValues) {
  auto r = read("configure_kilo", Json::parse(R"({"apiUrl":"u","model":"m","apiKey":null,"contextLength":9})"));
  ASSERT_TRUE(r);
  Invocation inv(spec("configure_kilo"), *r, CallerInfo{}, nullptr);
  EXPECT_EQ(inv.text("apiUrl"), "u");
  EXPECT_FALSE(inv.opt_text("apiKey").has_value());
  EXPECT_EQ(inv.opt_integer("contextLength"), 9u);
  // Asking for the wrong kind or for an unlisted name is a mistake in the handler, not in the
  // caller's payload, so it throws and does not yield an argument error.
  EXPECT_THROW((void)inv.boolean("apiUrl"), std::logic_error);
  EXPECT_THROW((void)inv.text("nothing"), std::logic_error);
}

// Raw bytes hold no keys to look arguments up by, so join_path reports its first argument, `args`,
// as the one that failed.
TEST_F(Fixture, RawBytesAndMissingStateAreArgumentErrors) {
  auto raw = read("join_path", Bytes{1, 2, 3});
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().find("`args`"), std::string::npos);
  EXPECT_NE(raw.error().find("`join_path`"), std::string::npos);

  app_state_managed = false;
  auto state = read("call_tool", Json::parse(R"({"toolName":"t"})"));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error(),
            "state not managed for field `state` on command `call_tool`. You must call `.manage()` before using this "
            "command");
  // The state is read first even with a raw payload: it is not in the arguments.
  auto both = read("call_tool", Bytes{});
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().find("state not managed"), std::string::npos);
}

TEST_F(Fixture, RecordDecoderReasonIsWrapped) {
  // The decoder gets the value under `configuration`, not the whole payload, and its error text
  // becomes the end of the message.
  decoders.emplace("configuration", [](Json const& j) -> tl::expected<std::any, std::string> {
    if (!j.is_object() || !j.contains("data_folder"))
      return tl::make_unexpected(std::string("missing field `data_folder`"));
    // The type stored in the any has to be the one that record() is asked for below, here
    // std::string.
    return std::any(j["data_folder"].get<std::string>());
  });
  auto bad = read("update_config", Json::parse(R"({"configuration":{}})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid args `configuration` for command `update_config`: missing field `data_folder`");
  auto good = read("update_config", Json::parse(R"({"configuration":{"data_folder":"/d"}})"));
  ASSERT_TRUE(good);
  Invocation inv(spec("update_config"), *good, CallerInfo{}, nullptr);
  EXPECT_EQ(*inv.record<std::string>("configuration"), "/d");
}

// The prefix is case-sensitive and the rest must be digits to the very end: a sign, a trailing
// space or no digits at all gives no id, while 0 is a valid id.
TEST(ChannelArgumentTest, ParsesOnlyTheChannelForm) {
  EXPECT_EQ(parse_channel_argument("__CHANNEL__:0"), 0u);
  EXPECT_EQ(parse_channel_argument("__CHANNEL__:123"), 123u);
  EXPECT_FALSE(parse_channel_argument("__CHANNEL__:"));
  EXPECT_FALSE(parse_channel_argument("__CHANNEL__:-1"));
  EXPECT_FALSE(parse_channel_argument("__CHANNEL__:1 "));
  EXPECT_FALSE(parse_channel_argument("__channel__:1"));
  // Seventeen nines would fit in 64 bits, so the accepted range of ids is narrower than that.
  EXPECT_FALSE(parse_channel_argument("__CHANNEL__:99999999999999999"));
}

// An App whose asynchronous tasks wait in a queue until the test runs them.
struct RouterFixture : ::testing::Test {
  // The loop, the sink and the queue are declared before the app, which is constructed from them;
  // the router comes last because it needs the app.
  ManualLoop loop;
  RecordingSink sink;
  std::deque<Task> tasks;
  // Both executors feed the same queue, so their tasks run in the order they were handed over,
  // whichever executor took them.
  App app{
      loop, sink,
      Executors{[this](Task t) { tasks.push_back(std::move(t)); }, [this](Task t) { tasks.push_back(std::move(t)); }}};
  CommandRouter router{app, kSpecs};

  // Also runs tasks that are added while it drains, and returns once the queue is empty.
  void run_tasks() {
    while (!tasks.empty()) {
      Task t = std::move(tasks.front());
      tasks.pop_front();
      t();
    }
  }

  // The reply keeps a reference to `answers`, so the vector must outlive the call and any copy of
  // its reply.
  CommandCall make_call(std::string name, Json args, std::vector<Answer>& answers) {
    CommandCall c;
    c.name = std::move(name);
    c.payload = std::move(args);
    c.reply = Reply([&answers](Answer a) { answers.push_back(std::move(a)); });
    return c;
  }
};

// Both handlers are bound with Binding::sync, so the difference in timing comes from the run mode
// in the spec: file_stat is Sync, call_tool is Async.
TEST_F(RouterFixture, SyncAnswersBeforeRouteReturnsAsyncAfter) {
  ASSERT_TRUE(router.bind("file_stat", Binding::sync([](Invocation& inv) { return Answer::value(inv.text("args")); })));
  // The spec of call_tool has a state argument; without it the call would answer an error and not
  // reach the handler.
  ASSERT_TRUE(app.state().manage("AppState", std::make_shared<int>(1)));
  ASSERT_TRUE(
      router.bind("call_tool", Binding::sync([](Invocation& inv) { return Answer::value(inv.text("toolName")); })));

  std::vector<Answer> answers;
  ASSERT_TRUE(router.route(make_call("file_stat", {{"args", "a"}}, answers)));
  ASSERT_EQ(answers.size(), 1u) << "a synchronous command answers inside the dispatch call";
  EXPECT_EQ(answers[0].json(), "a");

  ASSERT_TRUE(router.route(make_call("call_tool", {{"toolName", "t"}}, answers)));
  EXPECT_EQ(answers.size(), 1u) << "an asynchronous command answers from its task";
  run_tasks();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].json(), "t");
}

// Each call takes two tasks: the first runs the handler, which spawns a second that sends the
// answer.
TEST_F(RouterFixture, AsyncCallsAnswerInTheOrderTheyFinish) {
  ASSERT_TRUE(router.bind("stream", Binding::later([](Invocation inv, Reply reply) {
                            // Answers later, when the test says so.
                            std::string const url = inv.text("url");
                            // The captured copy of the reply keeps it open after the handler
                            // returns; without one, the dropped reply would answer an error.
                            inv.app().spawn([reply, url] { reply.send(Answer::value(url)); });
                          })));
  std::vector<Answer> answers;
  ASSERT_TRUE(router.route(make_call("stream", {{"url", "first"}, {"onChunk", "__CHANNEL__:1"}}, answers)));
  ASSERT_TRUE(router.route(make_call("stream", {{"url", "second"}, {"onChunk", "__CHANNEL__:2"}}, answers)));
  ASSERT_EQ(tasks.size(), 2u);
  // Start both, then finish the second before the first.
  Task first = std::move(tasks[0]);
  Task second = std::move(tasks[1]);
  // Emptied so that indexes 0 and 1 below are the tasks the handlers spawn, not the moved-from
  // ones.
  tasks.clear();
  first();
  second();
  ASSERT_EQ(tasks.size(), 2u);
  Task finish_first = std::move(tasks[0]);
  Task finish_second = std::move(tasks[1]);
  tasks.clear();
  finish_second();
  finish_first();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].json(), "second");
  EXPECT_EQ(answers[1].json(), "first");
}

// join_path has a spec but no handler in this test; the other names differ from it in case or by a
// trailing space, or have no spec at all.
TEST_F(RouterFixture, UnboundAndUnknownNamesAreNotRouted) {
  std::vector<Answer> answers;
  for (std::string name : {"join_path", "JOIN_PATH", "join_path ", "nothing"}) {
    SCOPED_TRACE(name);
    CommandCall c = make_call(name, Json::object(), answers);
    EXPECT_FALSE(router.route(std::move(c)));
    EXPECT_EQ(c.name, name) << "the call is left to the shell";
    std::size_t const before = answers.size();
    c.reply.send(Answer::error_text("not found"));  // as the shell does
    // A reply takes one answer, so a count that rises by one shows that the router had not used it
    // up.
    EXPECT_EQ(answers.size(), before + 1) << "nothing answered the call before the shell did";
  }
  EXPECT_EQ(answers.size(), 4u);
}

TEST_F(RouterFixture, BindingRefusesMismatches) {
  EXPECT_FALSE(router.bind("unknown", Binding::sync([](Invocation&) { return Answer::value(); })));
  // join_path is Sync, so a handler that answers later or runs as blocking work does not fit it.
  EXPECT_FALSE(router.bind("join_path", Binding::later([](Invocation, Reply) {})));
  EXPECT_FALSE(router.bind("join_path", Binding::blocking([](Invocation&) { return Answer::value(); })));
  EXPECT_FALSE(router.bind("join_path", Binding::sync(nullptr)));
  EXPECT_TRUE(router.bind("join_path", Binding::sync([](Invocation&) { return Answer::value(); })));
  EXPECT_FALSE(router.bind("join_path", Binding::sync([](Invocation&) { return Answer::value(); })));
}

TEST_F(RouterFixture, HandlerExceptionBecomesAnErrorValue) {
  ASSERT_TRUE(router.bind("join_path", Binding::sync([](Invocation&) -> Answer { throw std::runtime_error("boom"); })));
  // Throws an int, which is not a std::exception, so a router that caught just that type would let
  // it escape.
  ASSERT_TRUE(router.bind("download_files", Binding::later([](Invocation, Reply) { throw 42; })));
  std::vector<Answer> answers;
  ASSERT_TRUE(router.route(make_call("join_path", {{"args", Json::array()}}, answers)));
  ASSERT_TRUE(router.route(make_call("download_files", {{"items", Json::array()}, {"taskId", "t"}}, answers)));
  run_tasks();
  ASSERT_EQ(answers.size(), 2u);
  for (auto const& a : answers) {
    EXPECT_TRUE(a.is_error());
    EXPECT_EQ(a.error_message().find("boom"), std::string::npos) << "the exception's text stays in the log";
  }
}

TEST_F(RouterFixture, ArgumentErrorMeansTheHandlerDoesNotRun) {
  bool ran = false;
  ASSERT_TRUE(router.bind("download_files", Binding::sync([&](Invocation&) {
                            ran = true;
                            return Answer::value();
                          })));
  std::vector<Answer> answers;
  // route() returns true even though the arguments are bad: the command is bound, and the fault
  // comes back as its answer.
  ASSERT_TRUE(router.route(make_call("download_files", {{"items", "not a list"}, {"taskId", "t"}}, answers)));
  EXPECT_TRUE(answers.empty());
  run_tasks();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].is_error());
  EXPECT_FALSE(ran);
}

TEST(ReplyTest, AnswersOnceAndADroppedReplyAnswersAnError) {
  std::vector<Answer> answers;
  {
    Reply r([&](Answer a) { answers.push_back(std::move(a)); });
    EXPECT_TRUE(r.send(Answer::value(1)));
    EXPECT_FALSE(r.send(Answer::value(2)));
  }
  ASSERT_EQ(answers.size(), 1u);
  {
    Reply r([&](Answer a) { answers.push_back(std::move(a)); });
    r.set_command_for_diagnostics("agent_run_turn");
    // The copies share one duty to answer: when both go out of scope unanswered, a single error is
    // sent, not one for each.
    Reply copy = r;
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[1].is_error());
  EXPECT_EQ(answers[1].error_message(), "command `agent_run_turn` ended without an answer");
}

}  // namespace
}  // namespace qc::shell
