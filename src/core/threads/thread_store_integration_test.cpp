/*
 * Runs the thread store's functions against real files in a temporary folder and compares the
 * answers, error texts and bytes on disk. The fixture makes a fresh root for each test, with the
 * data folder one level below it, so a write that leaves the data folder can be seen. Tests create
 * state through the store, or write files by hand where they need damage, leftovers or links, then
 * call the store and read the files back. Two fake chat runners drive the waiting in
 * `delete_thread`, and the last tests start many threads on one chat thread to show that no change
 * gets lost.
 */
#include "core/threads/thread_store.h"

#include "utils/file.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace qc::threads {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read gives an empty string, the same as an empty file, so a caller that
// must tell the two apart needs its own existence check.
std::string read_all(fs::path const& file) { return utils::read_file(file).value_or(std::string()); }

// Replaces the whole file and makes missing parent folders, so a test can plant files in thread
// folders the store never created. The temporary stream closes at the end of its statement, so the
// bytes are written out before the function returns.
void write_all(fs::path const& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

class ThreadStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the six X characters in place, so it needs this writable copy;
    // afterwards the string holds the name of the created folder.
    std::string tmpl = (fs::temp_directory_path() / "qc-threads-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root = tmpl;
    data = root / "data";
    // Only the data folder exists at the start; `threads` below it is left for the store to
    // create.
    fs::create_directories(data);
  }
  void TearDown() override {
    // The error code overload keeps a failed cleanup from throwing out of `TearDown`. `remove_all`
    // deletes symbolic links themselves and does not follow them.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Answers the new id, or an empty string after recording a failure. It uses EXPECT because
  // ASSERT macros need a function that returns void.
  std::string new_thread(Json record = Json::object()) {
    auto made = create_thread(data, std::move(record));
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)["id"].get<std::string>() : std::string();
  }

  // Every file and folder below the temporary root, as relative paths.
  std::set<std::string> tree() const {
    // A set makes two snapshots comparable whatever order the directories are listed in. It holds
    // names only, so a changed file content would not show here.
    std::set<std::string> out;
    for (auto const& entry : fs::recursive_directory_iterator(root)) out.insert(fs::relative(entry.path(), root));
    return out;
  }

  fs::path root;
  fs::path data;
};

TEST_F(ThreadStoreTest, RefusedThreadIdsTouchNothing) {
  std::string const good = new_thread();
  // Taken after a real thread exists, so there is something to lose: joined to the threads folder,
  // ".." would name the data folder and "." or an empty id the threads folder itself.
  std::set<std::string> const before = tree();
  // The explicit length 3 keeps the NUL inside the string. Without it the text would end at "x",
  // which is an acceptable id.
  std::string const ids[] = {"..", ".", "", "a/b", "a\\b", "../escape", std::string("x\0y", 3), "/abs"};
  for (std::string const& id : ids) {
    // The replace handler makes the trace print invalid UTF-8 as a substitute character, where the
    // default handler would throw.
    SCOPED_TRACE(Json(id).dump(-1, ' ', false, Json::error_handler_t::replace));
    Json const thread = {{"id", id}, {"title", "t"}};
    Json const message = {{"thread_id", id}, {"id", "m"}, {"text", "x"}};
    std::vector<std::pair<char const*, std::optional<std::string>>> errors;
    // The functions answer different value types, some of them void, so this generic lambda
    // reduces each result to its error text, or to nothing on success.
    auto err = [](auto const& result) -> std::optional<std::string> {
      if (result) return std::nullopt;
      return result.error();
    };
    errors.emplace_back("modify_thread", err(modify_thread(data, thread)));
    errors.emplace_back("delete_thread", err(delete_thread(data, id, nullptr)));
    errors.emplace_back("list_messages", err(list_messages(data, id)));
    errors.emplace_back("create_message", err(create_message(data, message)));
    errors.emplace_back("modify_message", err(modify_message(data, message)));
    errors.emplace_back("delete_message", err(delete_message(data, id, "m")));
    errors.emplace_back("get_thread_assistant", err(get_thread_assistant(data, id)));
    errors.emplace_back("create_thread_assistant", err(create_thread_assistant(data, id, {{"id", "a"}})));
    errors.emplace_back("modify_thread_assistant", err(modify_thread_assistant(data, id, {{"id", "a"}})));
    // The calls have all run by now, so the tree check after this loop covers their combined
    // effect for one id.
    for (auto const& [command, error] : errors) {
      ASSERT_TRUE(error.has_value()) << command;
      EXPECT_EQ(*error, "Invalid thread id: a thread id must be a single path component") << command;
    }
    EXPECT_EQ(tree(), before);
  }
  EXPECT_TRUE(fs::exists(thread_json_path(data, good)));
}

TEST_F(ThreadStoreTest, CreateThreadWritesSortedPrettyJsonWithANewId) {
  Json record = Json::parse(R"({"title":"Hello","id":"old","assistants":[],"metadata":{"z":1,"a":2}})");
  auto made = create_thread(data, record);
  ASSERT_TRUE(made) << made.error();
  std::string const id = (*made)["id"];
  EXPECT_NE(id, "old");
  // 36 characters is the text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // Pins the exact bytes: two spaces per level, keys sorted at both levels although the input had
  // "z" before "a", and no line feed after the last brace.
  EXPECT_EQ(read_all(thread_json_path(data, id)),
            "{\n"
            "  \"assistants\": [],\n"
            "  \"id\": \"" +
                id +
                "\",\n"
                "  \"metadata\": {\n"
                "    \"a\": 2,\n"
                "    \"z\": 1\n"
                "  },\n"
                "  \"title\": \"Hello\"\n"
                "}");
  auto null_thread = create_thread(data, nullptr);
  ASSERT_TRUE(null_thread);
  // The null record became an empty object, so the new id is its single key.
  EXPECT_EQ(null_thread->size(), 1u);
  // An array has no keys to hold an id, so it is refused, unlike null.
  EXPECT_FALSE(create_thread(data, Json::array({1})));
}

TEST_F(ThreadStoreTest, ListThreadsSkipsWhatItCannotParse) {
  auto empty = list_threads(data);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::array());
  // Listing a data folder without threads is not an error, and it leaves the threads folder
  // created.
  EXPECT_TRUE(fs::is_directory(data / "threads"));

  std::string const a = new_thread({{"title", "a"}});
  std::string const b = new_thread({{"title", "b"}});
  // Three things a listing must pass over: a folder whose record is cut off, a folder without a
  // record, and a plain file among the folders.
  write_all(data / "threads" / "broken" / "thread.json", "{");
  fs::create_directories(data / "threads" / "no-record");
  write_all(data / "threads" / "stray-file", "x");
  testing::internal::CaptureStdout();
  auto listed = list_threads(data);
  std::string const out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(listed) << listed.error();
  // Directory order is unspecified, so the ids are compared as a set.
  std::set<std::string> ids;
  for (auto const& t : *listed) ids.insert(t["id"].get<std::string>());
  EXPECT_EQ(ids, (std::set<std::string>{a, b}));
  // `rfind` with position 0 can match only at the start, so this is a prefix test: the result is 0
  // exactly when the output begins with the text.
  EXPECT_EQ(out.rfind("Failed to parse thread file: ", 0), 0u) << out;
}

TEST_F(ThreadStoreTest, ModifyThreadNeedsATextIdAndAFolder) {
  // An id of the wrong type counts as missing. A well-formed id without a folder gets a different
  // error, so modifying never creates a thread.
  EXPECT_EQ(modify_thread(data, {{"id", 5}}).error(), "Missing thread id");
  EXPECT_EQ(modify_thread(data, {{"title", "x"}}).error(), "Missing thread id");
  EXPECT_EQ(modify_thread(data, {{"id", "nowhere"}}).error(), "Thread directory does not exist");
  std::string const id = new_thread({{"title", "old"}, {"extra", true}});
  ASSERT_TRUE(modify_thread(data, {{"id", id}, {"title", "new"}}));
  // The new record replaces the old one and is not merged into it: "extra" is gone because the
  // given record lacked it.
  EXPECT_EQ(read_all(thread_json_path(data, id)), "{\n  \"id\": \"" + id + "\",\n  \"title\": \"new\"\n}");
}

TEST_F(ThreadStoreTest, MessagesAppendInOrderWithIds) {
  std::string const id = new_thread();
  EXPECT_EQ(create_message(data, {{"text", "no thread"}}).error(), "Missing thread_id");
  EXPECT_EQ(create_message(data, {{"thread_id", 3}}).error(), "Missing thread_id");
  auto first = create_message(data, {{"thread_id", id}, {"role", "user"}, {"content", "hi"}});
  ASSERT_TRUE(first) << first.error();
  std::string const mid = (*first)["id"];
  EXPECT_EQ(mid.size(), 36u);
  // Generated ids use lower-case hexadecimal digits.
  EXPECT_EQ(mid.find_first_of("ABCDEF"), std::string::npos);
  // The presence of the key decides, not its value: a message with a null `id` keeps the null and
  // gets no random id.
  auto kept_null = create_message(data, {{"thread_id", id}, {"id", nullptr}});
  ASSERT_TRUE(kept_null);
  EXPECT_TRUE((*kept_null)["id"].is_null());
  // One compact object per line with sorted keys, each ended by a line feed. The first line starts
  // with "content" although "thread_id" was given first.
  EXPECT_EQ(read_all(messages_file_path(data, id)), R"({"content":"hi","id":")" + mid +
                                                        R"(","role":"user","thread_id":")" + id + "\"}\n" +
                                                        R"({"id":null,"thread_id":")" + id + "\"}\n");
  auto listed = list_messages(data, id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0]["content"], "hi");

  // A message for a thread without a folder creates the folder (but no thread.json).
  ASSERT_TRUE(create_message(data, {{"thread_id", "fresh"}, {"id", "m1"}}));
  EXPECT_TRUE(fs::exists(messages_file_path(data, "fresh")));
  EXPECT_FALSE(fs::exists(thread_json_path(data, "fresh")));
}

// A line that does not parse (a torn append, a hand edit) is skipped by readers, logged once,
// and written back as it stands by a rewrite: every complete record stays readable.
TEST_F(ThreadStoreTest, MessageLogLineRules) {
  // One log and what must come of it: `count` is the number of readable records before anything is
  // appended.
  struct Case {
    std::string_view name;
    std::string_view log;
    std::size_t count;
    std::string_view bad;  // the unreadable bytes a rewrite must keep, empty when none
  };
  // A carriage return is JSON whitespace, so CRLF lines read normally. A blank line is not a
  // record: it is reported and kept like damage. The last case ends in the first byte of a
  // two-byte character.
  Case const cases[] = {
      {"trailing line feed", "{\"a\":1}\n{\"a\":2}\n", 2, ""},
      {"no final line feed", "{\"a\":1}\n{\"a\":2}", 2, ""},
      {"CRLF line ends", "{\"a\":1}\r\n{\"a\":2}\r\n", 2, ""},
      {"empty file", "", 0, ""},
      {"blank line in the middle", "{\"a\":1}\n\n{\"a\":2}\n", 2, "\n\n"},
      {"unparsable line", "{\"a\":1}\n{\n", 1, "{\n"},
      {"torn final line", "{\"a\":1}\n{\"a\":2}\n{\"a\":", 2, "{\"a\":"},
      {"unparsable middle line", "{\"a\":1}\n{\"a\n{\"a\":3}\n", 2, "{\"a\n"},
      {"invalid UTF-8", "{\"a\":\"\xff\"}\n{\"a\":2}\n", 1, "{\"a\":\"\xff\"}\n"},
      {"cut inside a character", "{\"a\":1}\n{\"a\":\"\xc3", 1, "{\"a\":\"\xc3"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the log of the same thread, so a report made for one damaged log must
    // not silence the report for the next.
    write_all(messages_file_path(data, "t"), c.log);
    testing::internal::CaptureStderr();
    auto listed = list_messages(data, "t");
    // The second read lies inside the same capture, so a repeated report would show up in `err`.
    auto again = list_messages(data, "t");
    std::string const err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(listed->size(), c.count);
    if (c.bad.empty()) {
      EXPECT_EQ(err, "");
      continue;
    }
    // One line for the damage, not one per read.
    std::string const where = " file " + messages_file_path(data, "t").string() + ": ";
    EXPECT_NE(err.find(where), std::string::npos) << err;
    // Searches again from one past the first hit. If there were no first hit, npos + 1 would wrap
    // to 0 and this check would still pass, so the check above is needed too.
    EXPECT_EQ(err.find(where, err.find(where) + 1), std::string::npos) << err;
    // The rewriting commands work and keep the unreadable bytes; appending still lands.
    ASSERT_TRUE(delete_message(data, "t", "x"));
    // No record has the id "x", yet the log was rewritten, so this shows the damaged bytes survive
    // a rewrite.
    EXPECT_NE(read_all(messages_file_path(data, "t")).find(c.bad), std::string::npos);
    ASSERT_TRUE(create_message(data, {{"thread_id", "t"}, {"id", "new"}}));
    listed = list_messages(data, "t");
    ASSERT_TRUE(listed) << listed.error();
    // For the torn final line this means 2 + 1 = 3: the new record did not get glued to the
    // unfinished one.
    ASSERT_EQ(listed->size(), c.count + 1);
    EXPECT_EQ(listed->back()["id"], "new");
  }
  auto missing = list_messages(data, "no-such-thread");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, Json::array());
}

// A kill during an append leaves part of a line: the next append ends it, and every complete
// message (the new one included) stays readable, editable and deletable.
TEST_F(ThreadStoreTest, TornAppendLosesOnlyTheTornMessage) {
  std::string const id = new_thread();
  for (std::string m : {"m1", "m2", "m3"})
    ASSERT_TRUE(create_message(data, {{"thread_id", id}, {"id", m}, {"text", "some words"}}));
  fs::path const log = messages_file_path(data, id);
  // The last line ends with the 36-character thread id, a quote, a brace and a line feed. Cutting
  // 20 bytes removes those 3 closing bytes and 17 of the id, so m3 has no end and no line feed.
  fs::resize_file(log, fs::file_size(log) - 20);
  // The torn line is reported on standard error; capturing keeps that out of the test output, and
  // the text is dropped later.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(create_message(data, {{"thread_id", id}, {"id", "m4"}}));
  auto ids = [&] {
    std::vector<std::string> out;
    auto listed = list_messages(data, id);
    EXPECT_TRUE(listed) << listed.error();
    if (listed)
      for (auto const& m : *listed) out.push_back(m["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"m1", "m2", "m4"}));
  // Both rewriting commands run while the torn m3 line is still in the log, so they must work
  // around it.
  ASSERT_TRUE(modify_message(data, {{"thread_id", id}, {"id", "m4"}, {"edited", true}}));
  ASSERT_TRUE(delete_message(data, id, "m1"));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(), (std::vector<std::string>{"m2", "m4"}));
  EXPECT_EQ(list_messages(data, id)->back()["edited"], true);
}

TEST_F(ThreadStoreTest, ModifyAndDeleteMessages) {
  std::string const id = new_thread();
  for (std::string m : {"m1", "m2", "m3"}) ASSERT_TRUE(create_message(data, {{"thread_id", id}, {"id", m}}));
  // Adds a record with a numeric id by hand, since a text comparison of ids must neither match it
  // nor fail on it.
  write_all(messages_file_path(data, id), read_all(messages_file_path(data, id)) + "{\"id\":7}\n");
  std::string const before = read_all(messages_file_path(data, id));

  EXPECT_EQ(modify_message(data, {{"thread_id", id}}).error(), "Missing message id");
  EXPECT_EQ(modify_message(data, {{"id", "m1"}}).error(), "Missing thread_id");
  // An unknown id is not an error: the message comes back as given while the log stays as it was.
  auto unknown = modify_message(data, {{"thread_id", id}, {"id", "zz"}, {"x", 1}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["x"], 1);
  EXPECT_EQ(read_all(messages_file_path(data, id)), before);

  ASSERT_TRUE(modify_message(data, {{"thread_id", id}, {"id", "m2"}, {"edited", true}}));
  auto listed = list_messages(data, id);
  ASSERT_TRUE(listed);
  // The changed record keeps its place; it is neither moved to the end nor added a second time.
  EXPECT_EQ((*listed)[1]["edited"], true);
  EXPECT_EQ((*listed)[0]["id"], "m1");

  std::string const after_modify = read_all(messages_file_path(data, id));
  ASSERT_TRUE(delete_message(data, id, "nothing"));
  // The log is rewritten even without a match, so equal bytes show that a rewrite reproduces the
  // records exactly.
  EXPECT_EQ(read_all(messages_file_path(data, id)), after_modify);
  ASSERT_TRUE(delete_message(data, id, "m1"));
  listed = list_messages(data, id);
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0]["id"], "m2");
  EXPECT_EQ((*listed)[2]["id"], 7);  // records without a text id stay

  auto no_folder = delete_message(data, "absent", "m");
  ASSERT_FALSE(no_folder);
  // Error 2 is "no such file or directory". Deleting a message needs an existing log, whereas
  // listing a missing one answers an empty array.
  EXPECT_NE(no_folder.error().find("(os error 2)"), std::string::npos) << no_folder.error();
}

TEST_F(ThreadStoreTest, Assistants) {
  EXPECT_EQ(get_thread_assistant(data, "none").error(), "Thread not found");
  EXPECT_EQ(create_thread_assistant(data, "none", {{"id", "a"}}).error(), "Thread not found");
  EXPECT_EQ(modify_thread_assistant(data, "none", {{"id", "a"}}).error(), "Thread not found");

  std::string const empty = new_thread({{"assistants", Json::array()}});
  EXPECT_EQ(get_thread_assistant(data, empty).error(), "Assistant not found");

  // A value of "assistants" that is not a list does not block adding: it gives way to a list
  // holding the new assistant.
  std::string const texty = new_thread({{"assistants", "not a list"}});
  ASSERT_TRUE(create_thread_assistant(data, texty, {{"id", "a1"}, {"name", "Helper"}}));
  auto first = get_thread_assistant(data, texty);
  ASSERT_TRUE(first);
  // Takes the first assistant of the list; there is no way to ask for another one.
  EXPECT_EQ((*first)["name"], "Helper");
  ASSERT_TRUE(create_thread_assistant(data, texty, {{"id", "a2"}}));

  EXPECT_EQ(modify_thread_assistant(data, texty, {{"name", "x"}}).error(), "Missing id");
  ASSERT_TRUE(modify_thread_assistant(data, texty, {{"id", "a2"}, {"name", "Second"}}));
  auto record = Json::parse(read_all(thread_json_path(data, texty)));
  ASSERT_EQ(record["assistants"].size(), 2u);
  // The assistant is found by id and replaced in its place, so a2 stays at index 1 and the list
  // still has two entries.
  EXPECT_EQ(record["assistants"][1]["name"], "Second");

  std::string const bare = new_thread({{"title", "no assistants"}});
  std::string const before = read_all(thread_json_path(data, bare));
  // A record without an assistants list has nothing to replace: the call succeeds, answers the
  // given assistant and leaves the file byte for byte.
  auto answered = modify_thread_assistant(data, bare, {{"id", "a"}});
  ASSERT_TRUE(answered);
  EXPECT_EQ((*answered)["id"], "a");
  EXPECT_EQ(read_all(thread_json_path(data, bare)), before);

  // This parses but is not an object, so it cannot hold assistants. The call must fail without
  // overwriting it.
  write_all(thread_json_path(data, "array-thread"), "[1,2]");
  EXPECT_FALSE(create_thread_assistant(data, "array-thread", {{"id", "a"}}));
  EXPECT_EQ(read_all(thread_json_path(data, "array-thread")), "[1,2]");
}

// A chat code runner that ignores cancellation: delete_thread waits to its deadline and goes on.
class StubbornRuns : public ChatRuns {
 public:
  std::size_t cancel_runs_of_thread(std::string_view thread_id) override {
    // The view is copied into a string because the test reads it after the call has returned.
    cancelled_for = std::string(thread_id);
    return 2;
  }
  bool has_runs_of_thread(std::string_view) override {
    ++looks;
    return true;
  }
  std::string cancelled_for;
  std::atomic<int> looks{0};
};

class ObedientRuns : public ChatRuns {
 public:
  std::size_t cancel_runs_of_thread(std::string_view) override { return 1; }
  // Answers true on looks 1 and 2 and false on look 3, as if the cancelled runs needed a moment to
  // end.
  bool has_runs_of_thread(std::string_view) override { return ++looks < 3; }
  int looks = 0;
};

TEST_F(ThreadStoreTest, DeleteThreadRemovesFoldersAndStopsRuns) {
  // Deleting is idempotent: a missing folder is a success, and a null runner means there are no
  // runs to stop.
  EXPECT_TRUE(delete_thread(data, "never-existed", nullptr));

  std::string const id = new_thread();
  ASSERT_TRUE(create_message(data, {{"thread_id", id}}));
  write_all(data / "agent-workspace" / "chat" / id / "script.py", "print(1)");
  StubbornRuns stubborn;
  // With a 200 ms deadline and 10 ms between looks there is room for about 20 looks; requiring
  // only 2 leaves slack for a busy machine. The runs never end, yet both folders must be gone.
  ASSERT_TRUE(delete_thread(data, id, &stubborn, {std::chrono::milliseconds(200), std::chrono::milliseconds(10)}));
  EXPECT_EQ(stubborn.cancelled_for, id);
  EXPECT_GE(stubborn.looks.load(), 2);
  EXPECT_FALSE(fs::exists(agent_thread_dir(data, id)));
  EXPECT_FALSE(fs::exists(data / "agent-workspace" / "chat" / id));

  std::string const other = new_thread();
  ObedientRuns obedient;
  // With a deadline of one hour, the test finishes quickly only if the wait ends as soon as the
  // runs are gone.
  ASSERT_TRUE(delete_thread(data, other, &obedient, {std::chrono::hours(1), std::chrono::milliseconds(1)}));
  EXPECT_EQ(obedient.looks, 3);  // stopped looking once the runs were gone
  EXPECT_FALSE(fs::exists(agent_thread_dir(data, other)));
}

TEST(ChatExecThreadFolderTest, SafeComponentsOnly) {
  EXPECT_EQ(*chat_exec_thread_folder("/d", "abc"), fs::path("/d/agent-workspace/chat/abc"));
  // 128 bytes is the longest id accepted and 129 the first refused, so the limit is tested on both
  // sides.
  EXPECT_TRUE(chat_exec_thread_folder("/d", std::string(128, 'a')));
  EXPECT_EQ(chat_exec_thread_folder("/d", std::string(129, 'a')).error(),
            "threadId must be a safe single path component");
  EXPECT_FALSE(chat_exec_thread_folder("/d", ".."));
  EXPECT_FALSE(chat_exec_thread_folder("/d", "a/b"));
}

// A replace killed before its rename leaves ".<name>.<hex>.tmp" beside the file (the agent
// session store "agent-session.json.<uuid>.tmp"); the first time
// this process opens the thread folder (listing the threads, or any command on the thread) it
// goes, and nothing else does.
TEST_F(ThreadStoreTest, LeftoversOfKilledReplacesGoWhenTheFolderIsOpened) {
  // One thread is opened by a command on it, the other by listing, so both ways of triggering the
  // cleanup are covered.
  std::string const listed_id = new_thread({{"title", "a"}});
  std::string const touched_id = new_thread({{"title", "b"}});
  // Before, the agent session store's leftover (a killed save, up to 4 MiB each) stayed for good.
  std::vector<std::string> const leftovers = {".thread.json.0123456789ab.tmp", ".messages.jsonl.a1b2c3d4e5f6.tmp",
                                              "agent-session.json.0f9d1e2c-3b4a-4c5d-8e6f-7a8b9c0d1e2f.tmp"};
  // Near misses that must stay: too few digits and not hexadecimal, no known prefix, text after
  // ".tmp", 36 characters that are not a UUID, and a UUID in upper case. A loose pattern would
  // delete files the store does not own.
  std::vector<std::string> const kept = {".thread.json.zz.tmp", "notes.tmp", ".messages.jsonl.0123456789ab.tmp.x",
                                         "agent-session.json.not-a-uuid-but-of-thirty-six-letters.tmp",
                                         "agent-session.json.0F9D1E2C-3B4A-4C5D-8E6F-7A8B9C0D1E2F.tmp"};
  for (std::string const& id : {listed_id, touched_id})
    for (auto const* names : {&leftovers, &kept})
      for (std::string const& name : *names) write_all(agent_thread_dir(data, id) / name, "{\"part");
  auto files_of = [&](std::string const& id) {
    std::set<std::string> out;
    for (auto const& entry : fs::directory_iterator(agent_thread_dir(data, id))) out.insert(entry.path().filename());
    return out;
  };
  std::set<std::string> expected(kept.begin(), kept.end());
  expected.insert("thread.json");

  // Creating the thread earlier does not count as the opening that cleans: the leftovers were
  // planted afterwards, and this command must still remove them.
  ASSERT_TRUE(create_message(data, {{"thread_id", touched_id}, {"id", "m"}}));
  expected.insert("messages.jsonl");
  EXPECT_EQ(files_of(touched_id), expected);
  expected.erase("messages.jsonl");
  // Comes after the check of the other thread, because listing opens every thread folder and would
  // hide whether `create_message` had cleaned up by itself.
  ASSERT_TRUE(list_threads(data));
  EXPECT_EQ(files_of(listed_id), expected);
}

// A file nested far deeper than any record (written by another program) is an error for its
// thread or line, never a crash, and the rest still reads.
TEST_F(ThreadStoreTest, DeeplyNestedFilesAreRefusedNotRecursedInto) {
  constexpr std::size_t kDepth = 50000;
  // The brackets balance, so this is valid JSON; only its depth of 50000, far over the limit of
  // 512, can be the reason for refusing it.
  std::string const deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string const good = new_thread({{"title", "fine"}});
  write_all(data / "threads" / "deep" / "thread.json", deep);
  testing::internal::CaptureStdout();
  auto threads = list_threads(data);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(threads) << threads.error();
  ASSERT_EQ(threads->size(), 1u);
  EXPECT_EQ((*threads)[0]["id"], good);
  EXPECT_FALSE(get_thread_assistant(data, "deep"));

  ASSERT_TRUE(create_message(data, {{"thread_id", good}, {"id", "m1"}}));
  // The deep line sits between m1 and m2, so reading m2 shows that the reader goes on after it.
  write_all(messages_file_path(data, good), read_all(messages_file_path(data, good)) + deep + "\n");
  ASSERT_TRUE(create_message(data, {{"thread_id", good}, {"id", "m2"}}));
  testing::internal::CaptureStderr();
  auto messages = list_messages(data, good);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(messages) << messages.error();
  ASSERT_EQ(messages->size(), 2u);
  EXPECT_EQ((*messages)[1]["id"], "m2");
}

// Fifty messages written to one thread at once all land, one intact line each.
// Links placed inside the data folder never carry a write out of it: the folder outside gains
// nothing and the file outside keeps its content.
TEST_F(ThreadStoreTest, LinksInsideTheDataFolderLeadNoWriteOutside) {
  fs::path const outside = root / "outside";
  fs::create_directories(outside);
  fs::path const victim = outside / "victim";
  write_all(victim, "keep");

  struct Case {
    std::string name;
    // Runs inside the loop and not while the vector is built, because each case needs the folders
    // as they are after the reset.
    std::function<std::string()> plant;  // plants the link; answers the thread id to write to
  };
  std::vector<Case> const cases = {
      {"thread folder is a link out",
       [&] {
         fs::create_directories(data / "threads");
         fs::create_directory_symlink(outside, data / "threads" / "linked");
         return std::string("linked");
       }},
      {"message log is a link out",
       [&] {
         std::string const id = new_thread();
         // A new thread has no message log yet, so the name is free for the link.
         fs::create_symlink(victim, data / "threads" / id / "messages.jsonl");
         return id;
       }},
      {"thread record is a link out",
       [&] {
         std::string const id = new_thread();
         // `create_symlink` fails on an existing name, so the real record has to go first.
         fs::remove(data / "threads" / id / "thread.json");
         fs::create_symlink(victim, data / "threads" / id / "thread.json");
         return id;
       }},
      {"threads folder is a link out",
       [&] {
         fs::remove_all(data / "threads");
         // The target needs a folder named t1, so that through the link the thread seems to exist
         // and a check for its folder alone would not stop the write.
         fs::create_directories(outside / "t1");
         fs::create_directory_symlink(outside, data / "threads");
         return std::string("t1");
       }},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // If an earlier case made `threads` or an entry in it a link, only the link is deleted and its
    // target stays.
    fs::remove_all(data / "threads", ec);
    for (auto const& entry : fs::directory_iterator(outside))
      if (entry.path() != victim) fs::remove_all(entry.path());
    std::string const id = c.plant();
    auto listing = [&] {
      std::set<std::string> names;
      for (auto const& entry : fs::recursive_directory_iterator(outside)) names.insert(entry.path().string());
      return names;
    };
    // Taken after planting, because a case may itself add a folder outside. Names are compared
    // here and the victim's content separately, as an overwrite would not change the names.
    auto const before = listing();

    (void)create_message(data, Json{{"thread_id", id}, {"role", "user"}});
    (void)modify_thread(data, Json{{"id", id}, {"title", "changed"}});
    (void)create_thread_assistant(data, id, Json{{"id", "a"}});
    (void)modify_message(data, Json{{"thread_id", id}, {"id", "m"}});
    // The results above are ignored on purpose: a command may fail or succeed, as long as nothing
    // outside changes.
    EXPECT_EQ(read_all(victim), "keep");
    EXPECT_EQ(listing(), before);
  }
}

// A data folder that is itself a link (the user keeps the data elsewhere) works as before.
TEST_F(ThreadStoreTest, ADataFolderThatIsALinkStillWorks) {
  fs::path const linked = root / "linked-data";
  fs::create_directory_symlink(data, linked);
  auto made = create_thread(linked, Json::object());
  ASSERT_TRUE(made) << made.error();
  std::string const id = (*made)["id"];
  ASSERT_TRUE(create_message(linked, Json{{"thread_id", id}, {"role", "user"}}));
  ASSERT_TRUE(modify_thread(linked, Json{{"id", id}, {"title", "t"}}));
  // Reads through the real folder, not the link, to show the writes reached the target. The log is
  // compact, so no space follows the colon, while the pretty record below has one.
  EXPECT_NE(read_all(data / "threads" / id / "messages.jsonl").find("\"role\":\"user\""), std::string::npos);
  EXPECT_NE(read_all(data / "threads" / id / "thread.json").find("\"title\": \"t\""), std::string::npos);
}

TEST_F(ThreadStoreTest, ConcurrentAppendsAllLand) {
  std::string const id = new_thread();
  constexpr int kWriters = 50;
  std::string const payload(3000, 'x');  // long enough that interleaved writes would show
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < kWriters; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The rest is
    // shared by reference, which holds because all threads are joined before the function ends.
    writers.emplace_back([&, i] {
      auto made = create_message(data, {{"thread_id", id}, {"n", i}, {"payload", payload}});
      if (!made) ++failures;
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto listed = list_messages(data, id);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kWriters));
  // The count alone could hide one lost message and one written twice; 50 different numbers and 50
  // different ids rule that out.
  std::set<int> seen;
  std::set<std::string> ids;
  for (auto const& m : *listed) {
    seen.insert(m["n"].get<int>());
    ids.insert(m["id"].get<std::string>());
    EXPECT_EQ(m["payload"], payload);
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kWriters));
}

// Read-change-write of the thread record holds the thread's lock: no assistant gets lost.
TEST_F(ThreadStoreTest, ConcurrentAssistantChangesAllLand) {
  std::string const id = new_thread({{"assistants", Json::array()}});
  std::vector<std::thread> writers;
  for (int i = 0; i < 20; ++i)
    writers.emplace_back([&, i] { EXPECT_TRUE(create_thread_assistant(data, id, {{"id", std::to_string(i)}})); });
  for (auto& t : writers) t.join();
  auto record = Json::parse(read_all(thread_json_path(data, id)));
  // Each call reads the list, adds one entry and writes it back. If two calls read the same list,
  // the later write would drop the other's entry and the count would fall below 20.
  EXPECT_EQ(record["assistants"].size(), 20u);
}

}  // namespace
}  // namespace qc::threads
