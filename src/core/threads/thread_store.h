#pragma once

// The thread store: one folder per chat thread under `<data folder>/threads`, holding the
// thread record (`thread.json`, pretty JSON) and the message log (`messages.jsonl`, one compact
// JSON record per line). The front end owns the records' content; the store reads only `id`,
// `assistants` (with each assistant's `id`) and a message's `thread_id`. Objects are written with
// their keys in ascending byte order.
//
// Every function takes the data folder (asked afresh by the caller for each command) and answers
// a value or one error text. A thread id from outside is checked to be one path component before
// it becomes a path; a refused id touches nothing.
//
// Crash safety: a rewrite of `thread.json` or of the whole message log goes through the
// whole-file replace helper (a crash leaves the old or the new file, never a truncated one), and
// the first command of this process on a thread folder removes the temporary files of replaces
// killed before their rename. A new message is appended with one write to a file opened for
// appending; when a killed append left the last line without its line feed, the new record
// starts a line of its own. A log line that does not read (a torn append, a hand edit, a record
// nested deeper than 512) is skipped by readers, reported once on standard error, and written
// back as it stands by rewrites, so every complete message stays readable. Writers of one thread
// (messages and thread record alike) hold that thread's lock, so concurrent changes never
// interleave or get lost.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace qc::threads {

using Json = nlohmann::json;  // objects keep their keys sorted

// Paths (joins only; nothing is checked or created).
[[nodiscard]] std::filesystem::path threads_dir(std::filesystem::path const& data_folder);
[[nodiscard]] std::filesystem::path agent_thread_dir(std::filesystem::path const& data_folder,
                                                     std::string_view thread_id);
[[nodiscard]] std::filesystem::path thread_json_path(std::filesystem::path const& data_folder,
                                                     std::string_view thread_id);
[[nodiscard]] std::filesystem::path messages_file_path(std::filesystem::path const& data_folder,
                                                       std::string_view thread_id);

// Succeeds when the id can name a thread folder: not empty, not "." or "..", and without "/",
// "\" or NUL. The error is "Invalid thread id: a thread id must be a single path component".
[[nodiscard]] tl::expected<void, std::string> validate_thread_id(std::string_view thread_id);

// The chat code runner's work folder of a thread, `<data folder>/agent-workspace/chat/<id>`;
// "threadId must be a safe single path component" unless the id is 1 to 128 bytes and one plain
// path component.
[[nodiscard]] tl::expected<std::filesystem::path, std::string> chat_exec_thread_folder(
    std::filesystem::path const& data_folder, std::string_view thread_id);

// The chat code runs of a thread, as `delete_thread` needs them: the runner's shared state when
// it is registered.
class ChatRuns {
 public:
  virtual ~ChatRuns() = default;
  // Requests cancellation of every running run of the thread; answers how many there were.
  virtual std::size_t cancel_runs_of_thread(std::string_view thread_id) = 0;
  // True while a run of the thread is still registered.
  virtual bool has_runs_of_thread(std::string_view thread_id) = 0;
};

// How long `delete_thread` waits for cancelled runs to go, and how often it looks.
struct RunWait {
  std::chrono::milliseconds deadline{5000};
  std::chrono::milliseconds interval{50};
};

// The records of every thread folder that holds a parsable `thread.json`, in listing order.
// A `thread.json` that does not parse (or nests deeper than 512) is skipped with a line on
// standard output.
[[nodiscard]] tl::expected<Json, std::string> list_threads(std::filesystem::path const& data_folder);

// Stores a new thread under a new random id (replacing any `id` given; null stands for an
// empty object) and answers the stored record.
[[nodiscard]] tl::expected<Json, std::string> create_thread(std::filesystem::path const& data_folder, Json thread);

// Replaces the whole record of an existing thread folder.
[[nodiscard]] tl::expected<void, std::string> modify_thread(std::filesystem::path const& data_folder,
                                                            Json const& thread);

// Removes the thread folder, stops the thread's chat code runs (waiting for them to go, up to
// the deadline) and removes its chat code work folder. Fails only for a refused id.
[[nodiscard]] tl::expected<void, std::string> delete_thread(std::filesystem::path const& data_folder,
                                                            std::string_view thread_id, ChatRuns* chat_runs,
                                                            RunWait wait = {});

// The message records of a thread in file order (lines that do not read are skipped); an empty
// array when there is no log.
[[nodiscard]] tl::expected<Json, std::string> list_messages(std::filesystem::path const& data_folder,
                                                            std::string_view thread_id);

// Appends a message (given a new random `id` when it has no `id` key) and answers it.
[[nodiscard]] tl::expected<Json, std::string> create_message(std::filesystem::path const& data_folder, Json message);

// Replaces the first record with the message's `id` and answers the message (unchanged log when
// no record has that id).
[[nodiscard]] tl::expected<Json, std::string> modify_message(std::filesystem::path const& data_folder,
                                                             Json const& message);

// Removes every record whose `id` is the text `message_id`; the log is rewritten in every case.
[[nodiscard]] tl::expected<void, std::string> delete_message(std::filesystem::path const& data_folder,
                                                             std::string_view thread_id, std::string_view message_id);

[[nodiscard]] tl::expected<Json, std::string> get_thread_assistant(std::filesystem::path const& data_folder,
                                                                   std::string_view thread_id);
[[nodiscard]] tl::expected<Json, std::string> create_thread_assistant(std::filesystem::path const& data_folder,
                                                                      std::string_view thread_id,
                                                                      Json const& assistant);
[[nodiscard]] tl::expected<Json, std::string> modify_thread_assistant(std::filesystem::path const& data_folder,
                                                                      std::string_view thread_id,
                                                                      Json const& assistant);

}  // namespace qc::threads
