/*
 * Converts the projects' environments between JSON text and typed records, checks a record against
 * the file system before it is stored, and finds a thread's record through its project id. Reading
 * runs in layers: the bytes, a parse into a tree, a second pass over the text for repeated fields,
 * then a typed walk whose first failure is returned as text. A change loads the whole file through
 * that same reader, alters one map entry and replaces the file, so a file that cannot be read also
 * stops the change. Only the change takes the lock.
 */
#include "core/secure_env/secure_env.h"

#include "core/agent/runtime/folders.h"
#include "core/threads/thread_store.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <cerrno>
#include <set>
#include <system_error>

namespace qc::secure_env {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

// Used both for the path that is read and for the replacement, which must name the same file.
constexpr std::string_view kFileName = "secure-environments.json";

tl::expected<void, std::string> fail(std::string reason) { return tl::make_unexpected(std::move(reason)); }

// Describes the value that was found, for an error text. Scalars show their value, as in integer
// `5`, while arrays and objects give only their kind, which keeps the message short however large
// they are.
std::string kind_of(OJson const& v) {
  switch (v.type()) {
    case OJson::value_t::null:
      return "null";
    case OJson::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case OJson::value_t::string:
      // dump() adds the quotes and escapes itself, so this text needs no backticks.
      return fmt::format("string {}", v.dump());
    case OJson::value_t::number_integer:
    case OJson::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case OJson::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case OJson::value_t::array:
      return "sequence";
    default:
      return "map";
  }
}

// With 1 given for network this reads: invalid type: integer `1`, expected a boolean for field
// `network`.
std::string wrong_type(OJson const& v, std::string_view expected, std::string_view field) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", kind_of(v), expected, field);
}

// The fallback decides what an absent key means: with a value it is the answer, with nullopt the
// field is required. A key that is present with null is not absent and fails as a wrong type.
tl::expected<bool, std::string> bool_field(OJson const& j, std::string_view key, std::optional<bool> fallback) {
  auto it = j.find(key);
  if (it == j.end()) {
    if (fallback) return *fallback;
    return tl::make_unexpected(fmt::format("missing field `{}`", key));
  }
  if (!it->is_boolean()) return tl::make_unexpected(wrong_type(*it, "a boolean", key));
  return it->get<bool>();
}

// Checks the form only. Whether the path is absolute and exists is tested when an environment is
// set, so a stored folder that has since been deleted still loads.
tl::expected<SecureFolder, std::string> read_folder(OJson const& j) {
  if (!j.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected struct SecureFolder", kind_of(j)));
  SecureFolder folder;
  auto path = j.find("path");
  if (path == j.end()) return tl::make_unexpected(std::string("missing field `path`"));
  if (!path->is_string()) return tl::make_unexpected(wrong_type(*path, "a string", "path"));
  folder.path = path->get<std::string>();
  // There is no fallback, so a record has to say whether the folder may be edited.
  auto can_edit = bool_field(j, "canEdit", std::nullopt);
  if (!can_edit) return tl::make_unexpected(std::move(can_edit).error());
  folder.canEdit = *can_edit;
  return folder;
}

// A key repeated within one record is an error; within the `projects` map the last entry wins,
// which the tree builder does by itself. Runs over text that is known to be valid JSON.
class DuplicateFieldCheck {
 public:
  // The values themselves do not matter to this check; true tells the parser to go on.
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(OJson::number_integer_t) { return value(); }
  bool number_unsigned(OJson::number_unsigned_t) { return value(); }
  bool number_float(OJson::number_float_t, std::string const&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(OJson::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    // Just one open frame, an object whose latest key is "projects", means that the object
    // starting now is the top-level map. A "projects" key deeper down finds more frames open, so
    // its object stays strict.
    bool const projects_map = m_frames.size() == 1 && m_frames.back().object && m_frames.back().key == "projects";
    m_frames.push_back({true, projects_map, {}, {}});
    return true;
  }
  bool key(std::string& k) {
    Frame& f = m_frames.back();
    // insert() reports false for a key this object already had, and returning false ends the parse
    // with m_error set. In the projects map the test stops at its first half and the ids are not
    // collected.
    if (!f.keys_may_repeat && !f.keys.insert(k).second) {
      m_error = fmt::format("duplicate field `{}`", k);
      return false;
    }
    // Kept for start_object, which needs to know under which key the next object stands.
    f.key = k;
    return true;
  }
  bool end_object() { return pop(); }
  bool start_array(std::size_t) {
    m_frames.push_back({false, false, {}, {}});
    return true;
  }
  bool end_array() { return pop(); }
  bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) {
    m_error = e.what();
    return false;
  }
  [[nodiscard]] std::string const& error() const { return m_error; }

 private:
  // One object or array that is still open. Each has its own key set, so the same field in two
  // sibling records is no duplicate.
  struct Frame {
    bool object = false;
    bool keys_may_repeat = false;
    std::set<std::string> keys;
    std::string key;
  };
  bool value() { return true; }
  // Each end event matches an earlier start event, so there is a frame to remove.
  bool pop() {
    m_frames.pop_back();
    return true;
  }
  // Innermost last; empty until the root value opens.
  std::vector<Frame> m_frames;
  std::string m_error;
};

std::string damaged(std::string const& reason) { return "The secure environments file is damaged: " + reason; }

// Compares whole path components, not characters: /data/app/x is within /data/app, but /data/app2
// is not. Equal paths count as within. Nothing is resolved here, so links and ".." must be gone
// from both paths beforehand.
bool is_within(fs::path const& inner, fs::path const& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    // When the inner path ends first, the outer one is deeper and cannot contain it.
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The order of the checks decides which error the user sees, and the counts come before any file
// system access. The canonical paths serve only for comparison; the environment itself is not
// changed.
tl::expected<void, std::string> check_environment(SecureEnvironment const& env, fs::path const& data_folder) {
  // 2.1. At most 32 folders.
  if (env.folders.size() > kMaxFolders) return fail(fmt::format("A project can have at most {} folders", kMaxFolders));
  // 2.2. At most 64 servers, none blank, none over 256 bytes.
  if (env.allowedMcpServers.size() > kMaxServers) return fail("Invalid list of allowed MCP servers");
  // Blankness is judged on the trimmed name but the length on the name as given, so 256 bytes pass
  // and 257 do not, spaces included.
  for (std::string const& name : env.allowedMcpServers)
    if (utils::trim_whitespace(name).empty() || name.size() > kMaxServerNameBytes)
      return fail("Invalid list of allowed MCP servers");
  // 2.3. The data folder's real place, or the configured one when it has none yet.
  std::error_code ec;
  fs::path data = fs::canonical(data_folder, ec);
  if (ec) data = data_folder;
  // 2.4. Each folder, in the user's order.
  std::vector<fs::path> seen;
  for (SecureFolder const& folder : env.folders) {
    std::string const& p = folder.path;
    // Must come before canonical(), which would resolve a relative path against the process's
    // current directory.
    if (!p.starts_with('/')) return fail("Not an absolute folder path: " + p);
    // Resolves links and "..", so a link into the data folder is judged by its target, and
    // /a/b/../c and /a/c count as the same folder. It fails for a path that does not exist.
    fs::path const canonical = fs::canonical(fs::path(p), ec);
    if (ec) return fail("Folder not found: " + p);
    if (!fs::is_directory(canonical, ec)) return fail("Not a folder: " + p);
    // Catches "/" and also paths that merely resolve to it.
    if (canonical == canonical.root_path()) return fail("A whole drive cannot be a project folder: " + p);
    // Both directions are needed. With the data in /home/u/app, the first test refuses
    // /home/u/app/x and the second refuses /home/u.
    if (is_within(canonical, data) || is_within(data, canonical))
      return fail("The app's own data folder cannot be part of a project: " + p);
    // Only equal folders are refused; /a and /a/b may both be listed.
    for (fs::path const& earlier : seen)
      if (earlier == canonical) return fail("Folder added twice: " + p);
    seen.push_back(canonical);
  }
  return {};
}

}  // namespace

fs::path secure_environments_path(fs::path const& data_folder) { return data_folder / std::string(kFileName); }

// Checks form and types but not the limits on counts and lengths, which belong to
// check_environment. The errors carry no prefix; parse_secure_environments adds its own when the
// record comes from the file.
tl::expected<SecureEnvironment, std::string> read_secure_environment(OJson const& j) {
  if (!j.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected struct SecureEnvironment", kind_of(j)));
  SecureEnvironment env;
  auto folders = j.find("folders");
  if (folders == j.end()) return tl::make_unexpected(std::string("missing field `folders`"));
  if (!folders->is_array()) return tl::make_unexpected(wrong_type(*folders, "a sequence", "folders"));
  for (OJson const& f : *folders) {
    auto folder = read_folder(f);
    if (!folder) return tl::make_unexpected(std::move(folder).error());
    env.folders.push_back(std::move(*folder));
  }
  auto network = bool_field(j, "network", false);
  if (!network) return tl::make_unexpected(std::move(network).error());
  env.network = *network;
  if (auto servers = j.find("allowedMcpServers"); servers != j.end()) {
    if (!servers->is_array()) return tl::make_unexpected(wrong_type(*servers, "a sequence", "allowedMcpServers"));
    for (OJson const& s : *servers) {
      if (!s.is_string()) return tl::make_unexpected(wrong_type(s, "a string", "allowedMcpServers"));
      env.allowedMcpServers.push_back(s.get<std::string>());
    }
  }
  return env;
}

// Writes all three fields even when they hold their defaults, so a record read without `network`
// is written back with an explicit false. The order of the assignments is the order in the file.
OJson secure_environment_json(SecureEnvironment const& env) {
  OJson folders = OJson::array();
  for (SecureFolder const& f : env.folders) {
    OJson folder = OJson::object();
    folder["path"] = f.path;
    folder["canEdit"] = f.canEdit;
    folders.push_back(std::move(folder));
  }
  OJson j = OJson::object();
  j["folders"] = std::move(folders);
  j["network"] = env.network;
  j["allowedMcpServers"] = env.allowedMcpServers.empty() ? OJson::array() : OJson(env.allowedMcpServers);
  return j;
}

// The map iterates in byte order and ordered_json keeps insertion order, which together give
// sorted ids.
OJson projects_json(ProjectEnvironments const& projects) {
  OJson j = OJson::object();
  for (auto const& [id, env] : projects) j[id] = secure_environment_json(env);
  return j;
}

std::string serialize_secure_environments(SecureEnvironmentsFile const& file) {
  OJson j = OJson::object();
  j["version"] = file.version;
  j["projects"] = projects_json(file.projects);
  // The replace handler writes a replacement character for bytes that are not valid UTF-8, where
  // the default handler would throw.
  return j.dump(2, ' ', false, OJson::error_handler_t::replace);
}

tl::expected<SecureEnvironmentsFile, std::string> parse_secure_environments(std::string_view text) {
  utils::JsonReadOptions options;
  // Lets a project id that is given twice through, with its last entry. Repeated fields pass here
  // too and are caught by the second pass below.
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  options.max_depth = kMaxNesting;
  auto doc = utils::parse_json_ordered(text, options);
  if (!doc) return tl::make_unexpected(damaged(doc.error().message));
  DuplicateFieldCheck check;
  // The tree has already dropped the earlier of two equal keys, so repeats can only be seen in the
  // text itself. Running after the first parse, this pass meets only text whose syntax and nesting
  // were accepted.
  if (!OJson::sax_parse(text.begin(), text.end(), &check)) return tl::make_unexpected(damaged(check.error()));
  if (!doc->is_object())
    return tl::make_unexpected(
        damaged(fmt::format("invalid type: {}, expected struct SecureEnvironmentsFile", kind_of(*doc))));
  auto version = utils::json_integer_field<std::uint32_t>(*doc, "version");
  if (!version) return tl::make_unexpected(damaged(version.error()));
  auto projects = doc->find("projects");
  if (projects == doc->end()) return tl::make_unexpected(damaged("missing field `projects`"));
  if (!projects->is_object()) return tl::make_unexpected(damaged(wrong_type(*projects, "a map", "projects")));
  SecureEnvironmentsFile file;
  file.version = *version;
  // One bad record fails the whole file. Skipping it instead would make the next change write the
  // file without that project.
  for (auto const& [id, value] : projects->items()) {
    auto env = read_secure_environment(value);
    if (!env) return tl::make_unexpected(damaged(env.error()));
    file.projects.insert_or_assign(id, std::move(*env));
  }
  // Compared only after the records were read, so a file of another version whose records do not
  // fit this form is reported as damaged.
  if (file.version != kSecureEnvironmentsVersion)
    return tl::make_unexpected(fmt::format("Unsupported secure environments version: {}", file.version));
  return file;
}

tl::expected<SecureEnvironmentsFile, std::string> read_secure_environments(fs::path const& data_folder) {
  auto bytes = utils::read_file(secure_environments_path(data_folder));
  if (!bytes) {
    // Only a missing file counts as empty. If a refused permission did too, the next change would
    // replace all stored projects with a single one.
    if (bytes.error().code == ENOENT) return SecureEnvironmentsFile{};
    return tl::make_unexpected("Could not read the secure environments: " + bytes.error().message);
  }
  return parse_secure_environments(*bytes);
}

tl::expected<void, std::string> secure_env_set(SecureEnvironmentsLock& lock, fs::path const& data_folder,
                                               std::string_view project_id,
                                               std::optional<SecureEnvironment> const& environment,
                                               agent::policy::ReplaceStepHook const& hook) {
  // 1. The id, also for a removal.
  if (project_id.empty() || project_id.size() > kMaxProjectIdBytes) return fail("Invalid project id");
  // 2. The environment's checks, before the lock and the file.
  if (environment)
    if (auto checked = check_environment(*environment, data_folder); !checked) return checked;
  // 3. One writer at a time, from reading to the replacement.
  std::lock_guard const held(lock.mutex);
  // Read under the lock: if two calls both read before either wrote, the second replacement would
  // lose the first one's entry.
  auto file = read_secure_environments(data_folder);
  if (!file) return tl::make_unexpected(std::move(file).error());
  // 4. Store or remove; removing nothing writes nothing.
  std::string const id(project_id);
  if (environment) {
    file->projects.insert_or_assign(id, *environment);
  } else if (file->projects.erase(id) == 0) {
    // Returns before the data folder is created, so removing an unknown project leaves nothing
    // behind on disk.
    return {};
  }
  // 5. The data folder.
  std::error_code ec;
  // A missing file reads as empty, so the folder itself may not exist yet on the first change. The
  // result is false for an existing folder too, which is why only ec is tested.
  fs::create_directories(data_folder, ec);
  if (ec) return fail(utils::os_error(ec).message);
  // 6, 7. The whole file, through a temporary file.
  file->version = kSecureEnvironmentsVersion;
  auto replaced =
      agent::policy::replace_through_temp(data_folder, kFileName, serialize_secure_environments(*file), hook);
  if (!replaced) return fail("Could not save the secure environment: " + replaced.error().error);
  return {};
}

tl::expected<ProjectEnvironments, std::string> secure_env_list(fs::path const& data_folder) {
  auto file = read_secure_environments(data_folder);
  if (!file) return tl::make_unexpected(std::move(file).error());
  // Moves the map out of the local result instead of copying each environment.
  return std::move(file->projects);
}

// Keeps two outcomes apart: nothing means that no environment applies, while an unreadable thread
// or file is an error, so a caller cannot take a failure for a project without an entry. The id
// becomes part of a path, so it is checked first.
tl::expected<std::optional<SecureEnvironment>, std::string> secure_environment_for_thread(fs::path const& data_folder,
                                                                                          std::string_view thread_id) {
  // 1. One plain folder name, before anything is read.
  if (!agent::runtime::validate_session_id(thread_id))
    return tl::make_unexpected(std::string("threadId must be a safe single path component"));
  // 2, 3. The thread's record.
  auto bytes = utils::read_file(threads::thread_json_path(data_folder, thread_id));
  if (!bytes) {
    if (bytes.error().code == ENOENT) return std::optional<SecureEnvironment>{};
    return tl::make_unexpected("Could not read the thread: " + bytes.error().message);
  }
  utils::JsonReadOptions options;
  // A repeated key is accepted at each level here and the last one wins; the duplicate field check
  // is for the environments file only.
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  auto doc = utils::parse_json_ordered(*bytes, options);
  if (!doc) return tl::make_unexpected("Could not read the thread: " + doc.error().message);
  // 4. The project's id, a text.
  OJson::json_pointer const pointer("/metadata/project/id");
  // at() throws when the path does not resolve, so contains() has to come first.
  // {"metadata":{"project":{"id":"p1"}}} gives p1; a numeric id counts as no project.
  if (!doc->contains(pointer) || !doc->at(pointer).is_string()) return std::optional<SecureEnvironment>{};
  std::string const project = doc->at(pointer).get<std::string>();
  // 5. Its entry, if any.
  auto file = read_secure_environments(data_folder);
  // Reached only by a thread with a project, so a damaged environments file does not disturb the
  // others.
  if (!file) return tl::make_unexpected(std::move(file).error());
  auto it = file->projects.find(project);
  if (it == file->projects.end()) return std::optional<SecureEnvironment>{};
  return std::optional<SecureEnvironment>{it->second};
}

}  // namespace qc::secure_env
