// The session mirror: its binding to an attachment generation, the session events, the lookups
// and the two command bodies.

#include "core/sessions/mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qc::sessions {
namespace {

// Builds a session whose path and key derive from its id. They read s.model_id because the
// parameter has already been moved from.
CoreSession session(std::string model_id, std::string provider, std::int32_t port = 8080) {
  CoreSession s;
  s.model_id = std::move(model_id);
  s.provider = std::move(provider);
  s.port = port;
  s.model_path = "/models/" + s.model_id + ".gguf";
  s.api_key = "key-" + s.model_id;
  return s;
}

// Builds a snapshot entry. Without a provider the member is left out altogether, so the decoder's
// default applies; writing null instead would make the entry undecodable.
Json session_json(std::string const& model_id, std::int32_t port, std::optional<std::string> provider = std::nullopt) {
  Json j = {{"model_id", model_id},
            {"port", port},
            {"model_path", "/m/" + model_id},
            {"api_key", "k"},
            {"is_embedding", false}};
  if (provider) j["provider"] = *provider;
  return j;
}

// Wraps entries as a snapshot. The registry reads only "sessions" from it and takes the instance
// id as a separate argument, so the "I" in here does not affect what instance_id() answers. An
// empty vector becomes an empty array, not a missing member.
Json snapshot_of(std::vector<Json> sessions) {
  return Json{{"instance_id", "I"}, {"cursor", "I:1"}, {"sessions", sessions}};
}

// Renders each session as "id@provider", so that one comparison checks order, ids and providers
// together.
std::vector<std::string> ids(std::vector<CoreSession> const& list) {
  std::vector<std::string> out;
  for (auto const& s : list) out.push_back(s.model_id + "@" + s.provider);
  return out;
}

// Walks one registry through generations 5, 4, 5 and 6: the lower number is refused, the equal and
// the higher ones replace.
TEST(CoreSessionRegistryTest, SnapshotBindsAndAnOlderGenerationNeverReplaces) {
  CoreSessionRegistry registry;
  EXPECT_FALSE(registry.generation());
  EXPECT_TRUE(registry.replace_from_snapshot(5, "I", snapshot_of({session_json("a", 1)})));
  EXPECT_EQ(registry.generation(), 5u);
  EXPECT_EQ(registry.instance_id(), "I");
  ASSERT_EQ(registry.sessions().size(), 1u);

  // A late snapshot of an earlier attachment is ignored.
  EXPECT_FALSE(registry.replace_from_snapshot(4, "old", snapshot_of({session_json("b", 2)})));
  // The entry named no provider, so the suffix is the decoder's default.
  EXPECT_EQ(ids(registry.sessions()), (std::vector<std::string>{"a@llamacpp-upstream"}));
  EXPECT_EQ(registry.instance_id(), "I");

  // The same generation replaces whole: "a" is gone.
  EXPECT_TRUE(registry.replace_from_snapshot(5, "I", snapshot_of({session_json("c", 3, "llamacpp")})));
  EXPECT_EQ(ids(registry.sessions()), (std::vector<std::string>{"c@llamacpp"}));
  // An empty sessions array is a valid snapshot: it removes "c" and still moves the binding on to
  // 6.
  EXPECT_TRUE(registry.replace_from_snapshot(6, "J", snapshot_of({})));
  EXPECT_TRUE(registry.sessions().empty());
  EXPECT_EQ(registry.generation(), 6u);
}

TEST(CoreSessionRegistryTest, SnapshotSkipsUndecodableEntriesAndLaterDuplicatesWin) {
  CoreSessionRegistry registry;
  Json bad_port = session_json("x", 1);
  // A number written as text must not pass for a port.
  bad_port["port"] = "8080";
  Json null_provider = session_json("y", 1);
  // Null differs from missing here: only a missing provider falls back to the default, while null
  // is a type error and drops the entry.
  null_provider["provider"] = nullptr;
  ASSERT_TRUE(registry.replace_from_snapshot(
      1, "I", snapshot_of({session_json("a", 1), bad_port, Json::array(), null_provider, session_json("a", 2)})));
  auto const all = registry.sessions();
  // Of five entries three fail to decode. The other two share the id "a" with ports 1 and 2, so
  // one session remains, holding the later port.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].port, 2);
  // A snapshot without a sessions array binds an empty mirror.
  ASSERT_TRUE(registry.replace_from_snapshot(2, "I", Json{{"instance_id", "I"}}));
  EXPECT_TRUE(registry.sessions().empty());
  EXPECT_EQ(registry.generation(), 2u);
}

TEST(CoreSessionRegistryTest, DetachClearsOnlyItsOwnGeneration) {
  CoreSessionRegistry registry;
  ASSERT_TRUE(registry.replace_from_snapshot(3, "I", snapshot_of({session_json("a", 1)})));
  // Detach tests for equality, not order, so a lower and a higher number are both refused while 3
  // is bound.
  EXPECT_FALSE(registry.clear_on_detach(2));
  EXPECT_FALSE(registry.clear_on_detach(4));
  EXPECT_EQ(registry.sessions().size(), 1u);
  EXPECT_TRUE(registry.clear_on_detach(3));
  EXPECT_TRUE(registry.sessions().empty());
  EXPECT_FALSE(registry.generation());
  EXPECT_EQ(registry.instance_id(), "");
  // Unbound now: a second detach of the same generation does nothing, and so does any.
  EXPECT_FALSE(registry.clear_on_detach(3));
  // After a detach any generation binds again, also a lower one.
  EXPECT_TRUE(registry.replace_from_snapshot(1, "K", snapshot_of({})));
  EXPECT_EQ(registry.generation(), 1u);
}

TEST(CoreSessionRegistryTest, SessionEventsApplyOnlyWhileBound) {
  CoreSessionRegistry registry;
  EXPECT_FALSE(registry.upsert_session_if_bound(session("a", "llamacpp")));
  EXPECT_FALSE(registry.remove_session_if_bound("a"));
  EXPECT_TRUE(registry.sessions().empty());

  // A snapshot without sessions is enough to bind, because the event methods look at the
  // generation and not at the contents.
  ASSERT_TRUE(registry.replace_from_snapshot(1, "I", snapshot_of({})));
  EXPECT_TRUE(registry.upsert_session_if_bound(session("a", "llamacpp", 1)));
  EXPECT_TRUE(registry.upsert_session_if_bound(session("a", "llamacpp", 2)));  // replaces, by model id
  ASSERT_EQ(registry.sessions().size(), 1u);
  EXPECT_EQ(registry.sessions()[0].port, 2);
  EXPECT_TRUE(registry.remove_session_if_bound("a"));
  // Removing an unknown id counts as applied while the mirror is bound.
  EXPECT_TRUE(registry.remove_session_if_bound("never-there"));
  EXPECT_TRUE(registry.sessions().empty());

  ASSERT_TRUE(registry.clear_on_detach(1));
  EXPECT_FALSE(registry.upsert_session_if_bound(session("b", "llamacpp")));
  EXPECT_TRUE(registry.sessions().empty());
  // The unconditional forms do not look at the binding.
  registry.upsert_session(session("b", "llamacpp"));
  // The session is stored although the mirror has no generation since the detach above.
  EXPECT_EQ(registry.sessions().size(), 1u);
  registry.remove_session("b");
  EXPECT_TRUE(registry.sessions().empty());
}

TEST(ModelIdsMatchTest, DotAndUnderscoreAreTheSameCharacter) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool match;
  };
  // Covers swapped separators, one differing separator, two empty ids (the loop never runs),
  // another punctuation mark, a letter of different case, and unequal lengths, which fail before
  // any character is compared.
  std::vector<Case> const cases = {
      {"qwen2.5_7b", "qwen2_5.7b", true},
      {"qwen2.5_7b", "qwen2.5_7b", true},
      {"a.b", "a_b", true},
      {"a._", "a_.", true},
      {"", "", true},
      {"a.b", "a-b", false},
      {"a.b", "a.bc", false},
      {"Qwen", "qwen", false},
      {"a_b", "ab", false},
      {"model.", "model", false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(model_ids_match(c.a, c.b), c.match);
    // Run in both directions, since the match must not depend on which id is the stored one.
    EXPECT_EQ(model_ids_match(c.b, c.a), c.match);
  }
}

// Gives each test a fresh registry, so sessions added by one test do not reach the next. It is
// filled by upsert_session and never bound, hence has no generation; the `_if_bound` methods would
// refuse to change it.
class FilledRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inserted out of order on purpose of the listing test: "b" comes before "a" here, and the map
    // has to sort them.
    registry.upsert_session(session("b", "llamacpp"));
    registry.upsert_session(session("a", "llamacpp"));
    // Sorts before the other ids in byte order, yet must be listed after all llamacpp sessions,
    // because the provider order outranks the id.
    registry.upsert_session(session("0-first", "llamacpp-upstream"));
    registry.upsert_session(session("z", "mlx"));
    registry.upsert_session(session("m", "foundation-models"));
    registry.upsert_session(session("p", "quorix-prism"));
    // "remote" is not in kLocalProviders, so this one is missing from the listing but can still be
    // resolved by naming its provider.
    registry.upsert_session(session("cloud", "remote"));
    registry.upsert_session(session("qwen2_5.7b", "llamacpp"));
    registry.upsert_session(session("x_y", "llamacpp"));
    registry.upsert_session(session("x.y-other", "llamacpp"));
  }
  CoreSessionRegistry registry;
};

TEST_F(FilledRegistry, ListsLocalProvidersInTheirOrderEachByModelId) {
  // "." is 0x2E and "_" is 0x5F, so "x.y-other" precedes "x_y" in byte order.
  EXPECT_EQ(
      ids(list_local_sessions(registry)),
      (std::vector<std::string>{"a@llamacpp", "b@llamacpp", "qwen2_5.7b@llamacpp", "x.y-other@llamacpp", "x_y@llamacpp",
                                "0-first@llamacpp-upstream", "z@mlx", "p@quorix-prism", "m@foundation-models"}));
  EXPECT_TRUE(list_local_sessions(CoreSessionRegistry{}).empty());
}

TEST_F(FilledRegistry, ResolveRefreshesOnceOnAMissOnly) {
  struct Case {
    std::string_view name;
    std::string_view provider;
    std::string_view model_id;
    std::optional<std::string> found;  // model id of the answer
    int refreshes;
  };
  // A hit must not call the callback at all; a miss calls it once, and since this callback changes
  // nothing the second lookup misses too. In the last case "qwen2.5.7b" matches the stored
  // "qwen2_5.7b", but that belongs to llamacpp, so asking for mlx counts as a miss.
  std::vector<Case> const cases = {
      {"exact", "llamacpp", "a", "a", 0},
      {"separators differ", "llamacpp", "qwen2.5_7b", "qwen2_5.7b", 0},
      {"right id, other provider", "llamacpp-upstream", "a", std::nullopt, 1},
      {"remote sessions resolve too", "remote", "cloud", "cloud", 0},
      {"unknown model", "llamacpp", "nope", std::nullopt, 1},
      {"provider is case-sensitive", "LlamaCpp", "a", std::nullopt, 1},
      {"fuzzy match of another provider counts as none", "mlx", "qwen2.5.7b", std::nullopt, 1},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    int refreshes = 0;
    auto found = resolve_local_session(registry, c.provider, c.model_id, [&] { ++refreshes; });
    EXPECT_EQ(refreshes, c.refreshes);
    // Must be an ASSERT: the dereference of c.found below relies on both being set together.
    ASSERT_EQ(found.has_value(), c.found.has_value());
    if (found) {
      EXPECT_EQ(found->model_id, *c.found);
    }
  }
}

TEST_F(FilledRegistry, AmbiguousIdsTheExactOneThenTheFirstByModelIdDecides) {
  // Stored under exactly "x.y" (mlx) and, matching by separators, "x_y" (llamacpp).
  registry.upsert_session(session("x.y", "mlx"));
  // "x.y" is found directly in the map, so the scan that could also reach "x_y" never starts.
  auto exact = registry.find("mlx", "x.y");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->model_id, "x.y");
  // The exact one is another provider's: nothing, although "x_y" would fit llamacpp.
  EXPECT_FALSE(registry.find("llamacpp", "x.y"));

  // Two fuzzy candidates for "a.b.c": "a.b_c" sorts before "a_b.c" and alone decides.
  registry.upsert_session(session("a_b.c", "llamacpp"));
  registry.upsert_session(session("a.b_c", "mlx"));
  auto first = registry.find("mlx", "a.b.c");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->model_id, "a.b_c");
  // "a_b.c" belongs to llamacpp and would match, but the scan stops at "a.b_c", whose provider is
  // mlx.
  EXPECT_FALSE(registry.find("llamacpp", "a.b.c"));
  int refreshes = 0;
  EXPECT_FALSE(resolve_local_session(registry, "llamacpp", "a.b.c", [&] { ++refreshes; }));
  // A match lost to the provider check is a miss like any other, so it triggers the refresh.
  EXPECT_EQ(refreshes, 1);
}

TEST_F(FilledRegistry, RefreshThatFillsTheMirrorIsSeenByTheSecondLookup) {
  // The callback writes to the registry being searched, which works only because no lock is held
  // around it. It stores "late.model" while "late_model" was asked for, so the second lookup
  // succeeds through separator matching.
  auto found = resolve_local_session(registry, "mlx", "late_model",
                                     [&] { registry.upsert_session(session("late.model", "mlx", 9000)); });
  ASSERT_TRUE(found);
  EXPECT_EQ(found->model_id, "late.model");
  EXPECT_EQ(found->port, 9000);
  // Without a refresh (no core link) a miss is just null.
  EXPECT_FALSE(resolve_local_session(registry, "mlx", "other", nullptr));
}

TEST(CoreSessionJsonTest, FrontEndFormHasItsMemberOrder) {
  CoreSession s = session("m", "llamacpp", 1234);
  // Comparing the dumped text checks the member order as well as the values. Unset pid and
  // mmproj_path appear as null, whereas unset execution and generation do not appear.
  EXPECT_EQ(to_json(s).dump(),
            R"({"pid":null,"port":1234,"model_id":"m","model_path":"/models/m.gguf","is_embedding":false,)"
            R"("api_key":"key-m","mmproj_path":null,"provider":"llamacpp"})");
  s.pid = 42;
  s.mmproj_path = "/p";
  s.execution = "gpu";
  s.generation = "g1";
  EXPECT_EQ(to_json(s).dump(),
            R"({"pid":42,"port":1234,"model_id":"m","model_path":"/models/m.gguf","is_embedding":false,)"
            R"("api_key":"key-m","mmproj_path":"/p","provider":"llamacpp","execution":"gpu","generation":"g1"})");
}

TEST(CoreSessionJsonTest, ReadsTheCoresFormWithDefaults) {
  // The smallest readable session: only model_id and port are required, and the two checks further
  // down each leave one of them out.
  auto read = read_core_session(Json{{"model_id", "m"}, {"port", 8080}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->provider, "llamacpp-upstream");
  EXPECT_FALSE(read->pid);
  EXPECT_FALSE(read_core_session(Json{{"port", 8080}}));
  EXPECT_FALSE(read_core_session(Json{{"model_id", "m"}}));
  // An optional member may be missing, but when present it must have the right type.
  EXPECT_FALSE(read_core_session(Json{{"model_id", "m"}, {"port", 1}, {"is_embedding", "no"}}));
  EXPECT_FALSE(read_core_session(Json::array()));
}

}  // namespace
}  // namespace qc::sessions
