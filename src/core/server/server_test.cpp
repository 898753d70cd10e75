// The request inspector's store and events, the provider and selection bodies, the start
// configuration and the endpoint made from it.

#include "core/server/commands.h"
#include "core/server/remote_provider_commands.h"
#include "core/server/request_inspector.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qc::server {
namespace {

// Feeds core events into a request store and records what the store emits, without a host or a
// core. feed passes a payload to the handler, which updates the store and calls the emitter;
// records reads the result back through the snapshot. The emitter captures this, so an Inspector
// must stay where it was made and not be copied or moved.
struct Inspector {
  ApiRequestStore store;
  std::vector<std::pair<std::string, OrderedJson>> events;
  // Reports success for each event, so the tests using it exercise the store without failed
  // deliveries.
  EventEmitter emitter = [this](std::string_view name, OrderedJson const& payload) -> tl::expected<void, std::string> {
    events.emplace_back(std::string(name), payload);
    return {};
  };

  void feed(Json const& payload) { handle_api_request_event(store, emitter, payload); }
  // Uses a fixed time and a known endpoint, so that the id is what distinguishes requests.
  void start(std::string const& id) {
    feed(Json{{"id", id}, {"phase", "started"}, {"started_at_ms", 1000}, {"endpoint", "chat/completions"}});
  }
  // The finish object is required: without it the request leaves the in-flight map but emits
  // nothing and its record stays unfinished.
  void finish(std::string const& id) {
    feed(Json{{"id", id}, {"phase", "finished"}, {"finished_at_ms", 2000}, {"finish", Json{{"status", 200}}}});
  }
  // Returns a copy taken at the time of the call, so a test can compare it with a later state.
  OrderedJson records() { return api_request_log_snapshot(store)["records"]; }
};

// Follows one request through its three phases. The events and the record are compared with their
// member order, which ordered JSON keeps as inserted, so adding or moving a member in the store
// breaks these strings.
TEST(RequestInspectorTest, EventsAndTheRecordCarryTheirMembersInOrder) {
  Inspector in;
  in.feed(Json::parse(R"({"id":"r1","phase":"started","started_at_ms":1700000000000,"endpoint":"chat/completions",
    "method":"POST","model_id":"m1","stream":true,"message_count":2,"prompt_preview":"hi","prompt_chars":2,
    "has_non_text_parts":false,"client_max_tokens":64,"unwatched":true})"));
  in.feed(Json::parse(R"({"id":"r1","phase":"progress","ttft_ms":12,"completion_tokens":3,"reply_chars":9,
    "elapsed_ms":40})"));
  in.feed(Json::parse(R"({"id":"r1","phase":"finished","finished_at_ms":1700000000100,"finish":{"status":200,
    "error_kind":"rate_limited","aborted":false,"headers_ms":5,"ttft_ms":12,"duration_ms":100,"prompt_tokens":7,
    "cached_tokens":1,"completion_tokens":4,"total_tokens":11,"tokens_estimated":true,"prompt_per_second":70.5,
    "predicted_per_second":40.0,"finish_reason":"stop","reply_preview":"hello","reply_chars":5,"ctx_len":2048}})"));

  ASSERT_EQ(in.events.size(), 3u);
  EXPECT_EQ(in.events[0].first, "api-inspector://request-started");
  // The store puts its own seq right after the id; the other members follow the order of the
  // started payload. The first request gets number 1.
  EXPECT_EQ(in.events[0].second.dump(),
            R"({"id":"r1","seq":1,"started_at_ms":1700000000000,"endpoint":"chat/completions","method":"POST",)"
            R"("model_id":"m1","stream":true,"message_count":2,"prompt_preview":"hi","prompt_chars":2,)"
            R"("has_non_text_parts":false,"client_max_tokens":64,"unwatched":true})");
  EXPECT_EQ(in.events[1].first, "api-inspector://request-progress");
  // Progress carries the counters and the same seq, so a listener can match it to the started
  // event.
  EXPECT_EQ(in.events[1].second.dump(),
            R"({"id":"r1","seq":1,"ttft_ms":12,"completion_tokens":3,"reply_chars":9,"elapsed_ms":40})");
  EXPECT_EQ(in.events[2].first, "api-inspector://request-finished");
  // The members of the finish object are lifted to the top level and done is added. The unknown
  // kind "rate_limited" becomes "other", so listeners see a limited set of kinds.
  EXPECT_EQ(in.events[2].second.dump(),
            R"({"id":"r1","seq":1,"done":true,"finished_at_ms":1700000000100,"status":200,"error_kind":"other",)"
            R"("aborted":false,"headers_ms":5,"ttft_ms":12,"duration_ms":100,"prompt_tokens":7,"cached_tokens":1,)"
            R"("completion_tokens":4,"total_tokens":11,"tokens_estimated":true,"prompt_per_second":70.5,)"
            R"("predicted_per_second":40.0,"finish_reason":"stop","reply_preview":"hello","reply_chars":5,)"
            R"("ctx_len":2048})");

  OrderedJson const log = api_request_log_snapshot(in.store);
  EXPECT_EQ(log["in_flight"], 0);
  // This is the number the next request will get, one more than the seq just used.
  EXPECT_EQ(log["next_seq"], 2);
  ASSERT_EQ(log["records"].size(), 1u);
  OrderedJson const& r = log["records"][0];
  std::vector<std::string> keys;
  for (auto const& [k, v] : r.items()) keys.push_back(k);
  // Members from the start come first, then done and the members from the finish, with unwatched
  // at the end. The progress event adds no members of its own.
  EXPECT_EQ(keys, (std::vector<std::string>{"id",
                                            "seq",
                                            "started_at_ms",
                                            "endpoint",
                                            "method",
                                            "model_id",
                                            "stream",
                                            "message_count",
                                            "prompt_preview",
                                            "prompt_chars",
                                            "has_non_text_parts",
                                            "client_max_tokens",
                                            "done",
                                            "finished_at_ms",
                                            "status",
                                            "error_kind",
                                            "aborted",
                                            "headers_ms",
                                            "ttft_ms",
                                            "duration_ms",
                                            "prompt_tokens",
                                            "cached_tokens",
                                            "completion_tokens",
                                            "total_tokens",
                                            "tokens_estimated",
                                            "prompt_per_second",
                                            "predicted_per_second",
                                            "finish_reason",
                                            "reply_preview",
                                            "reply_chars",
                                            "ctx_len",
                                            "unwatched"}));
  EXPECT_EQ(r["done"], true);
  EXPECT_EQ(r["unwatched"], true) << "the core's flag: no API screen was open";
  EXPECT_EQ(r["finished_at_ms"], 1700000000100u);
  // Checks that the finish adds to the record and leaves the members from the start in place.
  EXPECT_EQ(r["model_id"], "m1");
  EXPECT_EQ(r["reply_preview"], "hello");
}

// Bad members do not reject the event. They become null, false, an empty string, "other" or the
// current time, depending on the member.
TEST(RequestInspectorTest, MissingAndOutOfRangeMembersReadAsAbsent) {
  Inspector in;
  // 4294967296 is one more than an unsigned 32-bit number can hold and -1 is below zero, so both
  // counts read as null instead of wrapping around. The endpoint does not match with its "v1/"
  // prefix and becomes "other".
  in.feed(Json{{"id", "r1"},
               {"phase", "started"},
               {"endpoint", "v1/chat/completions"},
               {"message_count", 4294967296ull},
               {"prompt_chars", -1}});
  // 70000 is above the 16-bit maximum of 65535, so the status reads as null. "busy" is a known
  // kind and is kept.
  in.feed(Json{{"id", "r1"}, {"phase", "finished"}, {"finish", Json{{"status", 70000}, {"error_kind", "busy"}}}});
  ASSERT_EQ(in.events.size(), 2u);
  OrderedJson const& s = in.events[0].second;
  EXPECT_EQ(s["endpoint"], "other");
  EXPECT_EQ(s["method"], "");
  EXPECT_EQ(s["model_id"], nullptr);
  EXPECT_EQ(s["stream"], false);
  EXPECT_EQ(s["message_count"], nullptr);
  EXPECT_EQ(s["prompt_chars"], nullptr);
  // The bound lies in the past in milliseconds, so a value in seconds or a plain 0 would fail.
  EXPECT_GT(s["started_at_ms"].get<std::uint64_t>(), 1600000000000u) << "now, when missing";
  OrderedJson const& f = in.events[1].second;
  EXPECT_EQ(f["status"], nullptr);
  EXPECT_EQ(f["error_kind"], "busy");
  EXPECT_EQ(f["aborted"], false);
  EXPECT_GT(f["finished_at_ms"].get<std::uint64_t>(), 1600000000000u);
}

// Starting r0 to r200 makes 201 requests for 200 places, so r0 is dropped and r1 becomes the
// oldest record.
TEST(RequestInspectorTest, TheRingKeepsTheNewest200AndAnEvictedRequestStillFinishes) {
  Inspector in;
  for (int i = 0; i < 201; ++i) in.start("r" + std::to_string(i));
  OrderedJson records = in.records();
  ASSERT_EQ(records.size(), 200u);
  EXPECT_EQ(records.front()["id"], "r1");
  EXPECT_EQ(records.back()["id"], "r200");
  // Dropping a record does not end its request: the in-flight map is separate from the ring and
  // still holds 201.
  EXPECT_EQ(api_request_log_snapshot(in.store)["in_flight"], 201);

  in.events.clear();
  in.finish("r0");
  ASSERT_EQ(in.events.size(), 1u);
  EXPECT_EQ(in.events[0].first, "api-inspector://request-finished");
  // The sequence number comes from the in-flight map, since the record of r0 is gone.
  EXPECT_EQ(in.events[0].second["seq"], 1);
  EXPECT_EQ(in.records(), records) << "the evicted record is not made again";
  // 201 minus the finished r0.
  EXPECT_EQ(api_request_log_snapshot(in.store)["in_flight"], 200);
}

// Covers events that match no running request or lack a needed member. They must change neither
// the counters nor the records.
TEST(RequestInspectorTest, UnknownIdsAndFinishesWithoutAFinishObject) {
  Inspector in;
  in.start("a");
  in.events.clear();
  // Unknown ids: nothing emitted, in_flight unchanged.
  in.feed(Json{{"id", "zz"}, {"phase", "progress"}});
  in.finish("zz");
  // These three lack an id, lack a phase, and name a phase that does not exist. The last uses the
  // running "a", so an unknown phase must not end it.
  in.feed(Json{{"phase", "started"}});
  in.feed(Json{{"id", "b"}});
  in.feed(Json{{"id", "a"}, {"phase", "paused"}});
  EXPECT_TRUE(in.events.empty());
  EXPECT_EQ(api_request_log_snapshot(in.store)["in_flight"], 1);

  // No finish object: leaves the in-flight map, emits nothing, the record stays unfinished.
  in.feed(Json{{"id", "a"}, {"phase", "finished"}});
  EXPECT_TRUE(in.events.empty());
  EXPECT_EQ(api_request_log_snapshot(in.store)["in_flight"], 0);
  EXPECT_EQ(in.records()[0]["done"], false);
  // "a" already left the in-flight map, so this complete finish comes too late and its record
  // stays unfinished for good.
  in.finish("a");
  EXPECT_TRUE(in.events.empty()) << "no longer in flight";
  EXPECT_EQ(api_request_log_snapshot(in.store)["in_flight"], 0) << "never below 0";
}

// The second start replaces the in-flight entry, so the finish reports seq 2. The record is looked
// up by id from the oldest on, so the first one is marked done and the second stays open.
TEST(RequestInspectorTest, AnIdStartedTwiceFinishesItsOldestRecordWithTheNewSequence) {
  Inspector in;
  in.start("a");
  in.start("a");
  in.events.clear();
  in.finish("a");
  ASSERT_EQ(in.events.size(), 1u);
  EXPECT_EQ(in.events[0].second["seq"], 2);
  OrderedJson const records = in.records();
  EXPECT_EQ(records[0]["done"], true);
  EXPECT_EQ(records[1]["done"], false);
}

// Clearing drops the records alone. Numbering goes on and running requests stay tracked, so events
// that arrive after a clear still find their request.
TEST(RequestInspectorTest, ClearKeepsCountersAndRunningRequests) {
  Inspector in;
  in.start("a");
  in.start("b");
  clear_api_request_log(in.store);
  OrderedJson const log = api_request_log_snapshot(in.store);
  EXPECT_TRUE(log["records"].empty());
  EXPECT_EQ(log["in_flight"], 2);
  // Two requests used 1 and 2. Starting again at 1 would give a new request the number of one
  // still running.
  EXPECT_EQ(log["next_seq"], 3);
  in.events.clear();
  // "b" has no record any more, yet its progress is still emitted, because tracking does not
  // depend on the record.
  in.feed(Json{{"id", "b"}, {"phase", "progress"}});
  EXPECT_EQ(in.events.size(), 1u) << "still tracked after the clear";
}

// With a null emitter the event is counted as dropped, but the record is still made, so the log
// can show requests that came before a listener was possible.
TEST(RequestInspectorTest, EventsBeforeAnEmitterIsBoundAreCountedAsDropped) {
  ApiRequestStore store;
  handle_api_request_event(store, nullptr, Json{{"id", "a"}, {"phase", "started"}});
  EXPECT_EQ(api_request_log_snapshot(store)["dropped_events"], 1);
  EXPECT_EQ(api_request_log_snapshot(store)["records"].size(), 1u);
}

// The switch is a count of watchers with a floor of 0, and the log is enabled while the count is
// above 0.
TEST(RequestInspectorTest, WatchersNeverGoBelowZeroAndNoEnableIsLost) {
  ApiRequestStore store;
  change_watchers(store, false);
  EXPECT_EQ(store.watchers.load(), 0);
  EXPECT_EQ(api_request_log_snapshot(store)["enabled"], false);
  // From 0 the count goes to 1, 2 and back to 1, so one watcher leaving does not turn the log off
  // for the other.
  change_watchers(store, true);
  change_watchers(store, true);
  change_watchers(store, false);
  EXPECT_EQ(api_request_log_snapshot(store)["enabled"], true);

  // After surplus disables, one enable turns it on again (a count kept below 0 would not).
  for (int i = 0; i < 3; ++i) change_watchers(store, false);
  // Three disables from 1 stop at 0. Without the floor the count would be -2, and the enable below
  // would give -1, still off.
  EXPECT_EQ(store.watchers.load(), 0);
  change_watchers(store, true);
  EXPECT_EQ(api_request_log_snapshot(store)["enabled"], true);
}

// Checks which bytes of a provider id stay as they are in a path: letters, digits, dot, hyphen,
// underscore and star pass in these cases, and the rest become a percent sign with two hex digits
// in capitals.
TEST(ProviderBodiesTest, PathSegmentsAreEscapedByteByByte) {
  struct Case {
    std::string_view id;
    std::string_view path;
  };
  // A blank becomes %20 and not a plus, and the two-byte character is escaped as its UTF-8 bytes
  // C3 and A9. Three dots are an ordinary name, so unlike one or two dots they stay unescaped.
  Case const cases[] = {
      {"my provider", "/cloud/providers/my%20provider"},
      {"a+b", "/cloud/providers/a%2Bb"},
      {"a/b", "/cloud/providers/a%2Fb"},
      {"~x", "/cloud/providers/%7Ex"},
      {"\xC3\xA9", "/cloud/providers/%C3%A9"},
      {"a.b-c_d*", "/cloud/providers/a.b-c_d*"},
      {"q?#%", "/cloud/providers/q%3F%23%25"},
      {"", "/cloud/providers/"},
      // Dot segments would be folded away by the client: "providers/.." is the folder above.
      {".", "/cloud/providers/%2E"},
      {"..", "/cloud/providers/%2E%2E"},
      {"...", "/cloud/providers/..."},
  };
  for (Case const& c : cases) {
    // Names the failing case in the output, since the loop reports the same line for each of them.
    SCOPED_TRACE(c.id);
    EXPECT_EQ(provider_path(c.id), c.path);
  }
}

// The body is compared as text, so key order counts. Reading and building are tested together: the
// request is parsed first and the body made from the result.
TEST(ProviderBodiesTest, RegistrationBodyKeysAreAlphabeticalAndMediaOnlyWhenGiven) {
  struct Case {
    std::string_view name;
    std::string_view request;
    std::string_view body;
  };
  // The provider id goes into the path and is left out of the body, as is the unknown member
  // "extra". A missing or null key is sent as null, while an empty key stays an empty string. Null
  // media is omitted, but an empty object counts as given.
  Case const cases[] = {
      {"full", R"({"provider":"p","api_key":"k","base_url":"https://x","custom_headers":[{"header":"H","value":"v"}],
                   "models":["m1","m2"],"media":{"models":[{"id":"m1","kind":"image"}]},"extra":1})",
       R"({"api_key":"k","base_url":"https://x","custom_headers":[{"header":"H","value":"v"}],)"
       R"("media":{"models":[{"id":"m1","kind":"image"}]},"models":["m1","m2"]})"},
      {"absent key and media", R"({"provider":"p","custom_headers":[],"models":[]})",
       R"({"api_key":null,"base_url":null,"custom_headers":[],"models":[]})"},
      {"null key and media",
       R"({"provider":"p","api_key":null,"base_url":null,"media":null,"custom_headers":[],"models":[]})",
       R"({"api_key":null,"base_url":null,"custom_headers":[],"models":[]})"},
      {"empty key, empty media", R"({"provider":"p","api_key":"","media":{},"custom_headers":[],"models":[]})",
       R"({"api_key":"","base_url":null,"custom_headers":[],"media":{},"models":[]})"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = read_register_provider_request(OrderedJson::parse(c.request));
    // A failed read has no value to dereference below, so it must end the test here.
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(provider_registration_body(*request).dump(), c.body);
  }
}

// The error texts are compared exactly, because the commands pass them on to the caller.
TEST(ProviderBodiesTest, UnreadableRequestsAndSelections) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Each case has one fault, so the expected text does not depend on the order of the checks. In a
  // nested header the error names the inner member, "value", and a wrong element in models is
  // reported for the whole list.
  Case const requests[] = {
      {R"({"provider":"p","models":[]})", "missing field `custom_headers`"},
      {R"({"provider":"p","custom_headers":[]})", "missing field `models`"},
      {R"({"custom_headers":[],"models":[]})", "missing field `provider`"},
      {R"({"provider":"p","api_key":5,"custom_headers":[],"models":[]})",
       "invalid type for `api_key`: expected a string or null"},
      {R"({"provider":"p","custom_headers":[{"header":"H"}],"models":[]})", "missing field `value`"},
      {R"({"provider":"p","custom_headers":[],"models":[1]})",
       "invalid type for `models`: expected a sequence of strings"},
  };
  for (Case const& c : requests) {
    SCOPED_TRACE(c.json);
    auto r = read_register_provider_request(OrderedJson::parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(read_served_model_selection(OrderedJson::parse(R"({"model":"m"})")).error(), "missing field `provider`");
  // The unknown member "x" is ignored, in the same way as in a provider request.
  auto s = read_served_model_selection(OrderedJson::parse(R"({"provider":"p","model":"m","x":1})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(selection_body({*s, {"m2", "q"}}).dump(),
            R"({"models":[{"model":"m","provider":"p"},{"model":"m2","provider":"q"}]})");
  // An empty selection still makes a complete body with an empty list, so sending it can clear
  // what the core had.
  EXPECT_EQ(selection_body({}).dump(), R"({"models":[]})");
}

// Both forms must give the same configuration. Blanks in the prefix survive the reading; they are
// removed later, when the endpoint is made.
TEST(StartServerConfigTest, ReadsTheObjectOrTheArrayOfSixValues) {
  StartServerConfig const expected{"0.0.0.0", 1337, " v1/ ", "sk", {"a.example"}, 600};
  auto object = read_start_server_config(OrderedJson::parse(
      R"({"host":"0.0.0.0","port":1337,"prefix":" v1/ ","api_key":"sk","trusted_hosts":["a.example"],"proxy_timeout":600,"other":true})"));
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(*object, expected);
  // The array is read by position: host, port, prefix, key, trusted hosts, timeout. Moving a
  // member in the structure would change what such a caller means.
  auto array = read_start_server_config(OrderedJson::parse(R"(["0.0.0.0",1337," v1/ ","sk",["a.example"],600])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, expected);

  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // 70000 does not fit 16 bits and is refused instead of being cut to 4464. An array needs exactly
  // six values, and a plain string is neither of the two forms.
  Case const bad[] = {
      {R"({"host":"h","port":1,"prefix":"","api_key":"","trusted_hosts":[]})", "missing field `proxy_timeout`"},
      {R"({"host":"h","port":70000,"prefix":"","api_key":"","trusted_hosts":[],"proxy_timeout":1})",
       "invalid type for `port`: expected u16"},
      {R"({"host":"h","port":1,"prefix":"","api_key":"","trusted_hosts":"x","proxy_timeout":1})",
       "invalid type for `trusted_hosts`: expected a sequence"},
      {R"(["h",1,"","",[]])", "invalid length 5, expected a StartServerConfig of 6 elements"},
      {R"("h")", "expected a StartServerConfig record"},
  };
  for (Case const& c : bad) {
    SCOPED_TRACE(c.json);
    auto r = read_start_server_config(OrderedJson::parse(c.json));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// The prefix goes out with its blanks, so the core does its own normalising. The timeout gets the
// name proxy_timeout_secs, and the two flags are added to ask for a state file and a fallback
// port. The comparison is by value, so key order does not matter here.
TEST(StartServerConfigTest, TheStartBodyCarriesTheConfigurationUnchanged) {
  StartServerConfig const c{"0.0.0.0", 1337, " v1/ ", "sk", {"a", "b"}, 600};
  EXPECT_EQ(start_server_body(c),
            Json::parse(R"({"host":"0.0.0.0","port":1337,"prefix":" v1/ ","api_key":"sk","trusted_hosts":["a","b"],
                            "proxy_timeout_secs":600,"state_file":true,"fallback_port":true})"));
}

TEST(StartServerConfigTest, TheEndpointNormalisesHostAndPrefix) {
  struct Case {
    std::string_view host, prefix, want_host, want_prefix;
  };
  Case const cases[] = {
      {"0.0.0.0", " v1/ ", "127.0.0.1", "/v1"},
      {"", "/v1", "127.0.0.1", "/v1"},
      {"localhost", "/", "localhost", ""},
      {"127.0.0.2", "///", "127.0.0.2", ""},
      {"::1", "api", "::1", "/api"},
      {"h", "", "h", ""},
      {"h", "/a/b/", "h", "/a/b"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "|" + std::string(c.prefix));
    StartServerConfig config{std::string(c.host), 1337, std::string(c.prefix), "sk", {}, 1};
    // The configuration asks for 1337 and the server got 1338. The endpoint must carry the bound
    // port, or clients would connect to the wrong one after a fallback.
    PublicServerEndpoint const e = make_public_server_endpoint(config, 1338);
    EXPECT_EQ(e, (PublicServerEndpoint{std::string(c.want_host), std::string(c.want_prefix), "sk", 1338}));
  }
}

// Port and generation are written as null when absent instead of being left out, so listeners find
// the same four members in both states.
TEST(StartServerConfigTest, TheServerStatePayloadHasItsMembersInOrder) {
  EXPECT_EQ(server_state_payload(true, 1338, std::nullopt).dump(),
            R"({"running":true,"owner":"core","port":1338,"generation":null})");
  EXPECT_EQ(server_state_payload(false, std::nullopt, 4).dump(),
            R"({"running":false,"owner":"core","port":null,"generation":4})");
}

// Uses a null link, the state before the setup step registered one. Commands that need the core
// must answer with an error without touching the link, and need no host for that.
TEST(ServerCommandsTest, WithoutTheLinkTheCommandsAnswerAtOnceAndTheSelectionIsRemembered) {
  ServerContext const ctx{nullptr, std::make_shared<state::AppState>()};
  EXPECT_EQ(get_server_status(ctx).error(), "The Quorix Chat core is not running yet.");
  EXPECT_EQ(start_server(ctx, StartServerConfig{"127.0.0.1", 1337, "/v1", "", {}, 1}).error(),
            "The Quorix Chat core is not running yet.");
  EXPECT_EQ(stop_server(ctx).error(), "The Quorix Chat core is not running yet.");
  RegisterProviderRequest request;
  request.provider = "p";
  EXPECT_EQ(register_provider_config(ctx, request).error(), "The Quorix Chat core serves the API but is not running.");
  EXPECT_EQ(unregister_provider_config(ctx, "p").error(), "The Quorix Chat core serves the API but is not running.");
  // The registration failed, so nothing is remembered and a later start would not send it.
  EXPECT_TRUE(ctx.app_state->member<RegisteredProvidersMember>()->providers.get().empty());

  // The selection succeeds without a core because it is kept in the application state, from which
  // the next start builds its body.
  EXPECT_TRUE(set_server_model_selection(ctx, {{"m", "p"}}));
  EXPECT_EQ(remembered_selection_body(*ctx.app_state)->dump(), R"({"models":[{"model":"m","provider":"p"}]})");
  EXPECT_TRUE(set_server_model_selection(ctx, {}));
  EXPECT_FALSE(remembered_selection_body(*ctx.app_state)) << "an empty selection is not sent again";
}

}  // namespace
}  // namespace qc::server
