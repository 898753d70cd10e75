// The eleven thread commands through the real dispatcher of a headless host, with the arguments
// as the page sends them.

#include "core/threads/thread_store.h"
#include "testing/harness/temp_host.h"

#include "utils/file.h"

#include <gtest/gtest.h>

#include <stdlib.h>

namespace qc::threads {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read counts as empty text here.
std::string read_all(fs::path const& file) { return utils::read_file(file).value_or(std::string()); }

// Each test gets a host of its own and drives the commands through `value` (must succeed) or
// `error` (must fail), then looks at the files below `data` directly.
struct ThreadsHost : ::testing::Test, harness::TempHost {
  fs::path data;

  void SetUp() override {
    // `start` gives an error text, empty on success; a fatal failure here keeps the test body from
    // running against a host that is not up.
    ASSERT_EQ(start("qc-threads-host"), "");
    data = tmp / "profile" / "data";
  }
  void TearDown() override { stop(); }
  shell::Json value(std::string const& command, shell::Json const& args) {
    // The check is EXPECT, not ASSERT, because gtest's fatal assertions need a function returning
    // void. A failing command is thus reported with its arguments and the test goes on.
    shell::Answer const a = call(command, args);
    EXPECT_FALSE(a.is_error()) << command << " " << args.dump() << ": " << a.error_message();
    return a.json();
  }
  std::string error(std::string const& command, shell::Json const& args) {
    // The mirror of `value`: an answer that succeeds is the failure, and the text shows what it
    // answered.
    shell::Answer const a = call(command, args);
    EXPECT_TRUE(a.is_error()) << command << " " << args.dump() << " answered " << a.json().dump();
    return a.error_message();
  }
};

TEST_F(ThreadsHost, ThreadsMessagesAndAssistantsRoundTrip) {
  EXPECT_EQ(value("list_threads", shell::Json::object()), shell::Json::array()) << "no threads folder yet";

  shell::Json const made =
      value("create_thread", {{"thread", {{"title", "Hello"}, {"assistants", shell::Json::array()}}}});
  ASSERT_TRUE(made.contains("id"));
  std::string const id = made["id"];
  EXPECT_TRUE(fs::is_regular_file(data / "threads" / id / "thread.json"));
  ASSERT_EQ(value("list_threads", shell::Json::object()).size(), 1u);

  // modify_thread has no value to give back, so success arrives as JSON null. The same holds for
  // the deletes below.
  EXPECT_EQ(
      value("modify_thread", {{"thread", {{"id", id}, {"title", "Renamed"}, {"assistants", shell::Json::array()}}}}),
      nullptr);
  EXPECT_EQ(value("list_threads", shell::Json::object())[0]["title"], "Renamed");

  // This message has no id, so the store makes one; the delete further down uses it. The next
  // message brings its own id, which is kept.
  shell::Json const first =
      value("create_message", {{"message", {{"thread_id", id}, {"role", "user"}, {"text", "one"}}}});
  ASSERT_TRUE(first.contains("id"));
  value("create_message", {{"message", {{"thread_id", id}, {"id", "m2"}, {"role", "assistant"}, {"text", "two"}}}});
  shell::Json const listed = value("list_messages", {{"threadId", id}});
  ASSERT_EQ(listed.size(), 2u);
  // Messages are appended, so the listing keeps the order in which they were created.
  EXPECT_EQ(listed[0]["text"], "one");
  EXPECT_EQ(listed[1]["id"], "m2");

  // The record is replaced whole, not merged: `role` is not sent here, so "m2" no longer has one
  // afterwards.
  EXPECT_EQ(value("modify_message", {{"message", {{"thread_id", id}, {"id", "m2"}, {"text", "edited"}}}})["text"],
            "edited");
  EXPECT_EQ(value("list_messages", {{"threadId", id}})[1]["text"], "edited");
  EXPECT_EQ(value("delete_message", {{"threadId", id}, {"messageId", first["id"]}}), nullptr);
  EXPECT_EQ(value("list_messages", {{"threadId", id}}).size(), 1u);

  // The thread exists, but its `assistants` is an empty array, which gives a different text from
  // an unknown thread.
  EXPECT_EQ(error("get_thread_assistant", {{"threadId", id}}), "Assistant not found");
  value("create_thread_assistant", {{"threadId", id}, {"assistant", {{"id", "a1"}, {"name", "Helper"}}}});
  EXPECT_EQ(value("get_thread_assistant", {{"threadId", id}})["name"], "Helper");
  value("modify_thread_assistant", {{"threadId", id}, {"assistant", {{"id", "a1"}, {"name", "Second"}}}});
  EXPECT_EQ(value("get_thread_assistant", {{"threadId", id}})["name"], "Second");
  // The thread is found first; only then is the assistant's own id asked for.
  EXPECT_EQ(error("modify_thread_assistant", {{"threadId", id}, {"assistant", {{"name", "x"}}}}), "Missing id");

  EXPECT_EQ(value("delete_thread", {{"threadId", id}}), nullptr);
  EXPECT_FALSE(fs::exists(data / "threads" / id));
  EXPECT_EQ(value("list_threads", shell::Json::object()), shell::Json::array());
}

TEST_F(ThreadsHost, OwnErrorTexts) {
  EXPECT_EQ(error("modify_thread", {{"thread", {{"title", "t"}}}}), "Missing thread id");
  // "absent" is a well-formed id, so it passes the id check and fails only because no such folder
  // exists.
  EXPECT_EQ(error("modify_thread", {{"thread", {{"id", "absent"}}}}), "Thread directory does not exist");
  EXPECT_EQ(error("create_message", {{"message", {{"text", "x"}}}}), "Missing thread_id");
  EXPECT_EQ(error("modify_message", {{"message", {{"id", "m"}}}}), "Missing thread_id");
  // Both ids are asked for before "t" is looked up, so no thread of that name is needed.
  EXPECT_EQ(error("modify_message", {{"message", {{"thread_id", "t"}}}}), "Missing message id");
  EXPECT_EQ(error("get_thread_assistant", {{"threadId", "absent"}}), "Thread not found");
  EXPECT_EQ(error("create_thread_assistant", {{"threadId", "absent"}, {"assistant", {{"id", "a"}}}}),
            "Thread not found");
  EXPECT_EQ(error("modify_thread_assistant", {{"threadId", "absent"}, {"assistant", {{"id", "a"}}}}),
            "Thread not found");
  // A missing argument is the dispatcher's error, before any file is looked at.
  EXPECT_NE(error("list_messages", shell::Json::object()).find("threadId"), std::string::npos);
}

TEST_F(ThreadsHost, IdsThatAreNotOneComponentNeverBecomePaths) {
  shell::Json const made = value("create_thread", {{"thread", {{"title", "kept"}}}});
  // The record's bytes are kept to show at the end that none of the refused calls touched a thread
  // that does exist.
  std::string const before = read_all(data / "threads" / made["id"].get<std::string>() / "thread.json");
  fs::create_directories(tmp / "profile" / "outside");
  // The ids cover the two dot names, both kinds of slash, a climb out of the folder and an
  // absolute path.
  for (std::string const id : {"..", ".", "a/b", "a\\b", "../outside", "/abs"}) {
    SCOPED_TRACE(id);
    // One text for every command that takes a thread id proves that the id check runs before any
    // lookup: otherwise some would answer "Thread not found". list_threads and create_thread are
    // not here because neither uses an id from the page.
    std::string const refused = "Invalid thread id: a thread id must be a single path component";
    EXPECT_EQ(error("modify_thread", {{"thread", {{"id", id}, {"title", "t"}}}}), refused);
    EXPECT_EQ(error("delete_thread", {{"threadId", id}}), refused);
    EXPECT_EQ(error("list_messages", {{"threadId", id}}), refused);
    EXPECT_EQ(error("create_message", {{"message", {{"thread_id", id}, {"text", "x"}}}}), refused);
    EXPECT_EQ(error("modify_message", {{"message", {{"thread_id", id}, {"id", "m"}}}}), refused);
    EXPECT_EQ(error("delete_message", {{"threadId", id}, {"messageId", "m"}}), refused);
    EXPECT_EQ(error("get_thread_assistant", {{"threadId", id}}), refused);
    EXPECT_EQ(error("create_thread_assistant", {{"threadId", id}, {"assistant", {{"id", "a"}}}}), refused);
    EXPECT_EQ(error("modify_thread_assistant", {{"threadId", id}, {"assistant", {{"id", "a"}}}}), refused);
  }
  EXPECT_TRUE(fs::is_directory(tmp / "profile" / "outside"));
  EXPECT_FALSE(fs::exists(tmp / "profile" / "outside" / "messages.jsonl"));
  // With "..", data/threads/.. is the data folder itself, so an unchecked create_message would
  // have put its log here.
  EXPECT_FALSE(fs::exists(data / "messages.jsonl"));
  EXPECT_EQ(read_all(data / "threads" / made["id"].get<std::string>() / "thread.json"), before);
}

// Thread files nested 50,000 deep (written by another program) never reach the commands'
// converters: the host answers, the deep thread is skipped and the deep line is not listed.
TEST_F(ThreadsHost, DeeplyNestedThreadFilesAreAnsweredNotCrashedOn) {
  // The text is well-formed JSON of 50,000 * 5 + 1 + 50,000 = 300,001 bytes, so depth is the only
  // ground for refusing it.
  std::string nested;
  for (int i = 0; i < 50000; ++i) nested += "{\"a\":";
  nested += "1" + std::string(50000, '}');
  shell::Json const made = value("create_thread", {{"thread", {{"title", "fine"}}}});
  std::string const id = made["id"];
  fs::create_directories(data / "threads" / "deep");
  // Written straight to disk, since the point is a file the commands did not make.
  ASSERT_TRUE(utils::replace_file(data / "threads" / "deep" / "thread.json", nested));
  shell::Json const threads = value("list_threads", shell::Json::object());
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0]["id"], id);

  value("create_message", {{"message", {{"thread_id", id}, {"id", "m1"}}}});
  // The line feed matters: without it the next record would need one put in front to start its own
  // line.
  ASSERT_TRUE(utils::append_file(data / "threads" / id / "messages.jsonl", nested + "\n"));
  value("create_message", {{"message", {{"thread_id", id}, {"id", "m2"}}}});
  shell::Json const listed = value("list_messages", {{"threadId", id}});
  // The log holds three lines and two are listed; finding "m2" after the deep line shows that a
  // refused line does not hide those behind it.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1]["id"], "m2");
}

}  // namespace
}  // namespace qc::threads
