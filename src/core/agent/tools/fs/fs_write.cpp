/*
 * Bodies of the write, mkdir and edit file tools, plus the replacing writer they share. Each tool
 * body checks its arguments, resolves the path against the working folder and asks ToolRoots for a
 * handle on the parent folder and a last name; the system calls after that work relative to this
 * handle. A replacing write and an edit both end in write_file_via_temp_rename_at, which fills a
 * temporary beside the target and renames it over. Failures come back as error outcomes whose text
 * is built from errno or from the helper's message.
 */
#include "core/agent/tools/fs/fs_internal.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

// Loops because write may take only part of the bytes. On false, errno still holds the failed
// write's error, which the caller reads. Empty input makes no system call and succeeds.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // Interrupted by a signal before a byte was written, so the same range is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // Of 10 bytes with 4 written, the view keeps the last 6 for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Non-object arguments, a missing key and a non-string value all give nullopt, while an empty
// string is returned as a value, so callers can tell empty `content` from none.
std::optional<std::string> string_member(Json const& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON boolean counts; the string "true" gives the fallback.
bool bool_member(Json const& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace

// `name` is looked up in `folder`, which stays open and belongs to the caller; `target` serves
// only for the error text. Up to the rename the target's content is untouched, so a reader finds
// either the old file or the complete new one.
tl::expected<void, std::string> write_file_via_temp_rename_at(int folder, std::string const& name,
                                                              fs::path const& target, std::string_view content) {
  auto fail_with = [&](int errnum) -> tl::expected<void, std::string> {
    return tl::make_unexpected(fmt::format("{}: {}", target.string(), utils::os_error_text(errnum)));
  };
  // The target as it is now, not followed: a link there is never written through or replaced.
  struct stat st {};
  // When fstatat fails, as for a missing file, `exists` is false and step 5 is skipped: the new
  // file keeps 0666 less the umask.
  bool const exists = ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (exists && S_ISLNK(st.st_mode)) return fail_with(ELOOP);
  // 2. A fresh name beside the target.
  std::string const temp = fmt::format(".{}.quorix-{}.tmp", utils::to_utf8_lossy(name), utils::uuid_v4());
  // For failures once the temporary exists. The error number is passed by value, so unlinkat
  // cannot change what is reported.
  auto fail = [&](int errnum) -> tl::expected<void, std::string> {
    ::unlinkat(folder, temp.c_str(), 0);
    return fail_with(errnum);
  };
  // 3. Created new, never an existing file or a link planted under that name.
  int const fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  // Uses fail_with, not fail: on EEXIST the file under that name is not ours to unlink.
  if (fd < 0) return fail_with(errno);
  // 4. The bytes, on the device before the rename.
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  // Read at once, before fchmod or close can overwrite errno.
  int errnum = ok ? 0 : errno;
  // 5. The target's mode bits, when there is a target.
  if (ok && exists && ::fchmod(fd, st.st_mode & 07777) != 0) {
    ok = false;
    errnum = errno;
  }
  // close may report a late write error. It counts only when nothing failed before, so the first
  // error is the one returned, and the descriptor is closed on both paths.
  if (::close(fd) != 0 && ok) {
    ok = false;
    errnum = errno;
  }
  if (!ok) return fail(errnum);
  // 6. The replacing move within the folder, then the folder synced so that the move itself is
  // durable.
  if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) return fail(errno);
  ::fsync(folder);
  return {};
}

// Opens the parent folder itself, without ToolRoots, and follows links on the way there; only a
// link in the last place is refused. It makes no missing folders.
tl::expected<void, std::string> write_file_via_temp_rename(fs::path const& target, std::string_view content) {
  // 1. The target's folder and name.
  if (!target.has_parent_path()) return tl::make_unexpected(fmt::format("{} has no parent", target.string()));
  // A path such as "dir/" has a parent but an empty file name.
  if (!target.has_filename()) return tl::make_unexpected(fmt::format("{} has no file name", target.string()));
  int const folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return tl::make_unexpected(fmt::format("{}: {}", target.string(), utils::os_error_text(errno)));
  auto written = write_file_via_temp_rename_at(folder, target.filename().native(), target, content);
  ::close(folder);
  return written;
}

ToolOutcome fs_write(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  // Empty content is valid and empties the file in replace mode.
  auto content = string_member(call.args, "content");
  if (!content) return error_outcome("Missing string argument `content`");
  // True only for exactly "append": a missing, non-string or differently cased mode such as
  // "APPEND" means replace.
  bool const append = string_member(call.args, "mode") == "append";
  // Checked ahead of place, so a path without a last name makes no folders.
  if (!path.has_filename()) return error_outcome(fmt::format("{} has no file name", path.string()));
  // The approved path, from its root: the missing folders made on the way, no link followed.
  auto place = ToolRoots::of_call(context, ToolRoots::Use::Write).place(path, utils::MissingFolders::Create);
  if (!place) return error_outcome(place.error().message);
  // Appending uses no temporary. Both branches work on the handle held by `place` instead of
  // opening the path again, so it must stay alive until they are done.
  if (append) {
    if (auto appended = utils::append_file_at(place->folder.get(), place->name, *content, 0666); !appended)
      return error_outcome(appended.error().message);
  } else if (auto written = write_file_via_temp_rename_at(place->folder.get(), place->name, path, *content); !written) {
    return error_outcome(std::move(written).error());
  }
  std::string_view const mode = append ? "append" : "replace";
  Json details = Json::object();
  details["path"] = path.string();
  details["mode"] = mode;
  // Counts the bytes of this call, not the file's size: appending "2" to a file holding "1"
  // reports 1.
  details["bytesWritten"] = content->size();
  return {ToolOutcomeStatus::Ok, fmt::format("Wrote {} bytes to {} ({})", content->size(), path.string(), mode),
          std::move(details)};
}

// With recursion, missing parents are made and an existing folder is a success; without it, the
// parent must exist and a name already taken is an error.
ToolOutcome fs_mkdir(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  bool recursive = true;
  // Only JSON false turns recursion off; a string such as "no" leaves it on.
  if (auto it = call.args.find("recursive"); it != call.args.end() && *it == Json(false)) recursive = false;
  auto const failed = [&](std::string const& error) {
    return error_outcome(fmt::format("{}: {}", path.string(), error));
  };
  ToolRoots const roots = ToolRoots::of_call(context, ToolRoots::Use::Write);
  auto rooted = roots.locate(path);
  if (!rooted) return failed(rooted.error().message);
  // An empty relative path means the root, which leaves no last name for mkdirat.
  if (rooted->relative.empty()) {
    // The root itself exists.
    if (!recursive) return failed(utils::os_error_text(EEXIST));
  } else {
    // The choice concerns the folders above the last name; that one is made by mkdirat below.
    auto place = roots.place(path, recursive ? utils::MissingFolders::Create : utils::MissingFolders::Fail);
    if (!place) return failed(place.error().message);
    if (::mkdirat(place->folder.get(), place->name.c_str(), 0777) != 0) {
      // Saved because fstatat may overwrite errno, and mkdirat's error is the one to report.
      int const errnum = errno;
      struct stat st {};
      // EEXIST alone does not tell a folder from a file. As links are not followed, a link to a
      // folder does not count as one, and even a recursive call then fails with EEXIST.
      bool const folder_there = errnum == EEXIST &&
                                ::fstatat(place->folder.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(st.st_mode);
      if (!recursive || !folder_there) return failed(utils::os_error_text(errnum));
    }
  }
  return ok_outcome(fmt::format("Created directory {} (recursive={})", path.string(), recursive));
}

// Reads the whole file into memory, counts the matches, builds the new text and replaces the file
// by rename. An error before that last step leaves the file as it was.
ToolOutcome fs_edit(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  auto old_string = require_string_arg(call.args, "oldString");
  if (!old_string) return error_outcome(std::move(old_string).error());
  // May be empty, which deletes the matched text.
  auto new_string = string_member(call.args, "newString");
  if (!new_string) return error_outcome("Missing string argument `newString`");
  ToolRoots const roots = ToolRoots::of_call(context, ToolRoots::Use::Write);
  // The file is read and replaced through one handle on its folder.
  auto place = roots.place(path, utils::MissingFolders::Fail);
  if (!place) return error_outcome(fmt::format("{}: {}", path.string(), place.error().message));
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the S_ISREG check below
  // then turns it away.
  auto opened = utils::open_beneath(place->folder.get(), place->name, O_RDONLY | O_NONBLOCK);
  if (!opened) return error_outcome(fmt::format("{}: {}", path.string(), opened.error().message));
  int const fd = opened->get();
  struct stat st {};
  // Asks the open descriptor, not the name, so the file checked is the file read.
  if (::fstat(fd, &st) != 0) return error_outcome(fmt::format("{}: {}", path.string(), utils::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return error_outcome(fmt::format("{} is not a regular file", path.string()));
  std::string before;
  char buffer[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error_outcome(utils::os_error_text(errno));
    }
    if (n == 0) break;
    before.append(buffer, static_cast<std::size_t>(n));
  }
  opened->reset();
  // Refused before the search, so a file holding "a\xff" is not rewritten even where oldString
  // matches.
  if (!utils::is_valid_utf8(before)) return error_outcome("stream did not contain valid UTF-8");
  bool const replace_all = bool_member(call.args, "replaceAll", false);
  std::size_t count = 0;
  // Continues behind the whole match, so matches never overlap: "aa" in "aaaa" is found at 0 and
  // 2, giving 2.
  for (std::size_t at = before.find(*old_string); at != std::string::npos;
       at = before.find(*old_string, at + old_string->size()))
    ++count;
  // Without replaceAll, no match and several matches share one message; with it, only a count of 0
  // fails.
  if (count == 0 || (count > 1 && !replace_all))
    return error_outcome(replace_all ? "oldString was not found; file was not changed"
                                     : "oldString must match exactly once; file was not changed");
  std::string after;
  after.reserve(before.size());
  std::size_t from = 0;
  // The same walk as the count, over `before`, so inserted text is not searched again. For "a b c"
  // with "b" to "B" it appends "a " and "B", and the tail " c" follows after the loop.
  for (std::size_t at = before.find(*old_string); at != std::string::npos;
       at = before.find(*old_string, at + old_string->size())) {
    after.append(before, from, at - from);
    after += *new_string;
    from = at + old_string->size();
  }
  after.append(before, from);
  if (auto written = write_file_via_temp_rename_at(place->folder.get(), place->name, path, after); !written)
    return error_outcome(std::move(written).error());
  // Without replaceAll the check above let only a count of 1 through.
  std::size_t const replacements = replace_all ? count : 1;
  Json details = Json::object();
  details["path"] = path.string();
  details["replaceAll"] = replace_all;
  details["replacements"] = replacements;
  details["bytesBefore"] = before.size();
  details["bytesAfter"] = after.size();
  return {ToolOutcomeStatus::Ok,
          fmt::format("Edited {} ({} replacement{})", path.string(), replacements, replacements == 1 ? "" : "s"),
          std::move(details)};
}

}  // namespace qc::agent::tools
