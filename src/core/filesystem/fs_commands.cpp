/*
 * Carries out the page's file commands on Linux: joining paths, making, listing, reading, writing,
 * moving, linking and removing files, and looking up a few environment values. Most commands check
 * their arguments, turn the path text into a file-system path through resolve_fs_path, make the
 * system call and hand back either a value or an error text for the page. That text is a fixed
 * sentence for bad arguments and usually the operating system's own message for a failed call. rm
 * additionally requires its path to lie in the data folder. The commands keep no state between
 * calls, so each one resolves its paths anew.
 */
#include "core/filesystem/fs_commands.h"

#include "core/filesystem/fs_commands_internal.h"

#include "platform/known_folders/known_folders.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/path.h"
#include "utils/process.h"
#include "utils/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

namespace qc::filesystem {

namespace fs = std::filesystem;

namespace {

// The command text comes from the caller and is part of what the page sees; it can differ from the
// function's name, as with "exist_sync" for exists_sync.
std::string invalid_argument(std::string_view command) { return std::string(command) + " error: Invalid argument"; }

// substr clamps to the end of the text, so a text shorter than the prefix compares unequal instead
// of reading too far.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view first_component(std::string_view text) { return text.substr(0, text.find('/')); }

// The common start of the commands that take one path as their first element. Emptiness is tested
// before resolving, so the caller gets its own argument error whatever state the data folder is
// in.
tl::expected<fs::path, std::string> resolve_element0(DataFolder const& data_folder, Args const& args,
                                                     std::string_view command) {
  if (args.empty() || args[0].empty()) return tl::make_unexpected(invalid_argument(command));
  return resolve_fs_path(data_folder, args[0]);
}

// Every failure of stat gives nothing, not just a missing file: a dangling link or a folder on the
// way that may not be searched looks the same to the callers.
std::optional<struct stat> stat_following(fs::path const& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Writes all of `bytes`, retrying short and interrupted writes.
tl::expected<void, utils::OsError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t const n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error());
    }
    // Drops what the kernel took, so the next round starts at the first unwritten byte: after 2
    // bytes of "hello", "llo" is left.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

// For answers and messages only. A name that is not valid UTF-8 comes out altered and may no
// longer find its file, so system calls use the path itself.
std::string path_text(fs::path const& path) { return utils::to_utf8_lossy(path.native()); }

// Gives the path a command works on. Text starting with "file:/" or "file:\" is placed in the data
// folder, and other text is taken literally. An existing path comes back canonical, so a command
// given a link acts on what the link points to.
tl::expected<fs::path, std::string> resolve_fs_path(DataFolder const& data_folder, std::string_view text) {
  fs::path path;
  if (starts_with(text, "file:/") || starts_with(text, "file:\\")) {
    std::string rest = utils::strip_file_url_prefix(text).native();
    for (char const c : {'\\', '/', '\\'}) {
      std::size_t const n = rest.find_first_not_of(c);
      // A rest of "/work" becomes "work". One made up solely of the stripped character becomes
      // empty, and the path is then the data folder itself.
      rest.erase(0, n == std::string::npos ? rest.size() : n);
    }
    // Asked only for this form, so a data folder that cannot be determined does not fail commands
    // on plain paths.
    auto folder = data_folder();
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    path = *folder / rest;
  } else {
    // A plain path is used as it stands: Linux has no drive letters, so the rule that drops a
    // slash before one would turn the absolute path "/C:/x" into a relative one.
    path = fs::path(std::string(text));
  }

  // A web address is handed back as it stands, since it names no file that could be made
  // canonical.
  std::string_view const first = first_component(path.native());
  if (first == "http:" || first == "https:") return path;

  std::error_code ec;
  // canonical fails when a component is missing, which is normal for a folder or file about to be
  // created. The path is then only normalized as text, with no links resolved.
  fs::path canonical = fs::canonical(path, ec);
  return utils::normalize_path(ec ? path : canonical);
}

tl::expected<std::string, std::string> join_path(DataFolder const& data_folder, Args const& args) {
  if (args.empty()) return tl::make_unexpected(invalid_argument("join_path"));
  auto first = resolve_fs_path(data_folder, args[0]);
  if (!first) return tl::make_unexpected(std::move(first).error());
  fs::path joined = std::move(*first);
  // Later elements are appended without resolving or normalizing, so ".." stays in the result. By
  // the rules of std::filesystem an absolute element replaces everything before it: "/a" joined
  // with "/b" is "/b".
  for (std::size_t i = 1; i < args.size(); ++i) joined /= args[i];
  return path_text(joined);
}

tl::expected<void, std::string> mkdir(DataFolder const& data_folder, Args const& args) {
  auto path = resolve_element0(data_folder, args, "mkdir");
  if (!path) return tl::make_unexpected(std::move(path).error());
  std::error_code ec;
  // A folder that already exists is a success, so the command can be repeated.
  fs::create_directories(*path, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  return {};
}

tl::expected<bool, std::string> exists_sync(DataFolder const& data_folder, Args const& args) {
  auto path = resolve_element0(data_folder, args, "exist_sync");
  if (!path) return tl::make_unexpected(std::move(path).error());
  // A path that cannot be examined is answered with false; errors are left for bad arguments and a
  // data folder that cannot be determined.
  return stat_following(*path).has_value();
}

tl::expected<std::vector<std::string>, std::string> readdir_sync(DataFolder const& data_folder, Args const& args) {
  auto folder = resolve_element0(data_folder, args, "read_dir_sync");
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  // The handle is a plain pointer, so nothing between here and closedir may return early, or it
  // stays open.
  DIR* dir = ::opendir(folder->c_str());
  if (dir == nullptr) return tl::make_unexpected(utils::last_os_error().message);
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    struct dirent const* entry = ::readdir(dir);
    if (entry == nullptr) break;  // the end (readdir reports no single unreadable entry)
    std::string_view const name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Entries are full paths in the order the directory yields them, unsorted. The name is copied
    // here because the next readdir may overwrite the memory it points to.
    entries.push_back(path_text(*folder / std::string(name)));
  }
  ::closedir(dir);
  return entries;
}

tl::expected<std::string, std::string> read_file_sync(DataFolder const& data_folder, Args const& args) {
  auto path = resolve_element0(data_folder, args, "read_file_sync");
  if (!path) return tl::make_unexpected(std::move(path).error());
  auto content = utils::read_file(*path);
  if (!content) return tl::make_unexpected(std::move(content).error().message);
  // The answer is text, so other content is refused rather than altered; read_file_chunk hands out
  // bytes of any kind.
  if (!utils::is_valid_utf8(*content)) return tl::make_unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*content);
}

tl::expected<std::vector<std::uint8_t>, std::string> read_file_chunk(DataFolder const& data_folder,
                                                                     std::string_view path_arg, std::uint64_t offset,
                                                                     std::uint64_t length) {
  // A length of zero is an argument error, whereas an offset at or past the end gives an empty
  // result.
  if (length == 0 || path_arg.empty()) return tl::make_unexpected(invalid_argument("read_file_chunk"));
  auto path = resolve_fs_path(data_folder, path_arg);
  if (!path) return tl::make_unexpected(std::move(path).error());
  utils::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return tl::make_unexpected(utils::last_os_error().message);
  struct stat st {};
  // Asks the open descriptor rather than the path, so size and kind belong to the very file that
  // is read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return tl::make_unexpected(utils::last_os_error().message);
  // Linux lets a folder be opened for reading, so without this test the failure would only show
  // later, as a system error from pread.
  if (S_ISDIR(st.st_mode)) return tl::make_unexpected(std::string("read_file_chunk error: path is a directory"));

  auto const size = static_cast<std::uint64_t>(st.st_size);
  // Compared before subtracting, because the unsigned difference would wrap: size 5 less offset 99
  // would be a huge number.
  std::uint64_t const remaining = offset >= size ? 0 : size - offset;
  // The cap keeps a large length from sizing the buffer, so a caller may get less than it asked
  // for and has to go on from the new offset. Size 5, offset 1 and length 3 leave 4 bytes, and n
  // is 3.
  std::uint64_t const n = std::min({length, remaining, kMaxChunkBytes});
  std::vector<std::uint8_t> bytes;
  if (n == 0) return bytes;

  bytes.resize(static_cast<std::size_t>(n));
  std::size_t got = 0;
  while (got < bytes.size()) {
    // pread may deliver less than asked, hence the loop. The cast holds because offset + got stays
    // below the size, which was itself an off_t.
    ssize_t const r = ::pread(fd.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return tl::make_unexpected(utils::last_os_error().message);
    }
    if (r == 0) break;  // the file shrank meanwhile
    got += static_cast<std::size_t>(r);
  }
  // Cuts off the zero bytes of the buffer that were never filled when the file ended early.
  bytes.resize(got);
  return bytes;
}

tl::expected<void, std::string> write_file_sync(DataFolder const& data_folder, Args const& args) {
  // Empty content counts as a missing argument, so this command does not create empty files.
  if (args.size() < 2 || args[0].empty() || args[1].empty())
    return tl::make_unexpected(invalid_argument("write_file_sync"));
  auto path = resolve_fs_path(data_folder, args[0]);
  if (!path) return tl::make_unexpected(std::move(path).error());
  // An existing file is emptied on opening, before the first byte is written. A new one gets mode
  // 0666 less the umask, and its parent folder must already exist.
  utils::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return tl::make_unexpected(utils::last_os_error().message);
  if (auto written = write_all(fd.get(), args[1]); !written) return tl::make_unexpected(written.error().message);
  // Closed by hand because some file systems report a failed write only here. release() gives up
  // ownership first, so the descriptor is not closed a second time.
  if (::close(fd.release()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

tl::expected<void, std::string> rm(DataFolder const& data_folder, Args const& args) {
  if (args.empty() || args[0].empty()) return tl::make_unexpected(invalid_argument("rm"));
  auto folder = data_folder();
  if (!folder) return tl::make_unexpected(std::move(folder).error());
  auto resolved = resolve_fs_path(data_folder, args[0]);
  if (!resolved) return tl::make_unexpected(std::move(resolved).error());

  // Both sides in their canonical form where they have one, so that a link inside the data
  // folder that points elsewhere is judged by where it points.
  auto canonical_or_as_is = [](fs::path const& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return utils::normalize_path(ec ? p : c);
  };
  fs::path const target = canonical_or_as_is(*resolved);
  fs::path const root = canonical_or_as_is(*folder);
  // Comes before the look at the file, so a path outside the data folder gets this text whether or
  // not it exists.
  if (!utils::path_is_inside(target, root))
    return tl::make_unexpected(
        fmt::format("rm error: path {} is not under velmo data folder {}", path_text(target), path_text(root)));

  auto const st = stat_following(target);
  if (st && S_ISREG(st->st_mode)) {
    QC_LOG_INFO(kCommandsTarget, "rm: removing file {}", path_text(target));
    if (::unlink(target.c_str()) != 0) return tl::make_unexpected(utils::last_os_error().message);
    return {};
  }
  // Anything that is neither a regular file nor a folder, such as a socket, gets the same text as
  // a missing path.
  if (!st || !S_ISDIR(st->st_mode)) return tl::make_unexpected(std::string("rm error: Path does not exist"));
  QC_LOG_WARN(kCommandsTarget, "rm: recursively removing directory {}", path_text(target));
  std::error_code ec;
  // Links found inside the tree are removed themselves; what they point to stays.
  fs::remove_all(target, ec);
  if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  return {};
}

tl::expected<void, std::string> mv(DataFolder const& data_folder, Args const& args) {
  if (args.size() < 2 || args[0].empty() || args[1].empty())
    return tl::make_unexpected(std::string("mv error: Invalid argument - source and destination required"));
  auto source = resolve_fs_path(data_folder, args[0]);
  if (!source) return tl::make_unexpected(std::move(source).error());
  auto destination = resolve_fs_path(data_folder, args[1]);
  if (!destination) return tl::make_unexpected(std::move(destination).error());
  // Checked ahead of rename to answer with the fixed sentence instead of the system's text.
  if (!stat_following(*source)) return tl::make_unexpected(std::string("mv error: Source path does not exist"));
  // rename replaces an existing file at the destination in one step, but it fails between
  // different file systems and onto a folder that is not empty. Nothing is copied as a substitute.
  if (::rename(source->c_str(), destination->c_str()) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

// Takes both texts as literal paths, without the "file:" form. The link calls are passed in, so a
// failure of either one can be produced without a file system that refuses it.
tl::expected<std::string, std::string> internal::create_symlink_with(std::string_view target_text,
                                                                     std::string_view link_text,
                                                                     internal::LinkCalls const& calls) {
  fs::path const target{std::string(target_text)};
  fs::path const link{std::string(link_text)};
  if (!stat_following(target))
    return tl::make_unexpected(fmt::format("create_symlink: target does not exist: {}", target_text));
  if (fs::path const parent = link.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::make_unexpected(utils::os_error(ec).message);
  }
  struct stat st {};
  // lstat looks at the link itself, so a dangling one is found and removed too. Left in place, it
  // would make both link calls fail, as neither overwrites.
  if (::lstat(link.c_str(), &st) == 0) (void)::unlink(link.c_str());  // a folder stays; the links then fail

  if (calls.symlink(target.c_str(), link.c_str()) == 0) return std::string("symlink");
  // Read at once, because the next call can overwrite errno. Both texts are needed if the hard
  // link fails as well.
  std::string const symlink_error = utils::last_os_error().message;
  // The second choice reaches less far: a hard link cannot cross file systems and normally cannot
  // name a folder. The answer tells the page which kind was made.
  if (calls.hardlink(target.c_str(), link.c_str()) == 0) return std::string("hardlink");
  std::string const hardlink_error = utils::last_os_error().message;
  return tl::make_unexpected(
      fmt::format("create_symlink failed (symlink: {}; hardlink: {})", symlink_error, hardlink_error));
}

// The table is a static local, built on first use, so the returned reference stays valid until the
// program ends.
internal::LinkCalls const& internal::system_link_calls() {
  static LinkCalls const calls{[](char const* t, char const* l) { return ::symlink(t, l); },
                               [](char const* t, char const* l) { return ::link(t, l); }};
  return calls;
}

tl::expected<std::string, std::string> create_symlink(std::string_view target, std::string_view link) {
  return internal::create_symlink_with(target, link, internal::system_link_calls());
}

tl::expected<FileStat, std::string> file_stat(DataFolder const& data_folder, std::string_view path_arg) {
  if (path_arg.empty()) return tl::make_unexpected(invalid_argument("file_stat"));
  auto path = resolve_fs_path(data_folder, path_arg);
  if (!path) return tl::make_unexpected(std::move(path).error());
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return tl::make_unexpected(utils::last_os_error().message);
  bool const dir = S_ISDIR(st.st_mode);
  // A folder is reported with size 0, since its st_size describes the directory's own storage and
  // not its contents.
  return FileStat{dir, dir ? 0 : static_cast<std::uint64_t>(st.st_size)};
}

tl::expected<std::string, std::string> get_os_home_dir(platform::Environment const& env) {
  auto home = platform::user_profile_dir(env);
  if (!home) return tl::make_unexpected(std::string("Could not resolve OS home directory"));
  return path_text(*home);
}

bool is_allowed_env_var(std::string_view name) {
  // The count must match the list. With a larger one the spare elements would be empty views, and
  // an empty name would pass as allowed. Names are matched exactly, including case.
  static constexpr std::array<std::string_view, 12> kAllowed = {
      "OLLAMA_MODELS", "HF_HOME",      "HF_HUB_CACHE", "TRANSFORMERS_CACHE", "UNSLOTH_STUDIO_HOME", "STUDIO_HOME",
      "LLAMA_CACHE",   "LOCALAPPDATA", "APPDATA",      "XDG_DATA_HOME",      "XDG_CONFIG_HOME",     "XDG_CACHE_HOME",
  };
  return std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
}

std::map<std::string, std::string> get_env_vars(platform::Environment const& env,
                                                std::vector<std::string> const& keys) {
  std::map<std::string, std::string> found;
  for (std::string const& key : keys) {
    if (!is_allowed_env_var(key)) continue;
    auto value = env.get(key);
    // Unset, non-UTF-8 and blank values are left out just like names not allowed, so the page
    // cannot tell these cases apart. Trimming serves the test alone; the value is returned with
    // its spaces.
    if (!value || !utils::is_valid_utf8(*value) || utils::trim_whitespace(*value).empty()) continue;
    found.insert_or_assign(key, *value);
  }
  return found;
}

}  // namespace qc::filesystem
