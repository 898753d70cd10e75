/*
 * Keeps chat threads as plain files below a data folder: a folder per thread, with its record in
 * thread.json and its messages, one JSON record a line, in messages.jsonl. The commands check a
 * caller's thread id before they build a path from it. Edits of a record or a log run under that
 * thread's mutex, from reading through writing, so that two writers in this process cannot undo
 * each other. A new message is appended, while changing or deleting one rewrites the whole log and
 * carries unreadable lines along. Failures come back as text in the result.
 */
#include "core/threads/thread_store.h"

#include "utils/beneath.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/replace_leftovers.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

namespace qc::threads {

namespace fs = std::filesystem;

namespace {
// The dispatcher test compares this text word for word.
constexpr std::string_view kInvalidThreadId = "Invalid thread id: a thread id must be a single path component";
}  // namespace

fs::path threads_dir(fs::path const& data_folder) { return data_folder / "threads"; }

// Joins without checking. An absolute id would replace the data folder altogether ("/abs" gives
// "/abs") and ".." would give the data folder itself, so callers pass the id through
// validate_thread_id first.
fs::path agent_thread_dir(fs::path const& data_folder, std::string_view thread_id) {
  return threads_dir(data_folder) / fs::path(std::string(thread_id));
}

fs::path thread_json_path(fs::path const& data_folder, std::string_view thread_id) {
  return agent_thread_dir(data_folder, thread_id) / "thread.json";
}

fs::path messages_file_path(fs::path const& data_folder, std::string_view thread_id) {
  return agent_thread_dir(data_folder, thread_id) / "messages.jsonl";
}

tl::expected<void, std::string> validate_thread_id(std::string_view thread_id) {
  // The length 3 is spelled out because the set holds a NUL, at which a plain literal would end. A
  // NUL inside an id would cut the path short at the system call. Dots within a name are fine:
  // "a..b" passes, ".." does not.
  bool const bad = thread_id.empty() || thread_id == "." || thread_id == ".." ||
                   thread_id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
  if (bad) return tl::make_unexpected(std::string(kInvalidThreadId));
  return {};
}

tl::expected<fs::path, std::string> chat_exec_thread_folder(fs::path const& data_folder, std::string_view thread_id) {
  // Stricter than the store's own rule: an id of 129 bytes is a valid thread id but has no chat
  // folder. The refusal has its own text, whichever test failed.
  if (thread_id.empty() || thread_id.size() > 128 || !validate_thread_id(thread_id))
    return tl::make_unexpected(std::string("threadId must be a safe single path component"));
  return data_folder / "agent-workspace" / "chat" / fs::path(std::string(thread_id));
}

namespace {

constexpr std::string_view kChatExecTarget = "app_lib::core::chat_exec";

std::string error_text(std::error_code const& ec) { return utils::os_error(ec).message; }

// The process-wide lock of each thread, created on first use and kept for the life of the
// process.
std::shared_ptr<std::mutex> thread_write_lock(std::string_view thread_id) {
  // Guards the map only and is released on return, so a long write to one thread does not hold up
  // the lookup of another's lock.
  static std::mutex map_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks;  // guarded by map_mutex
  std::lock_guard guard(map_mutex);
  auto it = locks.find(thread_id);
  // Entries are not erased: if one were dropped while a writer held it, the next caller would get
  // a second mutex for the same thread and both would write at once.
  if (it == locks.end()) it = locks.emplace(std::string(thread_id), std::make_shared<std::mutex>()).first;
  return it->second;
}

// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in lower-case hexadecimal digits.
bool is_uuid_text(std::string_view text) {
  // The fixed length comes first; the loop then asks for dashes at 8, 13, 18 and 23 and digits
  // elsewhere. Upper-case digits are refused.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char const c = text[i];
    bool const dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// What a killed replace of `thread.json` or `messages.jsonl` left in a thread folder goes the
// first time this process touches the folder, under the thread's lock so that none of this
// process's own replaces is in flight.
void sweep_thread_folder(fs::path const& data_folder, std::string_view thread_id) {
  // Callers must not hold the thread's lock yet: it is taken below and is not recursive, so
  // sweeping under it would deadlock. The id must be checked already, as files are removed under
  // the path made from it.
  fs::path const folder = agent_thread_dir(data_folder, thread_id);
  {
    static std::mutex mutex;
    static std::set<std::string, std::less<>> swept;  // guarded by mutex
    std::lock_guard guard(mutex);
    // The folder is marked before it is swept, so it is swept at most once per process, even when
    // the sweep finds nothing or fails.
    if (!swept.insert(folder.string()).second) return;
  }
  auto lock = thread_write_lock(thread_id);
  std::lock_guard guard(*lock);
  for (char const* name : {"thread.json", "messages.jsonl"}) (void)utils::remove_replace_leftovers(folder, name);
  // The agent session store saves "agent-session.json" through "agent-session.json.<uuid>.tmp" in
  // the same folder; a killed save leaves it (up to 4 MiB). The first listing of the threads runs
  // before any turn of this process can save.
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string const name = it->path().filename().string();
    constexpr std::string_view kPrefix = "agent-session.json.";
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kUuidLength = 36;
    // The name must be exactly 19 + 36 + 4 = 59 characters. Checking the length first makes the
    // substr below exact, and asking for a real UUID in the middle spares files that merely look
    // similar, such as "agent-session.json.old.tmp".
    if (name.size() != kPrefix.size() + kUuidLength + kSuffix.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kSuffix) || !is_uuid_text(std::string_view(name).substr(kPrefix.size(), kUuidLength)))
      continue;
    std::error_code type_ec;
    // Links and folders that carry such a name are left alone, and so is an entry whose type
    // cannot be read.
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    fs::remove(it->path(), type_ec);
  }
}

tl::expected<void, std::string> ensure_threads_dir(fs::path const& data_folder) {
  std::error_code ec;
  fs::path const root = threads_dir(data_folder);
  // Being there already is the normal case, so calling this before each write costs one lookup.
  if (fs::exists(root, ec)) return {};
  fs::create_directories(root, ec);
  if (ec) return tl::make_unexpected(error_text(ec));
  return {};
}

tl::expected<std::string, std::string> dump(Json const& value, int indent) {
  // nlohmann's dump throws on a string that is not valid UTF-8; here that becomes an error result,
  // so callers need no try block. An indent of -1 gives one compact line, 2 gives the pretty form.
  try {
    return value.dump(indent);
  } catch (Json::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

// Records deeper than the page's own payloads may be (the strict reader's default bound) are
// refused when read, so that nothing recursive (the writer, the commands' converters) ever runs
// deep on a worker's stack, and whatever the page stored reads back.
constexpr std::size_t kMaxRecordDepth = utils::JsonReadOptions{}.max_depth;

// nlohmann's own reading (the last of a repeated key wins, one leading byte order mark is
// skipped), with a depth bound.
tl::expected<Json, std::string> parse(std::string_view text) {
  // For example {"a":1,"a":2} reads as a = 2 instead of being refused.
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  options.byte_order_mark = utils::JsonByteOrderMark::Skip;
  options.max_depth = kMaxRecordDepth;
  auto value = utils::parse_json_sorted(text, options);
  if (!value) return tl::make_unexpected(std::move(value).error().message);
  return std::move(*value);
}

// Reads a whole file as UTF-8 text.
tl::expected<std::string, std::string> read_text(fs::path const& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) return tl::make_unexpected(bytes.error().message);
  // Checked ahead of parsing, so bad bytes get the same text here as in the reading of the log.
  if (!utils::is_valid_utf8(*bytes)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

tl::expected<Json, std::string> read_thread_record(fs::path const& file) {
  auto text = read_text(file);
  if (!text) return tl::make_unexpected(text.error());
  return parse(*text);
}

// The thread's folder, reached from the data folder without following a link: a link inside
// the data folder that leads out of it (the threads folder, a thread's folder) is refused, and so
// is one swapped in after the check.
tl::expected<utils::UniqueFd, std::string> thread_folder(fs::path const& data_folder, std::string_view thread_id,
                                                         utils::MissingFolders missing) {
  fs::path const folder = agent_thread_dir(data_folder, thread_id);
  // Compares the folder with the data folder first; the open below then starts from the data
  // folder with the relative part only.
  auto relative = utils::confined_relative(data_folder, folder);
  if (!relative)
    return tl::make_unexpected(fmt::format("the thread folder {} leads outside the data folder", folder.string()));
  // Writers go on through this handle and not through the path again; looking the path up a second
  // time would let a link swapped in meanwhile redirect the write.
  auto handle = utils::open_folder_beneath(data_folder, *relative, missing);
  if (!handle) return tl::make_unexpected(handle.error().message);
  return std::move(*handle);
}

// Pretty JSON with two-space indent, no newline at the end, replacing the whole file; a link at
// the file's name is replaced, never written through.
tl::expected<void, std::string> write_thread_record(fs::path const& data_folder, std::string_view thread_id,
                                                    Json const& record) {
  // The text is made before anything is opened, so a record that cannot be written out leaves the
  // old file as it was.
  auto text = dump(record, 2);
  if (!text) return tl::make_unexpected(text.error());
  // Fail, not Create: a thread whose folder was deleted meanwhile must not come back through an
  // edit. create_thread makes the folder itself before it calls this.
  auto folder = thread_folder(data_folder, thread_id, utils::MissingFolders::Fail);
  if (!folder) return tl::make_unexpected(folder.error());
  auto written = utils::replace_file_at(folder->get(), "thread.json", *text);
  if (!written) return tl::make_unexpected(written.error().message);
  return {};
}

// One line of the message log: its record, or (when the line does not read) its bytes as they
// stand, so that a rewrite keeps them.
struct LogLine {
  Json record;
  // When set, `record` is null and stands for nothing; check this before using the record.
  std::optional<std::string> unreadable;
};

// Reports damage once: again only when the file has changed since.
void report_unreadable_lines(fs::path const& path, std::size_t count, std::string const& first_error) {
  static std::mutex mutex;
  // The number of unreadable lines and the file's size when last reported.
  static std::map<std::string, std::pair<std::size_t, std::uintmax_t>, std::less<>> reported;  // guarded by mutex
  std::lock_guard guard(mutex);
  std::error_code ec;
  // For example, one bad line in a log of 500 bytes is reported once; listing it again stays
  // silent, but after an append makes it 620 bytes the pair differs and it is reported again.
  std::pair<std::size_t, std::uintmax_t> const damage{count, fs::file_size(path, ec)};
  auto [it, fresh] = reported.try_emplace(path.string(), damage);
  if (!fresh && it->second == damage) return;
  it->second = damage;
  std::fprintf(stderr, "Skipping %zu unreadable line(s) in file %s: %s\n", count, path.c_str(), first_error.c_str());
}

// Every line of the log. A line that is not UTF-8 or does not parse (the part a killed append
// left, a hand edit) is kept as bytes and skipped by readers; only opening or reading the file
// fails the whole read.
tl::expected<std::vector<LogLine>, std::string> read_log_lines(fs::path const& data_folder,
                                                               std::string_view thread_id) {
  fs::path const path = messages_file_path(data_folder, thread_id);
  std::error_code ec;
  // No log yet means no messages, not an error; a thread that was never written to lists as empty.
  if (!fs::exists(path, ec)) return std::vector<LogLine>{};
  auto bytes = utils::read_file(path);
  if (!bytes) {
    std::fprintf(stderr, "Error opening file %s: %s\n", path.c_str(), bytes.error().message.c_str());
    return tl::make_unexpected(bytes.error().message);
  }
  std::vector<LogLine> out;
  std::size_t unreadable = 0;
  std::string first_error;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    // Without a further line feed `nl` is npos and the substr takes all that is left, so an
    // unterminated last line is read too, and it counts if it parses.
    std::size_t const nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A carriage return is dropped only when a line feed followed it, as part of a Windows line
    // ending.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Starts out as the UTF-8 error and is overwritten only when the bytes are valid, so `value`
    // holds the right reason in either case.
    tl::expected<Json, std::string> value = tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
    if (utils::is_valid_utf8(line)) value = parse(line);
    if (value) {
      out.push_back({std::move(*value), std::nullopt});
      continue;
    }
    // Only the first reason is kept for the report; the rest are just counted.
    if (unreadable++ == 0) first_error = value.error();
    out.push_back({nullptr, std::string(line)});
  }
  if (unreadable > 0) report_unreadable_lines(path, unreadable, first_error);
  return out;
}

// Rewrites the whole log: one compact line per record, unreadable lines as they stood.
tl::expected<void, std::string> write_log_lines(fs::path const& data_folder, std::string_view thread_id,
                                                std::vector<LogLine> const& lines) {
  // The whole log is put together in memory first. If one record cannot be written out, the
  // function returns before the file is touched.
  std::string bytes;
  for (LogLine const& entry : lines) {
    if (entry.unreadable) {
      bytes += *entry.unreadable;
    } else {
      // Line feeds inside strings are escaped by JSON, so a compact record takes exactly one line.
      auto line = dump(entry.record, -1);
      if (!line) return tl::make_unexpected(line.error());
      bytes += *line;
    }
    // The last line gets its line feed too, so a rewrite also ends a part line left by a killed
    // append.
    bytes += '\n';
  }
  auto folder = thread_folder(data_folder, thread_id, utils::MissingFolders::Fail);
  if (!folder) return tl::make_unexpected(folder.error());
  auto written = utils::replace_file_at(folder->get(), "messages.jsonl", bytes);
  if (!written) return tl::make_unexpected(written.error().message);
  return {};
}

// True when the file ends in a line that has no line feed yet (a killed append's part line).
// Whether the file `name` in the open folder ends without its final line feed (a killed append).
bool ends_unterminated(int folder, char const* name) {
  // A link at this name is not followed: the open fails and the answer is false.
  utils::UniqueFd const fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  // Starts as a line feed, and the read must return its one byte as well, so a failed read never
  // counts as an unterminated file.
  char last = '\n';
  return ::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

std::optional<std::string> text_member(Json const& record, char const* key) {
  // A missing key, a value that is not a string and a record that is not an object all give
  // nothing. An id such as 5 therefore matches no message.
  if (!record.is_object()) return std::nullopt;
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

tl::expected<Json, std::string> list_threads(fs::path const& data_folder) {
  auto made = ensure_threads_dir(data_folder);
  if (!made) return tl::make_unexpected(made.error());
  fs::path const root = threads_dir(data_folder);
  std::error_code ec;
  if (!fs::exists(root, ec)) return Json::array();
  Json out = Json::array();
  fs::directory_iterator it(root, ec);
  if (ec) return tl::make_unexpected(error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return tl::make_unexpected(error_text(ec));
    // Kept apart from `ec`, which belongs to the iteration: one entry that cannot be looked at is
    // skipped and does not end the listing.
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec)) continue;
    sweep_thread_folder(data_folder, it->path().filename().string());
    fs::path const file = it->path() / "thread.json";
    // A folder without a record is not a thread yet; create_message, for one, can make such a
    // folder.
    if (!fs::exists(file, type_ec)) continue;
    auto text = read_text(file);
    // A record that cannot be read, or is not UTF-8, fails the whole listing. One that reads but
    // does not parse is only reported and passed over below.
    if (!text) return tl::make_unexpected(text.error());
    auto value = parse(*text);
    if (!value) {
      std::printf("Failed to parse thread file: %s\n", value.error().c_str());
      std::fflush(stdout);
      continue;
    }
    out.push_back(std::move(*value));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // entering its body again and the error is seen only here.
  if (ec) return tl::make_unexpected(error_text(ec));
  return out;
}

tl::expected<Json, std::string> create_thread(fs::path const& data_folder, Json thread) {
  auto made = ensure_threads_dir(data_folder);
  if (!made) return tl::make_unexpected(made.error());
  // No thread given means an empty one; any other value that is not an object is refused, since it
  // could not take an id.
  if (thread.is_null()) thread = Json::object();
  if (!thread.is_object()) return tl::make_unexpected(std::string("The thread must be a JSON object"));
  std::string const id = utils::uuid_v4();
  // An id sent by the caller is overwritten, so creating can never land on an existing thread's
  // folder by choice.
  thread["id"] = id;
  auto lock = thread_write_lock(id);
  std::lock_guard guard(*lock);
  // Opened only to create the folder; write_thread_record opens it again and insists that it
  // exists.
  auto folder = thread_folder(data_folder, id, utils::MissingFolders::Create);
  if (!folder) return tl::make_unexpected(folder.error());
  auto written = write_thread_record(data_folder, id, thread);
  if (!written) return tl::make_unexpected(written.error());
  return thread;
}

tl::expected<void, std::string> modify_thread(fs::path const& data_folder, Json const& thread) {
  auto id = text_member(thread, "id");
  if (!id) return tl::make_unexpected(std::string("Missing thread id"));
  // Must come before the sweep, which removes files below a path built from this id.
  auto valid = validate_thread_id(*id);
  if (!valid) return tl::make_unexpected(valid.error());
  sweep_thread_folder(data_folder, *id);
  auto lock = thread_write_lock(*id);
  std::lock_guard guard(*lock);
  std::error_code ec;
  // Looked up under the lock, and answered with a text of its own instead of the system's. The
  // record then replaces the old one whole: fields not sent are gone.
  if (!fs::exists(agent_thread_dir(data_folder, *id), ec))
    return tl::make_unexpected(std::string("Thread directory does not exist"));
  return write_thread_record(data_folder, *id, thread);
}

tl::expected<void, std::string> delete_thread(fs::path const& data_folder, std::string_view thread_id,
                                              ChatRuns* chat_runs, RunWait wait) {
  // The one way this fails. A thread that does not exist counts as deleted, and what goes wrong
  // later is not returned.
  auto valid = validate_thread_id(thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  std::error_code ec;
  fs::path const folder = agent_thread_dir(data_folder, thread_id);
  // symlink_status looks at the name itself, so a link whose target is gone is still found.
  // remove_all removes a link, not what it points to.
  if (fs::exists(fs::symlink_status(folder, ec))) fs::remove_all(folder, ec);  // a failure leaves the folder

  // Without runs to cancel there is no wait at all. Otherwise this polls until they are gone or
  // the deadline passes, and the chat folder is removed in either case.
  if (chat_runs && chat_runs->cancel_runs_of_thread(thread_id) > 0) {
    auto const deadline = std::chrono::steady_clock::now() + wait.deadline;
    while (chat_runs->has_runs_of_thread(thread_id) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(wait.interval);
  }

  // An id longer than 128 bytes gives no folder here, so this step is skipped for it.
  if (auto chat_folder = chat_exec_thread_folder(data_folder, thread_id)) {
    std::error_code remove_ec;
    fs::remove_all(*chat_folder, remove_ec);
    if (remove_ec && remove_ec != std::errc::no_such_file_or_directory)
      QC_LOG_WARN(kChatExecTarget, "chat_exec: could not remove the chat folder '{}': {}", chat_folder->string(),
                  error_text(remove_ec));
  }
  return {};
}

tl::expected<Json, std::string> list_messages(fs::path const& data_folder, std::string_view thread_id) {
  auto valid = validate_thread_id(thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  sweep_thread_folder(data_folder, thread_id);
  auto lines = read_log_lines(data_folder, thread_id);
  if (!lines) return tl::make_unexpected(lines.error());
  Json out = Json::array();
  // Unreadable lines stay in the file and are only left out of the answer, so a position in the
  // list need not be a line number.
  for (LogLine& line : *lines)
    if (!line.unreadable) out.push_back(std::move(line.record));
  return out;
}

tl::expected<Json, std::string> create_message(fs::path const& data_folder, Json message) {
  auto thread_id = text_member(message, "thread_id");
  if (!thread_id) return tl::make_unexpected(std::string("Missing thread_id"));
  auto valid = validate_thread_id(*thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  // text_member has already shown that the message is an object, which makes this assignment
  // valid. An id that is present is kept as it is, even if it is not a string.
  if (!message.contains("id")) message["id"] = utils::uuid_v4();
  // Done before the lock and before any folder is made, so a message that cannot be written out
  // leaves no trace on disk.
  auto line = dump(message, -1);
  if (!line) return tl::make_unexpected(line.error());
  *line += '\n';

  sweep_thread_folder(data_folder, *thread_id);
  auto lock = thread_write_lock(*thread_id);
  std::lock_guard guard(*lock);
  auto made = ensure_threads_dir(data_folder);
  if (!made) return tl::make_unexpected(made.error());
  // Create, unlike the rewrites: a message may arrive for a thread that has no folder yet. The
  // folder then holds only a log, and list_threads passes over it until it has a thread.json.
  auto folder = thread_folder(data_folder, *thread_id, utils::MissingFolders::Create);
  if (!folder) return tl::make_unexpected(folder.error());
  // The line feed a killed append never wrote goes first, so the new record starts a line of its own.
  if (ends_unterminated(folder->get(), "messages.jsonl")) line->insert(line->begin(), '\n');
  auto appended = utils::append_file_at(folder->get(), "messages.jsonl", *line);
  if (!appended) return tl::make_unexpected(appended.error().message);
  return message;
}

tl::expected<Json, std::string> modify_message(fs::path const& data_folder, Json const& message) {
  auto thread_id = text_member(message, "thread_id");
  if (!thread_id) return tl::make_unexpected(std::string("Missing thread_id"));
  // Asked for before the id check, so a message lacking its id is told so whatever its thread_id
  // is.
  auto message_id = text_member(message, "id");
  if (!message_id) return tl::make_unexpected(std::string("Missing message id"));
  auto valid = validate_thread_id(*thread_id);
  if (!valid) return tl::make_unexpected(valid.error());

  sweep_thread_folder(data_folder, *thread_id);
  auto lock = thread_write_lock(*thread_id);
  std::lock_guard guard(*lock);
  // Read under the lock: a message appended between this read and the rewrite would otherwise be
  // dropped.
  auto lines = read_log_lines(data_folder, *thread_id);
  if (!lines) return tl::make_unexpected(lines.error());
  for (LogLine& line : *lines) {
    // `message_id` is set at this point, so a record without a text id, which gives nothing,
    // cannot compare equal.
    if (!line.unreadable && text_member(line.record, "id") == message_id) {
      // Replaced in place, so the message keeps its position in the listing. Only the first record
      // with this id changes.
      line.record = message;
      auto written = write_log_lines(data_folder, *thread_id, *lines);
      if (!written) return tl::make_unexpected(written.error());
      return message;
    }
  }
  // An id that is not in the log is no error: nothing is written and the message comes back as
  // sent.
  return message;
}

tl::expected<void, std::string> delete_message(fs::path const& data_folder, std::string_view thread_id,
                                               std::string_view message_id) {
  auto valid = validate_thread_id(thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  sweep_thread_folder(data_folder, thread_id);
  auto lock = thread_write_lock(thread_id);
  std::lock_guard guard(*lock);
  auto lines = read_log_lines(data_folder, thread_id);
  if (!lines) return tl::make_unexpected(lines.error());
  std::vector<LogLine> kept;
  kept.reserve(lines->size());
  for (LogLine& line : *lines) {
    // An unreadable line has no id to compare, so it is always kept. Every record with the id
    // goes, where modify_message stops at the first.
    auto id = line.unreadable ? std::nullopt : text_member(line.record, "id");
    if (!(id && *id == message_id)) kept.push_back(std::move(line));
  }
  // The log is rewritten even when nothing matched. A thread without a folder gives an error here,
  // as the rewrite does not create one.
  return write_log_lines(data_folder, thread_id, kept);
}

tl::expected<Json, std::string> get_thread_assistant(fs::path const& data_folder, std::string_view thread_id) {
  auto valid = validate_thread_id(thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  fs::path const file = thread_json_path(data_folder, thread_id);
  std::error_code ec;
  // Asked first so that an unknown thread gets this text and not the system's message for a
  // missing file.
  if (!fs::exists(file, ec)) return tl::make_unexpected(std::string("Thread not found"));
  auto thread = read_thread_record(file);
  if (!thread) return tl::make_unexpected(thread.error());
  if (thread->is_object()) {
    auto it = thread->find("assistants");
    // Only the first assistant is given back. create_thread_assistant adds at the end, so with two
    // of them this is the older one.
    if (it != thread->end() && it->is_array() && !it->empty()) return it->front();
  }
  return tl::make_unexpected(std::string("Assistant not found"));
}

tl::expected<Json, std::string> create_thread_assistant(fs::path const& data_folder, std::string_view thread_id,
                                                        Json const& assistant) {
  auto valid = validate_thread_id(thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  sweep_thread_folder(data_folder, thread_id);
  auto lock = thread_write_lock(thread_id);
  std::lock_guard guard(*lock);
  fs::path const file = thread_json_path(data_folder, thread_id);
  std::error_code ec;
  if (!fs::exists(file, ec)) return tl::make_unexpected(std::string("Thread not found"));
  // Reading, adding and writing happen under one lock; if two calls read the same record first,
  // the later write would drop the other's assistant.
  auto thread = read_thread_record(file);
  if (!thread) return tl::make_unexpected(thread.error());
  if (!thread->is_object()) return tl::make_unexpected(std::string("The thread record is not a JSON object"));
  auto it = thread->find("assistants");
  // A missing `assistants`, or one that is not an array, becomes an array of one. Ids are not
  // compared, so adding the same assistant twice lists it twice.
  if (it != thread->end() && it->is_array())
    it->push_back(assistant);
  else
    (*thread)["assistants"] = Json::array({assistant});
  auto written = write_thread_record(data_folder, thread_id, *thread);
  if (!written) return tl::make_unexpected(written.error());
  return assistant;
}

tl::expected<Json, std::string> modify_thread_assistant(fs::path const& data_folder, std::string_view thread_id,
                                                        Json const& assistant) {
  auto valid = validate_thread_id(thread_id);
  if (!valid) return tl::make_unexpected(valid.error());
  sweep_thread_folder(data_folder, thread_id);
  auto lock = thread_write_lock(thread_id);
  std::lock_guard guard(*lock);
  fs::path const file = thread_json_path(data_folder, thread_id);
  std::error_code ec;
  if (!fs::exists(file, ec)) return tl::make_unexpected(std::string("Thread not found"));
  auto thread = read_thread_record(file);
  if (!thread) return tl::make_unexpected(thread.error());
  // Checked after the thread has been read, so an unknown thread is reported as such even when the
  // assistant has no id either.
  auto id = text_member(assistant, "id");
  if (!id) return tl::make_unexpected(std::string("Missing id"));
  if (!thread->is_object()) return assistant;
  auto it = thread->find("assistants");
  // Nothing to change is not an error: the assistant is answered as sent and the file stays as it
  // is, and so it is when no id matches below.
  if (it == thread->end() || !it->is_array()) return assistant;
  for (Json& existing : *it) {
    if (text_member(existing, "id") == id) {
      // Replaced whole and in place, so the first assistant, the one get_thread_assistant answers
      // with, stays first.
      existing = assistant;
      auto written = write_thread_record(data_folder, thread_id, *thread);
      if (!written) return tl::make_unexpected(written.error());
      return assistant;
    }
  }
  return assistant;
}

}  // namespace qc::threads
