#include "core/agent/tools/fs/fs_internal.h"

#include "core/agent/tools/tool_args.h"
#include "platform/known_folders/known_folders.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace qc::agent::tools {

namespace fs = std::filesystem;

namespace {

// The trash of one file system, as the freedesktop.org Trash specification lays it out: a
// "files" and an "info" folder, and where its .trashinfo paths are relative to (none: absolute).
struct TrashFolder {
  utils::UniqueFd files;
  utils::UniqueFd info;
  std::optional<fs::path> relative_to;
};

// The folder `name` in `parent`, made 0700 when missing; never a link.
tl::expected<utils::UniqueFd, utils::OsError> private_folder(int parent, char const* name) {
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return tl::make_unexpected(utils::last_os_error());
  return utils::open_beneath(parent, name, O_RDONLY | O_DIRECTORY);
}

tl::expected<TrashFolder, utils::OsError> open_trash_in(int trash, std::optional<fs::path> relative_to) {
  auto files = private_folder(trash, "files");
  if (!files) return tl::make_unexpected(std::move(files).error());
  auto info = private_folder(trash, "info");
  if (!info) return tl::make_unexpected(std::move(info).error());
  return TrashFolder{std::move(*files), std::move(*info), std::move(relative_to)};
}

// The top folder of the file system that holds `real` (an existing folder's real path).
fs::path mount_top(fs::path const& real) {
  struct stat here {};
  if (::stat(real.c_str(), &here) != 0) return real;
  fs::path top = real;
  while (top.has_relative_path()) {
    struct stat up {};
    fs::path const parent = top.parent_path();
    if (::stat(parent.c_str(), &up) != 0 || up.st_dev != here.st_dev) break;
    top = parent;
  }
  return top;
}

// The trash for an item whose folder is `folder` (real place `real_folder`): the home trash
// ($XDG_DATA_HOME/Trash) when the item lies on its file system, else the top folder's
// ".Trash/<uid>" (when ".Trash" is a sticky folder, not a link) or ".Trash-<uid>".
tl::expected<TrashFolder, utils::OsError> trash_for(int folder, fs::path const& real_folder,
                                                    platform::Environment const& env) {
  struct stat item {};
  if (::fstat(folder, &item) != 0) return tl::make_unexpected(utils::last_os_error());
  auto data_home = platform::local_app_data_dir(env);
  if (data_home) {
    std::error_code ec;
    fs::create_directories(*data_home, ec);
    utils::UniqueFd home(::open(data_home->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat home_st {};
    if (home && ::fstat(home.get(), &home_st) == 0 && home_st.st_dev == item.st_dev) {
      auto trash = private_folder(home.get(), "Trash");
      if (!trash) return tl::make_unexpected(std::move(trash).error());
      return open_trash_in(trash->get(), std::nullopt);
    }
  }
  fs::path const top = mount_top(real_folder);
  utils::UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd) return tl::make_unexpected(utils::last_os_error());
  std::string const uid = std::to_string(::getuid());
  struct stat shared {};
  if (::fstatat(top_fd.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX) != 0) {
    if (auto admin = utils::open_beneath(top_fd.get(), ".Trash", O_RDONLY | O_DIRECTORY)) {
      if (auto mine = private_folder(admin->get(), uid.c_str())) return open_trash_in(mine->get(), top);
    }
  }
  auto own = private_folder(top_fd.get(), (".Trash-" + uid).c_str());
  if (!own) return tl::make_unexpected(std::move(own).error());
  return open_trash_in(own->get(), top);
}

// A path as the Path key holds it: every byte but the unreserved ones and "/" percent-encoded.
std::string escape_trash_path(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    bool const plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/';
    if (plain)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The name tried at the n-th attempt: the name itself, then the number before the first dot, as
// GIO names them ("notes.2.tar.gz", ".2.bashrc", "plain.2"), so both fill one trash alike.
std::string candidate_name(std::string const& name, int attempt) {
  if (attempt == 1) return name;
  std::size_t const dot = name.find('.');
  if (dot == std::string::npos) return fmt::format("{}.{}", name, attempt);
  return fmt::format("{}.{}{}", name.substr(0, dot), attempt, name.substr(dot));
}

}  // namespace

tl::expected<void, std::string> move_to_trash(int folder, std::string const& name, platform::Environment const& env) {
  auto const real_folder = open_folder_place(folder);
  if (!real_folder) return tl::make_unexpected(utils::os_error_text(ENOENT));
  fs::path const real_path = *real_folder / name;
  auto trash = trash_for(folder, *real_folder, env);
  if (!trash) return tl::make_unexpected(std::move(trash).error().message);
  fs::path shown = real_path;
  if (trash->relative_to) shown = real_path.lexically_relative(*trash->relative_to);
  std::time_t const now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string const info_text = fmt::format("[Trash Info]\nPath={}\nDeletionDate={:%Y-%m-%dT%H:%M:%S}\n",
                                            escape_trash_path(shown.native()), local);
  for (int attempt = 1; attempt < 1000; ++attempt) {
    std::string const trashed = candidate_name(name, attempt);
    std::string const info_name = trashed + ".trashinfo";
    // 1. The info file claims the name; it is written before the item moves, so that the trash
    // never holds an item it cannot restore.
    int const fd =
        ::openat(trash->info.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    bool const written =
        ::write(fd, info_text.data(), info_text.size()) == static_cast<ssize_t>(info_text.size()) && ::fsync(fd) == 0;
    int const write_errno = errno;
    ::close(fd);
    if (!written) {
      ::unlinkat(trash->info.get(), info_name.c_str(), 0);
      return tl::make_unexpected(utils::os_error_text(write_errno));
    }
    // 2. The item moves from its folder's handle; a name taken in "files" means the next name.
    if (::renameat2(folder, name.c_str(), trash->files.get(), trashed.c_str(), RENAME_NOREPLACE) == 0) return {};
    int const move_errno = errno;
    ::unlinkat(trash->info.get(), info_name.c_str(), 0);
    if (move_errno != EEXIST) return tl::make_unexpected(utils::os_error_text(move_errno));
  }
  return tl::make_unexpected(utils::os_error_text(EEXIST));
}

ToolOutcome fs_trash(ToolCallPayload const& call, ToolContext& context) {
  constexpr std::size_t kMaxTrashPaths = 500;
  auto it = call.args.is_object() ? call.args.find("paths") : call.args.end();
  if (!call.args.is_object() || it == call.args.end() || !it->is_array())
    return error_outcome("Missing array argument `paths`");
  if (it->empty() || it->size() > kMaxTrashPaths)
    return error_outcome(fmt::format("`paths` must contain 1..={} entries", kMaxTrashPaths));
  ToolRoots const roots = ToolRoots::of_call(context, ToolRoots::Use::Write);
  // 1. Every path is checked before anything moves: it is there (a link counts as itself).
  std::vector<fs::path> paths;
  for (Json const& element : *it) {
    if (!element.is_string() || element.get_ref<std::string const&>().empty())
      return error_outcome("`paths` must contain non-empty strings");
    fs::path const path = resolve_tool_path(context.working_folder, element.get_ref<std::string const&>());
    if (!path.has_filename() || path.filename() == "." || path.filename() == "..")
      return error_outcome(fmt::format("{} has no file name", path.string()));
    auto place = roots.place(path, utils::MissingFolders::Fail);
    if (!place) return error_outcome(fmt::format("{}: {}", path.string(), place.error().message));
    struct stat st {};
    if (::fstatat(place->folder.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return error_outcome(fmt::format("{}: {}", path.string(), utils::os_error_text(errno)));
    paths.push_back(path);
  }
  platform::Environment const& env =
      context.environment != nullptr ? *context.environment : platform::process_environment();
  // 2. Then one item at a time into the user's trash, each reached from its root again; the ones
  // moved stay there on a failure.
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto moved = [&]() -> tl::expected<void, std::string> {
      auto place = roots.place(paths[i], utils::MissingFolders::Fail);
      if (!place) return tl::make_unexpected(place.error().message);
      return move_to_trash(place->folder.get(), place->name, env);
    }();
    if (!moved)
      return error_outcome(fmt::format("Trash failed at paths[{}] '{}': {}; {} item(s) already moved", i,
                                       paths[i].string(), moved.error(), i));
  }
  Json details = Json::object();
  details["count"] = paths.size();
  Json shown = Json::array();
  for (fs::path const& p : paths) shown.push_back(p.string());
  details["paths"] = std::move(shown);
  return {ToolOutcomeStatus::Ok, fmt::format("Moved {} item(s) to the system trash", paths.size()), std::move(details)};
}

}  // namespace qc::agent::tools
