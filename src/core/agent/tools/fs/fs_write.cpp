#include "core/agent/tools/fs/fs_internal.h"

#include "core/agent/tools/tool_args.h"
#include "utils/os_error.h"
#include "utils/text.h"
#include "utils/uuid.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> string_member(Json const& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool bool_member(Json const& args, std::string_view key, bool fallback) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace

tl::expected<void, std::string> write_file_via_temp_rename(fs::path const& target, std::string_view content) {
  // 1. The target's folder and name.
  if (!target.has_parent_path()) return tl::make_unexpected(fmt::format("{} has no parent", target.string()));
  if (!target.has_filename()) return tl::make_unexpected(fmt::format("{} has no file name", target.string()));
  fs::path const parent = target.parent_path();
  // 2. A fresh name beside the target.
  fs::path const temp =
      parent / fmt::format(".{}.quorix-{}.tmp", utils::to_utf8_lossy(target.filename().native()), utils::uuid_v4());
  auto fail = [&](int errnum) -> tl::expected<void, std::string> {
    ::unlink(temp.c_str());
    return tl::make_unexpected(fmt::format("{}: {}", target.string(), utils::os_error_text(errnum)));
  };
  // 3. Created new, never an existing file or a link planted under that name.
  int const fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return tl::make_unexpected(fmt::format("{}: {}", target.string(), utils::os_error_text(errno)));
  // 4. The bytes, on the device before the rename.
  bool ok = write_all(fd, content) && ::fsync(fd) == 0;
  int errnum = ok ? 0 : errno;
  // 5. The target's mode bits, when there is a target.
  if (ok) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0 && ::fchmod(fd, st.st_mode & 07777) != 0) {
      ok = false;
      errnum = errno;
    }
  }
  if (::close(fd) != 0 && ok) {
    ok = false;
    errnum = errno;
  }
  if (!ok) return fail(errnum);
  // 6. The replacing move, then the folder synced so that the move itself is durable.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno);
  int const dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

ToolOutcome fs_write(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  auto content = string_member(call.args, "content");
  if (!content) return error_outcome("Missing string argument `content`");
  bool const append = string_member(call.args, "mode") == "append";
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return error_outcome(utils::os_error_text(ec.value()));
  }
  if (append) {
    int const fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) return error_outcome(utils::os_error_text(errno));
    bool const ok = write_all(fd, *content);
    int const errnum = errno;
    ::close(fd);
    if (!ok) return error_outcome(utils::os_error_text(errnum));
  } else if (auto written = write_file_via_temp_rename(path, *content); !written) {
    return error_outcome(std::move(written).error());
  }
  std::string_view const mode = append ? "append" : "replace";
  Json details = Json::object();
  details["path"] = path.string();
  details["mode"] = mode;
  details["bytesWritten"] = content->size();
  return {ToolOutcomeStatus::Ok, fmt::format("Wrote {} bytes to {} ({})", content->size(), path.string(), mode),
          std::move(details)};
}

ToolOutcome fs_mkdir(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  bool recursive = true;
  if (auto it = call.args.find("recursive"); it != call.args.end() && *it == Json(false)) recursive = false;
  if (recursive) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return error_outcome(fmt::format("{}: {}", path.string(), utils::os_error_text(ec.value())));
  } else if (::mkdir(path.c_str(), 0777) != 0) {
    return error_outcome(fmt::format("{}: {}", path.string(), utils::os_error_text(errno)));
  }
  return ok_outcome(fmt::format("Created directory {} (recursive={})", path.string(), recursive));
}

ToolOutcome fs_edit(ToolCallPayload const& call, ToolContext& context) {
  auto path_arg = require_string_arg(call.args, "path");
  if (!path_arg) return error_outcome(std::move(path_arg).error());
  fs::path const path = resolve_tool_path(context.working_folder, *path_arg);
  auto old_string = require_string_arg(call.args, "oldString");
  if (!old_string) return error_outcome(std::move(old_string).error());
  auto new_string = string_member(call.args, "newString");
  if (!new_string) return error_outcome("Missing string argument `newString`");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return error_outcome(fmt::format("{}: {}", path.string(), utils::os_error_text(errno)));
  if (!S_ISREG(st.st_mode)) return error_outcome(fmt::format("{} is not a regular file", path.string()));
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return error_outcome(utils::os_error_text(errno));
  std::string before;
  char buffer[65536];
  for (;;) {
    ssize_t const n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int const errnum = errno;
      ::close(fd);
      return error_outcome(utils::os_error_text(errnum));
    }
    if (n == 0) break;
    before.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utils::is_valid_utf8(before)) return error_outcome("stream did not contain valid UTF-8");
  bool const replace_all = bool_member(call.args, "replaceAll", false);
  std::size_t count = 0;
  for (std::size_t at = before.find(*old_string); at != std::string::npos;
       at = before.find(*old_string, at + old_string->size()))
    ++count;
  if (count == 0 || (count > 1 && !replace_all))
    return error_outcome(replace_all ? "oldString was not found; file was not changed"
                                     : "oldString must match exactly once; file was not changed");
  std::string after;
  after.reserve(before.size());
  std::size_t from = 0;
  for (std::size_t at = before.find(*old_string); at != std::string::npos;
       at = before.find(*old_string, at + old_string->size())) {
    after.append(before, from, at - from);
    after += *new_string;
    from = at + old_string->size();
  }
  after.append(before, from);
  if (auto written = write_file_via_temp_rename(path, after); !written)
    return error_outcome(std::move(written).error());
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

ToolOutcome fs_trash(ToolCallPayload const& call, ToolContext& context) {
  constexpr std::size_t kMaxTrashPaths = 500;
  auto it = call.args.is_object() ? call.args.find("paths") : call.args.end();
  if (!call.args.is_object() || it == call.args.end() || !it->is_array())
    return error_outcome("Missing array argument `paths`");
  if (it->empty() || it->size() > kMaxTrashPaths)
    return error_outcome(fmt::format("`paths` must contain 1..={} entries", kMaxTrashPaths));
  // 1. Every path is checked before anything moves.
  std::vector<fs::path> paths;
  for (Json const& element : *it) {
    if (!element.is_string() || element.get_ref<std::string const&>().empty())
      return error_outcome("`paths` must contain non-empty strings");
    fs::path const path = resolve_tool_path(context.working_folder, element.get_ref<std::string const&>());
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return error_outcome(fmt::format("{}: {}", path.string(), utils::os_error_text(errno)));
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..")
      return error_outcome(fmt::format("{} has no file name", path.string()));
    paths.push_back(path);
  }
  // 2. Then one item at a time into the user's trash; the ones moved stay there on a failure.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    GFile* file = g_file_new_for_path(paths[i].c_str());
    GError* error = nullptr;
    gboolean const moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (!moved) {
      std::string const message = error != nullptr ? error->message : "unknown error";
      if (error != nullptr) g_error_free(error);
      return error_outcome(fmt::format("Trash failed at paths[{}] '{}': {}; {} item(s) already moved", i,
                                       paths[i].string(), message, i));
    }
  }
  Json details = Json::object();
  details["count"] = paths.size();
  Json shown = Json::array();
  for (fs::path const& p : paths) shown.push_back(p.string());
  details["paths"] = std::move(shown);
  return {ToolOutcomeStatus::Ok, fmt::format("Moved {} item(s) to the system trash", paths.size()), std::move(details)};
}

}  // namespace qc::agent::tools
