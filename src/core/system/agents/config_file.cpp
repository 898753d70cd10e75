/*
 * Reads and replaces configuration files on disk, and edits the JSON and YAML values they hold.
 * The public writers differ in how they resolve the path, create folders, name the temporary file
 * and choose the mode, then meet in one routine that does the durable replacement. Failures travel
 * as text in tl::expected, with the path added by the outer layer. The JSON part looks up, sets
 * and removes values by walking a path of segments, and the YAML part turns a list back into text
 * while reusing the original wording of untouched entries.
 */
#include "core/system/agents/config_file.h"

#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/os_error.h"
#include "utils/text.h"
#include "utils/yaml_guard.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

// Used when the target does not exist and the caller names no mode. The secret writer passes it
// explicitly, which also narrows an existing 0644 file to 0600.
constexpr mode_t kNewFileMode = 0600;

// Borrowed, not owned: the vector must outlive its registration, which ends when nullptr is set.
std::vector<std::size_t>* g_write_sink = nullptr;

int open_retrying(char const* path, int flags, mode_t mode) {
  int fd = -1;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A single write may take only part of the data: if 4 of 10 bytes go out, the next round starts 4
// bytes further with 6 left. On failure errno is left for the caller to read, and empty input
// succeeds without a write.
bool write_fd_all(int fd, std::string_view bytes) {
  char const* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t const n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool fsync_retrying(int fd) {
  while (::fsync(fd) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Best effort, with no result: by the time it runs the rename has already succeeded. An empty
// folder means the target was a bare file name, hence the current directory.
void fsync_folder(fs::path const& folder) {
  int const dir = open_retrying(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (dir >= 0) {
    (void)fsync_retrying(dir);
    ::close(dir);
  }
}

// Given nullptr, realpath allocates the result, which has to be freed here. A path that does not
// exist or cannot be resolved gives nothing, with the reason in errno.
std::optional<fs::path> canonical_of(fs::path const& path) {
  if (char* resolved = ::realpath(path.c_str(), nullptr)) {
    fs::path out(resolved);
    std::free(resolved);
    return out;
  }
  return std::nullopt;
}

// Writes `bytes` to `target` through `temp`; `mode` is the mode the result gets, or nothing for
// the target's (0600 for a new file). Answers the OS error text.
tl::expected<void, std::string> durable_replace(fs::path const& target, fs::path const& temp, std::string_view bytes,
                                                std::optional<mode_t> mode) {
  struct stat st {};
  bool const exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return tl::make_unexpected(utils::os_error(EISDIR).message);
  // Recorded before the temporary file is opened, so a write that fails later is counted too,
  // while a directory target is not.
  if (g_write_sink != nullptr) g_write_sink->push_back(bytes.size());
  // The mask keeps the set-user-ID, set-group-ID and sticky bits along with the permissions. An
  // existing 0644 target stays 0644 unless the caller gives a mode.
  mode_t const final_mode = mode ? *mode : (exists ? (st.st_mode & 07777) : kNewFileMode);

  // Always a new file renamed over the target, hard-linked or not: writing a linked file in place
  // leaves it torn (or empty) when the writer dies midway. The other names of a hard-linked file
  // keep the old content.
  // A crash may have left the temporary file: start afresh, never through a planted link.
  ::unlink(temp.c_str());
  // O_EXCL makes the open fail if something takes the name again after the unlink, and O_NOFOLLOW
  // refuses a link there. The umask can reduce the mode given here, so the final mode is set
  // separately by fchmod.
  int const fd = open_retrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::make_unexpected(utils::last_os_error().message);
  auto fail = [&]() -> tl::expected<void, std::string> {
    // The error is read first because close and unlink may overwrite errno. For the same reason
    // fail() has to directly follow the call that failed.
    auto const err = utils::last_os_error();
    ::close(fd);
    ::unlink(temp.c_str());
    return tl::make_unexpected(err.message);
  };
  // The mode is set before the rename, so the target's name never shows the new content with the
  // wrong permissions.
  if (::fchmod(fd, final_mode) != 0) return fail();
  if (!write_fd_all(fd, bytes)) return fail();
  // The data must reach the disk before the rename does. In the other order, a crash could leave
  // the target's name on an empty or partial file.
  if (!fsync_retrying(fd)) return fail();
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail();
  ::close(fd);
  // Flushes the directory entry, without which the rename itself could be lost in a crash.
  fsync_folder(target.parent_path());
  return {};
}

// A writer killed between creating its temporary file and the rename leaves
// ".<name>.quorix-tmp-<pid>" behind, and no later writer has that pid. The leftovers of this
// target whose process is gone are removed; a live writer's (this process's among them) stay.
void remove_dead_writers_leftovers(fs::path const& folder, std::string_view name) {
  std::string const prefix = "." + std::string(name) + ".quorix-tmp-";
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string const file = it->path().filename().string();
    // The suffix may have 1 to 10 characters, enough for the largest 32-bit pid, 2147483647. The
    // bound also keeps std::stoll from overflowing, and the range check below rejects values such
    // as 9999999999.
    if (!file.starts_with(prefix) || file.size() == prefix.size() || file.size() > prefix.size() + 10) continue;
    std::string_view const digits = std::string_view(file).substr(prefix.size());
    if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) continue;
    long long const pid = std::stoll(std::string(digits));
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. ESRCH alone proves it
    // gone; EPERM, for example, means it is running under another user, so its file stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so links have to be ruled out first.
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    fs::remove(it->path(), type_ec);
  }
}

// Yields a name that can go into the temporary file's name: one that is empty or not valid UTF-8
// is replaced by the fallback.
std::string utf8_name(fs::path const& path, std::string_view fallback) {
  std::string const name = path.filename().string();
  if (name.empty() || !utils::is_valid_utf8(name)) return std::string(fallback);
  return name;
}

tl::expected<void, std::string> write_config_impl(fs::path const& path, std::string_view bytes, bool create_parent,
                                                  std::optional<mode_t> mode) {
  fs::path target = path;
  // Working on the resolved path keeps the link itself in place and puts the temporary file in the
  // real file's folder, so the rename stays within one directory. A path that cannot be resolved,
  // such as a file not yet created, is used as given.
  if (auto c = canonical_of(path)) target = *c;
  if (create_parent) {
    if (fs::path const parent = target.parent_path(); !parent.empty()) {
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return tl::make_unexpected("Failed to create " + parent.string() + ": " + utils::os_error(ec).message);
    }
  }
  std::string const name = utf8_name(target, create_parent ? "config" : "quorix");
  // The form must match the prefix that remove_dead_writers_leftovers builds from the same name,
  // or leftovers are never found. The pid keeps two processes writing the same target from sharing
  // a temporary file.
  fs::path const temp = target.parent_path() / ("." + name + ".quorix-tmp-" + std::to_string(::getpid()));
  remove_dead_writers_leftovers(target.parent_path(), name);
  auto r = durable_replace(target, temp, bytes, mode);
  if (!r) return tl::make_unexpected("Failed to write " + target.string() + ": " + r.error());
  return {};
}

}  // namespace

void record_durable_writes_for_testing(std::vector<std::size_t>* sink) { g_write_sink = sink; }

tl::expected<std::optional<std::string>, std::string> read_config_text(fs::path const& path) {
  auto bytes = utils::read_file(path);
  if (!bytes) {
    // A missing file is a success holding an empty optional, which callers can tell apart from an
    // existing empty file, returned as an empty string.
    if (bytes.error().code == ENOENT) return std::optional<std::string>{};
    return tl::make_unexpected("Could not read " + path.string() + ": " + bytes.error().message);
  }
  if (!utils::is_valid_utf8(*bytes))
    return tl::make_unexpected(path.string() + " is not valid UTF-8. Fix or remove the file and try again.");
  return std::optional<std::string>(std::move(*bytes));
}

tl::expected<void, std::string> write_config_file(fs::path const& path, std::string_view bytes) {
  return write_config_impl(path, bytes, false, std::nullopt);
}

tl::expected<void, std::string> write_config_file_creating_parent(fs::path const& path, std::string_view bytes) {
  return write_config_impl(path, bytes, true, std::nullopt);
}

tl::expected<void, std::string> write_config_file_with_mode(fs::path const& path, std::string_view bytes, mode_t mode) {
  return write_config_impl(path, bytes, false, mode);
}

tl::expected<void, std::string> write_secret_file_creating_parent(fs::path const& path, std::string_view bytes) {
  return write_config_impl(path, bytes, true, kNewFileMode);
}

tl::expected<void, std::string> write_file_replacing_with_attributes(fs::path const& path, std::string_view bytes,
                                                                     std::optional<mode_t> mode) {
  fs::path target = path;
  struct stat st {};
  // Unlike write_config_impl, this treats a link that cannot be resolved as an error and does not
  // fall back to the given path. lstat looks at the link itself, where stat would report on the
  // file behind it.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    auto c = canonical_of(path);
    if (!c)
      return tl::make_unexpected("Could not follow the link " + path.string() + ": " + utils::last_os_error().message);
    target = *c;
  }
  fs::path const parent = target.parent_path();
  // A bare file name is refused here, whereas write_config_file would take it relative to the
  // current directory.
  if (parent.empty()) return tl::make_unexpected(target.string() + " has no parent directory");
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return tl::make_unexpected("Could not create " + parent.string() + ": " + utils::os_error(ec).message);
  std::string const name = utils::to_utf8_lossy(target.filename().string());
  // The name holds no pid, so a file left by a killed writer is unlinked by the next write of the
  // same target and no search for leftovers is needed.
  fs::path const temp = parent / ("." + name + ".quorix-chat-tmp");
  auto r = durable_replace(target, temp, bytes, mode);
  if (!r) return tl::make_unexpected("Could not write " + target.string() + ": " + r.error());
  return {};
}

tl::expected<void, std::string> write_file_replacing(fs::path const& path, std::string_view bytes) {
  return write_file_replacing_with_attributes(path, bytes, std::nullopt);
}

// --- JSON -------------------------------------------------------------------------------------

std::string pretty_json(Json const& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// The result is a view into the caller's text. parse_json_text does not call this, so dropping the
// mark beforehand is up to its caller.
std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

tl::expected<Json, std::string> parse_json_text(std::string_view text) {
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  options.max_depth = 256;
  auto parsed = utils::parse_json_sorted(text, options);
  if (parsed) return std::move(*parsed);
  auto const& e = parsed.error();
  // Kinds not named below are reported as a plain syntax error.
  char const* what = "syntax error";
  if (e.kind == utils::JsonErrorKind::TrailingCharacters) what = "trailing characters";
  if (e.kind == utils::JsonErrorKind::TooDeep) what = "nesting too deep";
  if (e.kind == utils::JsonErrorKind::ByteOrderMark) what = "byte order mark";
  return tl::make_unexpected(std::string(what) + " at line " + std::to_string(e.line) + " column " +
                             std::to_string(e.column));
}

// --- key paths ----------------------------------------------------------------------------------

namespace {

// Decides whether a segment is a selector: an object with a string member id. Other members are
// ignored, and an object whose id is missing or not a string selects nothing.
std::optional<std::string> selector_id(Json const& segment) {
  if (segment.is_object()) {
    auto it = segment.find("id");
    if (it != segment.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

bool element_has_id(Json const& element, std::string const& id) {
  if (!element.is_object()) return false;
  auto it = element.find("id");
  return it != element.end() && it->is_string() && it->get_ref<std::string const&>() == id;
}

}  // namespace

JsonKeyPath json_key_path(std::vector<std::string> const& keys) {
  JsonKeyPath path;
  for (auto const& k : keys) path.emplace_back(k);
  return path;
}

JsonKeyPath env_key_path(std::string_view name) { return {Json("env"), Json(std::string(name))}; }

// The double braces matter: nlohmann::json reads a list of pairs that start with a string as an
// object, here {"id": id}.
Json id_selector(std::string_view id) { return Json{{"id", std::string(id)}}; }

bool path_ends_with_id_selector(JsonKeyPath const& path) { return !path.empty() && selector_id(path.back()); }

// Follows the path one segment at a time and stops with nullptr when a container has the wrong
// kind or lacks the entry. An empty path gives the root, and the first of several elements with
// the same id wins. The pointer leads into value, so it lasts only while that part of the document
// is unchanged.
Json const* json_value_at_path(Json const& value, JsonKeyPath const& path) {
  Json const* current = &value;
  for (auto const& segment : path) {
    if (auto id = selector_id(segment)) {
      if (!current->is_array()) return nullptr;
      Json const* next = nullptr;
      for (auto const& element : *current)
        if (element_has_id(element, *id)) {
          next = &element;
          break;
        }
      if (next == nullptr) return nullptr;
      current = next;
    } else if (segment.is_string()) {
      if (!current->is_object()) return nullptr;
      auto it = current->find(segment.get_ref<std::string const&>());
      if (it == current->end()) return nullptr;
      current = &*it;
    } else {
      return nullptr;
    }
  }
  return current;
}

// Walks like json_value_at_path but fills gaps. Setting ["a","b","c"] on {} makes a and b objects,
// adds ["a"] and ["a","b"] to created, then stores the value under c. The root is not converted:
// if its kind does not fit the first segment, the call returns with nothing changed.
void set_value_at_path(Json& value, JsonKeyPath const& path, Json new_value, std::vector<JsonKeyPath>& created) {
  Json* current = &value;
  for (std::size_t i = 0; i < path.size(); ++i) {
    Json const& segment = path[i];
    if (i + 1 == path.size() && !segment.is_object() && !segment.is_string()) return;
    Json* child = nullptr;
    if (auto id = selector_id(segment)) {
      if (!current->is_array()) return;
      for (auto& element : *current)
        if (element_has_id(element, *id)) {
          child = &element;
          break;
        }
      if (child == nullptr) {
        // The null is a placeholder that is overwritten below. When the selector ends the path,
        // its id is not copied into the element, so new_value must carry it to be found again.
        current->push_back(nullptr);
        child = &current->back();
      }
    } else if (segment.is_string()) {
      if (!current->is_object()) return;
      // operator[] inserts null for a missing member, which the container check below then turns
      // into an array or object.
      child = &(*current)[segment.get_ref<std::string const&>()];
    } else {
      return;
    }
    if (i + 1 == path.size()) {
      *child = std::move(new_value);
      return;
    }
    // The next segment decides what the child must be: an array for a selector, an object for a
    // string. A child of another kind is replaced, so {"env": 5} loses the 5 when a member of env
    // is set.
    Json const& next = path[i + 1];
    bool const next_is_selector = selector_id(next).has_value();
    bool replace = false;
    if (next_is_selector && !child->is_array()) {
      *child = Json::array();
      replace = true;
    } else if (!next_is_selector && next.is_string() && !child->is_object()) {
      *child = Json::object();
      replace = true;
    }
    if (replace) {
      JsonKeyPath walked(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(i + 1));
      // The caller can pass the same list to several calls, hence the search before adding.
      if (std::find(created.begin(), created.end(), walked) == created.end()) created.push_back(std::move(walked));
    }
    current = child;
  }
  // With an empty path the loop does not run, and the whole document is replaced.
  if (path.empty()) value = std::move(new_value);
}

void remove_value_at_path(Json& value, JsonKeyPath const& path) {
  if (path.empty()) return;
  JsonKeyPath const parent_path(path.begin(), path.end() - 1);
  // Reuses the read-only lookup; the cast is allowed because value itself is not const. For a path
  // of one segment the parent path is empty, which gives the root.
  Json* parent = const_cast<Json*>(json_value_at_path(value, parent_path));
  if (parent == nullptr) return;
  Json const& last = path.back();
  if (auto id = selector_id(last)) {
    if (!parent->is_array()) return;
    // The survivors are moved into a new array in their old order. Every match is dropped, while
    // lookup and setting use only the first.
    Json kept = Json::array();
    for (auto& element : *parent)
      if (!element_has_id(element, *id)) kept.push_back(std::move(element));
    *parent = std::move(kept);
  } else if (last.is_string() && parent->is_object()) {
    parent->erase(last.get_ref<std::string const&>());
  }
}

// --- YAML ---------------------------------------------------------------------------------------

tl::expected<YAML::Node, std::string> parse_yaml_documents(std::string_view text) {
  // Has to come before LoadAll, so that text the guard objects to never reaches yaml-cpp.
  if (auto hazard = utils::yaml_parser_hazard(text)) return tl::make_unexpected(*hazard);
  try {
    auto docs = YAML::LoadAll(std::string(text));
    if (docs.size() != 1)
      return tl::make_unexpected(docs.empty() ? std::string("no YAML document")
                                              : std::string("more than one YAML document"));
    return docs.front();
  } catch (YAML::Exception const& e) {
    return tl::make_unexpected(e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " +
                               std::to_string(e.mark.column + 1));
  }
}

// The emitter can report a failure through its state or by throwing, so both are turned into an
// error. The text may lack a final line feed, which yaml_list_to_text adds where needed.
tl::expected<std::string, std::string> to_yaml_string(YAML::Node const& value) {
  try {
    YAML::Emitter out;
    out << value;
    if (!out.good()) return tl::make_unexpected(out.GetLastError());
    return std::string(out.c_str());
  } catch (YAML::Exception const& e) {
    return tl::make_unexpected(e.msg);
  }
}

tl::expected<std::string, std::string> yaml_list_to_text(YamlListDocument const& document) {
  // A full rewrite emits the values alone: prefix, original entry text and trailing text are all
  // left out.
  if (document.rewrite_all) {
    YAML::Node seq(YAML::NodeType::Sequence);
    for (auto const& e : document.entries) seq.push_back(e.value);
    auto text = to_yaml_string(seq);
    if (!text) return text;
    if (document.entries.empty()) return std::string("[]\n");
    if (!text->ends_with("\n")) *text += "\n";
    return text;
  }
  std::string out = document.prefix;
  for (auto const& e : document.entries) {
    if (!out.empty() && !out.ends_with("\n")) out += "\n";
    // Only new or modified entries are emitted again, each as a one-element sequence so that it
    // gets its own dash. With prefix "# head", an untouched "- a: 1\n" with trailing "\n", and a
    // new entry {b: 2}, the result is "# head\n- a: 1\n\n- b: 2\n".
    if (!e.text || e.modified) {
      YAML::Node seq(YAML::NodeType::Sequence);
      seq.push_back(e.value);
      auto text = to_yaml_string(seq);
      if (!text) return text;
      out += *text;
      if (!out.ends_with("\n")) out += "\n";
    } else {
      out += *e.text;
    }
    out += e.trailing;
  }
  // Without the explicit [], a document left with only comments would read as null instead of an
  // empty list.
  if (document.entries.empty()) {
    if (!out.empty() && !out.ends_with("\n")) out += "\n";
    out += "[]\n";
  }
  return out;
}

}  // namespace qc::agents
