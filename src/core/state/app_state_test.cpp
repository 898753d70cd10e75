/*
 * Tests the shared state objects and the lock, set-once and member-slot pieces beneath them. Token
 * tests feed draw_app_token scripted 32-bit words, so the result can be predicted to the
 * character, and one test uses the system source instead. Member tests use small StateMember types
 * defined here to check that a state builds one object per type and shares it. The concurrent
 * first-use and set-once tests line their threads up on a barrier so that the calls overlap, and
 * results are read only after the joins.
 */
#include "core/state/app_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace qc::state {
namespace {

// Hands out the given words in order, then fails the test if asked for more.
utils::WordSource words_from(std::vector<std::uint32_t> words) {
  // List and position sit behind shared pointers, so every copy of the returned source continues
  // one sequence instead of starting again.
  auto shared = std::make_shared<std::vector<std::uint32_t>>(std::move(words));
  auto next = std::make_shared<std::size_t>(0);
  return [shared, next]() -> std::uint32_t {
    if (*next >= shared->size()) {
      ADD_FAILURE() << "the token asked for more words than it needs";
      // ADD_FAILURE does not stop the test, so a word must still be returned. 0 maps to 'A' and is
      // accepted, which lets the drawing loop finish; a rejected word here would keep it spinning.
      return 0;
    }
    return (*shared)[(*next)++];
  };
}

// A word whose top six bits are `index`, with noise in the low bits that must not matter.
std::uint32_t word_for(std::uint32_t index, std::uint32_t noise = 0x03FFFFFFu) {
  // The mask keeps noise out of the index: word_for(26, 0) is 0x68000000, and shifting that right
  // by 26 gives 26 again.
  return (index << 26) | (noise & 0x03FFFFFFu);
}

TEST(AppTokenTest, MapsTopSixBitsToTheAlphabetAndDiscardsSixtyTwoAndUp) {
  struct Case {
    std::string_view name;
    std::uint32_t word;
    std::optional<char> drawn;  // nullopt: the word is discarded
  };
  // The accept boundary is tested from both sides: 0xF7FFFFFF >> 26 is 61, the last alphabet
  // position, while 0xF8000000 >> 26 is 62, one past it.
  Case const cases[] = {
      {"zero", 0x00000000u, 'A'},
      {"top of A", 0x03FFFFFFu, 'A'},
      {"first lower-case letter", word_for(26, 0), 'a'},
      {"first digit", word_for(52, 0x1234), '0'},
      {"last accepted word", 0xF7FFFFFFu, '9'},
      {"first rejected word", 0xF8000000u, std::nullopt},
      {"index 62 with noise", word_for(62, 0x155), std::nullopt},
      {"index 63", 0xFC000000u, std::nullopt},
      {"largest word", 0xFFFFFFFFu, std::nullopt},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's word first, then 'B's to fill the token.
    std::vector<std::uint32_t> words{c.word};
    // resize keeps the case's word and appends 32 'B' words, 33 in all. A rejected first word uses
    // up all of them; an accepted one leaves the last unread.
    words.resize(1 + kAppTokenLength, word_for(1));
    std::string const token = draw_app_token(words_from(words));
    ASSERT_EQ(token.size(), kAppTokenLength);
    if (c.drawn) {
      EXPECT_EQ(token, std::string(1, *c.drawn) + std::string(kAppTokenLength - 1, 'B'));
    } else {
      EXPECT_EQ(token, std::string(kAppTokenLength, 'B'));
    }
  }
}

TEST(AppTokenTest, EveryIndexGivesItsOwnCharacterInOrder) {
  std::vector<std::uint32_t> words;
  // The product wraps modulo 2^32, which is well defined for unsigned values, and gives each index
  // different low bits.
  for (std::uint32_t i = 0; i < 64; ++i) words.push_back(word_for(i, i * 2654435761u));
  std::string const first = draw_app_token(words_from({words.begin(), words.begin() + 32}));
  EXPECT_EQ(first, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef");
  // Indices 32..63 give 30 characters (62 and 63 are skipped), then two more words finish it.
  std::vector<std::uint32_t> rest(words.begin() + 32, words.end());
  // The 32 words in rest yield only 30 characters, so these two supply the final 'A' and '9'. A
  // loop that counted words instead of characters would stop short.
  rest.push_back(word_for(0));
  rest.push_back(word_for(61));
  EXPECT_EQ(draw_app_token(words_from(rest)), "ghijklmnopqrstuvwxyz0123456789A9");
}

TEST(AppTokenTest, SecureDrawsUseOnlyAndEveryAlphabetCharacter) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string const token = draw_app_token(utils::system_word_source());
    ASSERT_EQ(token.size(), kAppTokenLength);
    for (char ch : token) {
      ASSERT_NE(kAppTokenAlphabet.find(ch), std::string_view::npos) << "unexpected character " << int(ch);
      seen.insert(ch);
    }
  }
  // 6,400 draws over 62 characters: the chance that one never shows is below 1e-40.
  EXPECT_EQ(seen.size(), kAppTokenAlphabet.size());
}

TEST(AppStateTest, TokenIsDrawnOnceAndStaysTheSame) {
  // Exactly 32 words are supplied, so drawing again on a later token() or app_token() call would
  // run the source dry and fail the test.
  AppState const state(words_from(std::vector<std::uint32_t>(kAppTokenLength, word_for(25))));
  EXPECT_EQ(state.token(), std::string(kAppTokenLength, 'Z'));
  EXPECT_EQ(app_token(state), state.token());
  EXPECT_EQ(app_token(state), app_token(state));
}

TEST(AppStateTest, TwoStatesDrawDifferentTokens) {
  AppState const a;
  AppState const b;
  EXPECT_EQ(a.token().size(), kAppTokenLength);
  EXPECT_NE(a.token(), b.token());
}

TEST(AppStateTest, GenericMembersStartWithTheirInitialValues) {
  AppState const state;
  EXPECT_EQ(state.counter()->load(), 0u);
  EXPECT_EQ(state.agent_terminal_journal_path()->get(), std::nullopt);
  EXPECT_EQ(state.mcp_tool_call_timeout_secs()->get(), 30u);
  EXPECT_FALSE(state.mcp_shutdown_in_progress()->get());
  EXPECT_EQ(state.mcp_exit_cleanup_marker()->get(), 0);
}

TEST(AppStateTest, MembersAreSharedAndOutliveTheirHolder) {
  std::shared_ptr<Guarded<std::uint64_t>> timeout;
  {
    AppState const state;
    timeout = state.mcp_tool_call_timeout_secs();
    // The change goes through a second call, while the check below reads the pointer obtained
    // earlier.
    state.mcp_tool_call_timeout_secs()->set(90);
    EXPECT_EQ(timeout->get(), 90u) << "two calls must reach the same member";
  }
  // The state is gone by now; the local shared_ptr alone keeps the member alive.
  EXPECT_EQ(timeout->get(), 90u);
}

// The constructor count is static, so it spans all states and tests. A test that relies on it has
// to reset it first.
struct CountedMember {
  static constexpr std::string_view state_member = "test: counted member";
  static inline std::atomic<int> constructed{0};
  CountedMember() { constructed.fetch_add(1); }
  Guarded<std::vector<int>> values;
};

// Starting at 7 rather than 0 makes an untouched member distinguishable from one that was set.
struct OtherMember {
  static constexpr std::string_view state_member = "test: other member";
  Guarded<int> value{7};
};

// A member whose constructor reaches another member of the same state must not deadlock.
struct NestingMember {
  static constexpr std::string_view state_member = "test: nesting member";
  // StateMember requires a default constructor, so the state cannot be passed as an argument. This
  // pointer must be set before the first member<NestingMember>() call.
  static inline AppState const* state = nullptr;
  // Runs inside call_once for this type's slot. The nested lookup succeeds because slot_for has
  // released the map lock by then, and OtherMember has a once_flag of its own.
  NestingMember() : other(state->member<OtherMember>()) {}
  std::shared_ptr<OtherMember> other;
};

TEST(AppStateMemberTest, EachTypeIsCreatedOnceUnderConcurrentFirstUse) {
  CountedMember::constructed = 0;
  AppState const state;
  constexpr int THREADS = 8;
  std::barrier start(THREADS);
  // Sized up front so that each thread writes only its own element, which needs no lock.
  std::vector<std::shared_ptr<CountedMember>> got(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      got[t] = state.member<CountedMember>();
      // The object is common to all eight threads, so the push goes through the Guarded lock. A
      // lost push, or a second object, would spoil the final size of 8.
      got[t]->values.with([t](auto& v) { v.push_back(t); });
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(CountedMember::constructed.load(), 1);
  for (auto const& p : got) EXPECT_EQ(p.get(), got.front().get());
  EXPECT_EQ(got.front()->values.get().size(), std::size_t{THREADS});
}

TEST(AppStateMemberTest, TypesAndStatesDoNotShareMembers) {
  AppState const a;
  AppState const b;
  a.member<OtherMember>()->value.set(1);
  EXPECT_EQ(a.member<OtherMember>()->value.get(), 1);
  EXPECT_EQ(b.member<OtherMember>()->value.get(), 7);
  // The two pointers have unrelated types, so both are cast to void* to compare plain addresses.
  EXPECT_NE(static_cast<void*>(a.member<OtherMember>().get()), static_cast<void*>(a.member<CountedMember>().get()));
}

TEST(AppStateMemberTest, AMemberMayReachAnotherFromItsConstructor) {
  AppState const state;
  NestingMember::state = &state;
  auto nesting = state.member<NestingMember>();
  EXPECT_EQ(nesting->other.get(), state.member<OtherMember>().get());
}

TEST(ChatExecStateTest, RunningCallsCanBeCancelledByThread) {
  ChatExecState state;
  state.running_calls().with([](auto& calls) {
    // The empty braces default-construct a stop_source with a stop state of its own, so stopping
    // one call leaves the other running.
    calls.emplace("c1", RunningCall{"t1", {}});
    calls.emplace("c2", RunningCall{"t2", {}});
  });
  // The lambda returns the token by value, so it stays usable after the lock is released and still
  // observes the source in the map.
  std::stop_token const t1 = state.running_calls().with([](auto& calls) { return calls.at("c1").cancel.get_token(); });
  std::stop_token const t2 = state.running_calls().with([](auto& calls) { return calls.at("c2").cancel.get_token(); });
  state.running_calls().with([](auto& calls) {
    // The map is keyed by call id, so finding a thread's runs means scanning every entry.
    for (auto& [id, call] : calls)
      if (call.thread_id == "t1") call.cancel.request_stop();
  });
  EXPECT_TRUE(t1.stop_requested());
  EXPECT_FALSE(t2.stop_requested());
  EXPECT_EQ(state.member<OtherMember>().get(), state.member<OtherMember>().get());
}

TEST(CoreModelRootTest, StartsAbsentAndKeepsTheLastPath) {
  CoreModelRoot root;
  EXPECT_EQ(root.path(), std::nullopt);
  root.set_path(std::filesystem::path("/models"));
  EXPECT_EQ(root.path(), std::filesystem::path("/models"));
  root.set_path(std::nullopt);
  EXPECT_EQ(root.path(), std::nullopt);
}

TEST(SetOnceTest, ExactlyOneOfManyConcurrentWritersWins) {
  SetOnce<int> cell;
  EXPECT_EQ(cell.get(), nullptr);
  constexpr int THREADS = 8;
  std::barrier start(THREADS);
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      // set answers true only to the writer that filled the cell, so the sum of true answers must
      // be 1.
      if (cell.set(t)) winners.fetch_add(1);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(winners.load(), 1);
  ASSERT_NE(cell.get(), nullptr);
  // Which thread wins is unpredictable, so its value is recorded first; first + 1 is then sure to
  // differ from it.
  int const first = *cell.get();
  EXPECT_FALSE(cell.set(first + 1));
  EXPECT_EQ(*cell.get(), first);
}

TEST(GuardedTest, LockedAccessIsExclusive) {
  Guarded<std::uint64_t> value(0);
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < ROUNDS; ++i) {
        // The named access holds the lock until the iteration ends, covering both the read and the
        // write. Unlocking between them would let two threads store the same seen + 1 and lose an
        // increment.
        auto access = value.lock();
        std::uint64_t const seen = *access;
        *access = seen + 1;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(value.get(), std::uint64_t{THREADS} * ROUNDS);
  // exchange hands back the old total, 4 * 10000 = 40000, and leaves 5 behind.
  EXPECT_EQ(value.exchange(5), std::uint64_t{THREADS} * ROUNDS);
  EXPECT_EQ(value.get(), 5u);
}

}  // namespace
}  // namespace qc::state
