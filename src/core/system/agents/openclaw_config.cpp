/*
 * Points two agents' JSON configurations at a given API URL and model, and undoes that later. Each
 * configure function reads the file, keeps a copy as the previous state, edits the document in
 * memory and then writes a key backup followed by the document. Each disconnect function restores
 * from that backup, removes the entries that are ours, writes or deletes the file and drops the
 * backup last. File and backup are all that connects the two halves, so a path edited on one side
 * has to be handled on the other. A separate probe reads lock files and tries loopback ports to
 * tell whether a gateway is running.
 */
#include "core/system/agents/openclaw_config.h"

#include "core/system/agents/backup.h"
#include "core/system/agents/log_target.h"
#include "utils/json5.h"
#include "utils/log.h"
#include "utils/random.h"
#include "utils/scrub.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qc::agents {

namespace fs = std::filesystem;

namespace {

using Path = std::vector<std::string>;

// A missing or null member becomes a new empty object, while any other value that is not an object
// is refused, so a user's value is not overwritten. `label` is the full path for the message. The
// returned pointer leads into `parent` and is valid only as long as that value stays in place.
Json* child_object(Json& parent, std::string const& key, std::string const& label, std::string& error) {
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) {
    parent[key] = Json::object();
    return &parent[key];
  }
  if (!it->is_object()) {
    error = label + " is not a JSON object";
    return nullptr;
  }
  return &*it;
}

// Follows object keys only and adds nothing: a missing key or a step through something other than
// an object gives nullptr. An empty path gives the document itself, which remove_pruning relies on
// to reach the root. A member holding null is still found, so callers test the type as well.
Json const* at(Json const& doc, Path const& path) {
  Json const* cur = &doc;
  for (auto const& k : path) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Null and the empty string count as not set; a value of another type, even false or 0, counts as
// set.
bool is_set_member(Json const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  return !it->is_string() || !it->get_ref<std::string const&>().empty();
}

// A variable that holds only blanks counts as not set.
bool env_set(AgentEnvironment const& env, std::string_view name) {
  auto v = env.process().get(name);
  return v && !utils::trim_whitespace(*v).empty();
}

// The loop variable is unsigned so that a byte such as 0xff prints as "ff" and not as a negative
// number. 32 bytes give 64 digits.
std::string hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Removes the member at `path` and then each enclosing object left empty (the root stays).
void remove_pruning(Json& doc, Path const& path) {
  // For agents/defaults/model/primary, depth 4 erases "primary", depth 3 erases "model" if that
  // left it empty, and so on upwards until a level still holds something. The parent is looked up
  // afresh in each round, and at depth 1 it is the root, which is not erased.
  for (std::size_t depth = path.size(); depth > 0; --depth) {
    Json* parent =
        const_cast<Json*>(at(doc, Path(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(depth - 1))));
    if (parent == nullptr || !parent->is_object()) return;
    auto it = parent->find(path[depth - 1]);
    if (it == parent->end()) return;
    // The member named by the full path goes whatever its value; the levels above go only as empty
    // objects.
    if (depth == path.size() || (it->is_object() && it->empty()))
      parent->erase(it);
    else
      return;
  }
}

// The record goes first: a crash between the two writes leaves a record of the user's values,
// never a changed file without one. Both are replaced whole.
tl::expected<void, std::string> write_with_key_backup(fs::path const& path, Json const& document,
                                                      KeyBackup const& backup, bool secret) {
  // If the record cannot be written, the configuration is not touched.
  if (auto r = write_key_backup(path, backup); !r) return r;
  if (secret) return write_secret_file_creating_parent(path, pretty_json(document));
  return write_config_file_creating_parent(path, pretty_json(document));
}

// A disconnect writes the document back, or deletes it when nothing of value is left.
tl::expected<void, std::string> write_claw_or_delete(fs::path const& path, Json const& document) {
  if (is_vacant_document(document)) return remove_file_if_exists(path);
  return write_config_file(path, pretty_json(document));
}

// An unset and a blank value both give nullopt, so the caller can put its default in with
// value_or.
std::optional<fs::path> expand_state_dir(std::optional<std::string> const& value, fs::path const& home) {
  if (!value) return std::nullopt;
  std::string_view const t = utils::trim_whitespace(*value);
  if (t.empty()) return std::nullopt;
  return expand_home(t, home);
}

// Collects the ports named in gateway.*.lock files. A file that cannot be read, parsed or
// understood is skipped without a message, and a folder that cannot be opened gives an empty list.
std::vector<std::uint16_t> gateway_ports(fs::path const& folder) {
  std::vector<std::uint16_t> ports;
  std::error_code ec;
  std::vector<fs::path> files;
  // The error_code forms keep a missing folder from throwing; an error on opening or on advancing
  // ends the loop.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string const name = it->path().filename().string();
    if (name.starts_with("gateway.") && name.ends_with(".lock")) files.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the order in which ports are tried repeatable.
  std::sort(files.begin(), files.end());
  for (auto const& file : files) {
    auto text = read_config_text(file);
    if (!text || !*text) continue;
    auto doc = parse_json_text(**text);
    if (!doc || !doc->is_object()) continue;
    auto role = doc->find("role");
    // Only a role that is a string other than "gateway" excludes the file; one without a role
    // still counts.
    if (role != doc->end() && role->is_string() && role->get_ref<std::string const&>() != "gateway") continue;
    auto port = doc->find("port");
    if (port == doc->end() || !port->is_number_integer()) continue;
    // The range is tested in 64 bits before narrowing, since 65537 would otherwise turn into port
    // 1.
    auto const p = port->get<std::int64_t>();
    if (p >= 1 && p <= 65535) ports.push_back(static_cast<std::uint16_t>(p));
  }
  return ports;
}

}  // namespace

Json openclaw_app_status_json(OpenclawAppStatus const& s) {
  Json j;
  j["installed"] = s.installed;
  j["launched"] = s.launched;
  j["gatewayRunning"] = s.gateway_running;
  return j;
}

// A non-empty override is taken exactly as given, without trimming or home expansion.
fs::path openclaw_config_path(AgentEnvironment const& env, fs::path const& home) {
  if (auto v = env.process().get("OPENCLAW_CONFIG_PATH"); v && !v->empty()) return fs::path(*v);
  return home / ".openclaw" / "openclaw.json";
}

// There are three outcomes: an error, an empty optional when there is no text to read, or a
// document. A blank file counts as {}, so it can be configured like a new one. The document may be
// of any JSON type; callers that need an object have to check.
tl::expected<std::optional<Json>, std::string> read_openclaw_config(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(std::move(text).error());
  if (!*text) return std::optional<Json>{};
  std::string_view const body = strip_bom(**text);
  if (utils::trim_whitespace(body).empty()) return std::optional<Json>(Json::object());
  auto parsed = utils::parse_json5(body);
  if (!parsed)
    return tl::make_unexpected(fmt::format("Could not parse {}: {}. Fix the reported location and try again.",
                                           path.string(), parsed.error().message));
  return std::optional<Json>(std::move(*parsed));
}

// Edits a document in memory and writes it in the last step, so an error on the way leaves the
// configuration as it was, though its folder may have been created. Can be run again: the earlier
// backup is read and merged, so the user's values from before the first run are not lost to our
// own.
tl::expected<void, std::string> configure_openclaw(AgentEnvironment& env, ConfigureArgs const& args) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  // A login supplied through the environment means that no token has to be generated further down.
  bool const gateway_env = env_set(env, "OPENCLAW_GATEWAY_TOKEN") || env_set(env, "OPENCLAW_GATEWAY_PASSWORD");
  fs::path const path = openclaw_config_path(env, *home);
  // A path that is a bare file name has an empty parent, and then there is no folder to make.
  if (fs::path const parent = path.parent_path(); !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::make_unexpected(fmt::format("Failed to create {}: {}", parent.string(), ec.message()));
  }
  auto read = read_openclaw_config(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  Json document = *read ? std::move(**read) : Json::object();

  // Earlier layouts, brought up to date; these count as the previous state.
  if (Json* defaults = const_cast<Json*>(at(document, {"agents", "defaults"})); defaults && defaults->is_object()) {
    // Only the integer 240 is dropped; any other timeout stays.
    if (auto t = defaults->find("timeoutSeconds");
        t != defaults->end() && t->is_number_integer() && t->get<std::int64_t>() == 240)
      defaults->erase(t);
    // "model": "a/b" becomes {"primary": "a/b"}, so the snapshot holds the user's model at the
    // very path the backup records.
    if (auto m = defaults->find("model"); m != defaults->end() && m->is_string())
      *m = Json{{"primary", m->get<std::string>()}};
  }
  if (!document.is_object()) return tl::make_unexpected(std::string("openclaw.json is not a JSON object"));
  // Has to stand after the upgrades above and before the first edit below, because the backup
  // takes the user's values from this copy.
  Json const previous = document;

  std::string const model = args.model.value_or("");
  std::string const ref = "quorix/" + model;
  std::string error;
  Json* models = child_object(document, "models", "models", error);
  if (!models) return tl::make_unexpected(error);
  // Written only when absent, so a mode the user chose is kept.
  if (!models->contains("mode")) (*models)["mode"] = "merge";
  Json* providers = child_object(*models, "providers", "models.providers", error);
  if (!providers) return tl::make_unexpected(error);
  Json entry{{"id", model}, {"name", model}};
  if (auto c = context_of(args)) {
    entry["contextWindow"] = *c;
    // A quarter of the context, at most 8192: a context of 16384 gives 4096, one of 131072 would
    // give 32768 and is capped. Without a known context both limits are left out.
    entry["maxTokens"] = std::min<std::uint32_t>(*c / 4, 8192);
  }
  (*providers)["quorix"] = Json{{"baseUrl", args.api_url},
                                {"apiKey", key_or(args, "quorix")},
                                {"api", "openai-completions"},
                                {"timeoutSeconds", 600},
                                {"models", Json::array({entry})}};

  Json* gateway = child_object(document, "gateway", "gateway", error);
  if (!gateway) return tl::make_unexpected(error);
  if (!gateway->contains("mode")) (*gateway)["mode"] = "local";
  // Decides further down whether the file is written as a secret one.
  bool token_written = false;
  if (!gateway_env) {
    // One set member out of mode, token and password is enough to leave the user's login alone. An
    // empty auth object, or one with only empty strings, gets a token.
    auto auth = gateway->find("auth");
    bool const has_auth =
        auth != gateway->end() && auth->is_object() &&
        (is_set_member(*auth, "mode") || is_set_member(*auth, "token") || is_set_member(*auth, "password"));
    if (!has_auth) {
      // An auth of another type, such as a string, ends in an error here instead of being
      // replaced.
      Json* a = child_object(*gateway, "auth", "gateway.auth", error);
      if (!a) return tl::make_unexpected(error);
      // The gateway runs commands for whoever reaches it: it gets a login of its own rather
      // than none.
      (*a)["mode"] = "token";
      (*a)["token"] = hex(utils::random_bytes(32));
      token_written = true;
    }
  }

  Json* agents = child_object(document, "agents", "agents", error);
  if (!agents) return tl::make_unexpected(error);
  Json* defaults = child_object(*agents, "defaults", "agents.defaults", error);
  if (!defaults) return tl::make_unexpected(error);
  // operator[] adds a missing member as null, so this one test covers missing, null and any other
  // type. Other members of an existing model object are kept beside the new primary.
  if (!(*defaults)["model"].is_object()) (*defaults)["model"] = Json::object();
  (*defaults)["model"]["primary"] = ref;
  Json* model_map = child_object(*defaults, "models", "agents.defaults.models", error);
  if (!model_map) return tl::make_unexpected(error);
  // An entry that is already there may carry the user's settings and stays. The empty object is
  // also the form by which a disconnect without a backup recognises our entry.
  if (!model_map->contains(ref)) (*model_map)[ref] = Json::object();
  // A missing or empty list is left alone, since adding to it would make a list that names our
  // models and nothing else.
  if (Json* allow = const_cast<Json*>(at(*defaults, {"modelPolicy", "allow"}));
      allow && allow->is_array() && !allow->empty()) {
    bool admitted = false;
    for (auto const& e : *allow) {
      if (!e.is_string()) continue;
      auto const& s = e.get_ref<std::string const&>();
      if (s.ends_with('*') ? ref.starts_with(std::string_view(s).substr(0, s.size() - 1)) : s == ref) admitted = true;
    }
    // The wildcard also admits later models, so configuring another one finds itself admitted and
    // adds nothing.
    if (!admitted) allow->push_back("quorix/*");
  }

  // These are the paths whose earlier values the backup records. models/providers/quorix is not
  // among them because the disconnect removes that entry by name. `ref` contains a slash but is a
  // single key, which is why paths are lists and not joined strings.
  std::vector<Path> const managed{{"models", "mode"},
                                  {"gateway", "mode"},
                                  {"gateway", "auth", "mode"},
                                  {"gateway", "auth", "token"},
                                  {"agents", "defaults", "model", "primary"},
                                  {"agents", "defaults", "models", ref},
                                  {"agents", "defaults", "modelPolicy", "allow"}};
  auto const old = read_json_key_backup(path);
  KeyBackup backup;
  // On a second run `previous` already holds values we wrote, so the entries of the earlier record
  // go into the merge as well.
  backup.keys = merge_key_backup(previous, document, managed, old ? old->keys : std::vector<KeyBackupEntry>{});
  bool secret = token_written;
  if (!secret && fs::exists(path)) {
    // A file that already holds our token stays private.
    Json const* token = at(document, {"gateway", "auth", "token"});
    // The recorded `ours` is compared with the token in the document: a token the user has since
    // replaced no longer matches and does not make the file secret.
    for (auto const& k : backup.keys)
      if (token && k.path == Path{"gateway", "auth", "token"} && k.ours == *token) secret = true;
  }
  // A file made private for the token keeps the mode it had, to be given back with the token.
  backup.file_mode = old ? old->file_mode : std::nullopt;
  // Has to run before the write, while the file still has its old mode. The mask drops the file
  // type bits, so a file of mode 0644 records 0644. On a later run the mode in the old record
  // wins, because the file itself is private by then.
  if (struct stat st{}; secret && !backup.file_mode && ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600)
    backup.file_mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  if (auto r = write_with_key_backup(path, document, backup, secret); !r) return r;
  QC_LOG_INFO(kCommands, "OpenClaw configured: baseUrl={}, model={}", utils::scrub(args.api_url), model);
  return {};
}

// Undoes configure_openclaw, from the backup if there is one and otherwise by recognising what it
// writes. With no configuration file only the backup is removed, and running it twice does no harm
// to the result.
tl::expected<void, std::string> disconnect_openclaw(AgentEnvironment& env) {
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  fs::path const path = openclaw_config_path(env, *home);
  auto read = read_openclaw_config(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  if (*read) {
    Json document = std::move(**read);
    Json const before = document;
    std::optional<std::uint32_t> file_mode;
    if (auto backup = read_json_key_backup(path)) {
      restore_key_backup(document, backup->keys);
      file_mode = backup->file_mode;
    } else if (Json* defaults = const_cast<Json*>(at(document, {"agents", "defaults"}));
               defaults && defaults->is_object()) {
      // Without a record only values of a recognisable form are removed; the gateway login and the
      // mode members stay, as nothing tells whose they are.
      if (auto t = defaults->find("timeoutSeconds");
          t != defaults->end() && t->is_number_integer() && t->get<std::int64_t>() == 240)
        defaults->erase(t);
      // erase returns the next element, so the loop advances in exactly one of the two branches. A
      // "quorix/" entry that holds settings is not empty and stays.
      if (auto m = defaults->find("models"); m != defaults->end() && m->is_object())
        for (auto it = m->begin(); it != m->end();)
          it = it.key().starts_with("quorix/") && it->is_object() && it->empty() ? m->erase(it) : std::next(it);
      if (Json* allow = const_cast<Json*>(at(*defaults, {"modelPolicy", "allow"})); allow && allow->is_array())
        allow->erase(std::remove(allow->begin(), allow->end(), Json("quorix/*")), allow->end());
    }
    // Needed after a restore too, since the provider entry is not part of the record. "providers"
    // and "models" go with it if nothing else is left in them.
    if (at(document, {"models", "providers", "quorix"})) remove_pruning(document, {"models", "providers", "quorix"});
    // Looks at the value left after the restore: a primary that still begins with "quorix/" would
    // name the provider just removed.
    if (Json const* primary = at(document, {"agents", "defaults", "model", "primary"});
        primary && primary->is_string() && primary->get_ref<std::string const&>().starts_with("quorix/"))
      remove_pruning(document, {"agents", "defaults", "model", "primary"});
    // The mode the file had before the token comes back once no token is left.
    if (file_mode && at(document, {"gateway", "auth", "token"}) == nullptr) {
      // This branch writes even when the document is unchanged, because the file's mode has to
      // change back. A token that is still present, the user's own for example, skips it and
      // leaves the mode as it is.
      if (is_vacant_document(document)) {
        if (auto r = remove_file_if_exists(path); !r) return r;
      } else if (auto r = write_config_file_with_mode(path, pretty_json(document), static_cast<mode_t>(*file_mode));
                 !r) {
        return r;
      }
    } else if (document != before) {
      // An unchanged document is not written again, so the file keeps the user's layout and any
      // comments in it.
      if (auto r = write_claw_or_delete(path, document); !r) return r;
    }
  }
  // The backup goes last: every failure above returns with it still in place, so the disconnect
  // can be tried again.
  if (auto r = remove_file_if_exists(backup_file_path(path)); !r) return r;
  QC_LOG_INFO(kCommands, "OpenClaw disconnected: {}", path.string());
  return {};
}

bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so that the wait is bounded by poll and not by the system's own connect timeout.
  int const fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr const*>(&addr), sizeof addr) == 0;
  // EINPROGRESS is the one error that leaves the outcome open; a refusal reported at once is
  // final.
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r = 0;
    do {
      // A wait interrupted by a signal starts again with the full timeout.
      r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      // A ready socket only means that the attempt has ended, and a refused one becomes ready too.
      // SO_ERROR holds the actual result, with 0 for connected.
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Starts no process: it collects ports from lock files and tries them. Without a home folder the
// default status is returned.
OpenclawAppStatus launch_openclaw_app(AgentEnvironment const& env, std::chrono::milliseconds timeout) {
  OpenclawAppStatus status;
  auto home = user_home_dir(env);
  if (!home) return status;
  fs::path const state = expand_state_dir(env.process().get("OPENCLAW_STATE_DIR"), *home).value_or(*home / ".openclaw");
  auto tmp = env.process().get("TMPDIR");
  fs::path const temp = tmp && !tmp->empty() ? fs::path(*tmp) : fs::path("/tmp");
  // Locks are looked for below the state folder and below the temporary folder, in that order.
  std::vector<std::uint16_t> ports = gateway_ports(state / "tmp" / "openclaw");
  for (auto p : gateway_ports(temp / "openclaw")) ports.push_back(p);
  // A lock file can outlive its process, so only a port that accepts counts. The first one ends
  // the loop; each port that stays silent can cost a full timeout.
  for (auto port : ports)
    if (loopback_port_accepts(port, timeout)) {
      status.gateway_running = true;
      break;
    }
  return status;
}

// --- the maker's agent ---------------------------------------------------------------------

namespace {

// Has the same three outcomes as read_openclaw_config, but parses with parse_json_text instead of
// the JSON5 parser.
tl::expected<std::optional<Json>, std::string> read_quorix_agent_config(fs::path const& path) {
  auto text = read_config_text(path);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read {}: {}", path.string(), text.error()));
  if (!*text) return std::optional<Json>{};
  std::string_view const body = strip_bom(**text);
  if (utils::trim_whitespace(body).empty()) return std::optional<Json>(Json::object());
  auto parsed = parse_json_text(body);
  if (!parsed)
    return tl::make_unexpected(
        fmt::format("Could not parse {}: {}. Fix or remove the file and try again.", path.string(), parsed.error()));
  return std::optional<Json>(std::move(*parsed));
}

// Anything but an array simply contains no id, and elements that are not objects are passed over,
// so a hand-edited list needs no check beforehand.
bool providers_contain_id(Json const& providers, std::string_view id) {
  if (!providers.is_array()) return false;
  for (auto const& p : providers)
    if (p.is_object())
      if (auto it = p.find("id"); it != p.end() && it->is_string() && it->get_ref<std::string const&>() == id)
        return true;
  return false;
}

bool has_id(Json const& p, std::string_view id) {
  if (!p.is_object()) return false;
  auto it = p.find("id");
  return it != p.end() && it->is_string() && it->get_ref<std::string const&>() == id;
}

Json local_provider(Json const& doc) {
  Json const* lm = at(doc, {"localModels"});
  auto member = [&](Path const& p) -> Json const* { return lm ? at(*lm, p) : nullptr; };
  std::string text_url = "http://127.0.0.1:8080";
  Json const* mode = member({"mode"});
  if (mode && mode->is_string() && mode->get_ref<std::string const&>() == "managed") {
    Json const* port = member({"port"});
    // A negative number or a string is not an unsigned number and falls back to the default port.
    text_url = fmt::format("http://127.0.0.1:{}",
                           port && port->is_number_unsigned() ? port->get<std::uint64_t>() : std::uint64_t{19091});
  } else if (Json const* url = member({"url"});
             url && url->is_string() && !url->get_ref<std::string const&>().empty()) {
    text_url = url->get<std::string>();
  }
  // Embeddings share the text server unless `enabled` is exactly true; then a url string wins over
  // the port.
  std::string embed_url = text_url;
  Json const* enabled = member({"embeddings", "enabled"});
  if (enabled && enabled->is_boolean() && enabled->get<bool>()) {
    if (Json const* url = member({"embeddings", "url"}); url && url->is_string()) {
      embed_url = url->get<std::string>();
    } else {
      Json const* port = member({"embeddings", "port"});
      embed_url = fmt::format("http://127.0.0.1:{}",
                              port && port->is_number_unsigned() ? port->get<std::uint64_t>() : std::uint64_t{19092});
    }
  }
  return Json{{"id", "local-llama"}, {"kind", "llama-server"}, {"baseUrl", embed_url}, {"url", text_url}};
}

}  // namespace

// The stored user variable comes first, then the process environment, then a folder in the home. A
// stored value that is blank after expansion falls through to the next source.
tl::expected<fs::path, std::string> quorix_agent_state_dir(AgentEnvironment const& env) {
  std::optional<std::string> value;
  // The stored text may refer to other variables; the callback resolves them from the process
  // environment.
  if (auto v = env.store().read(platform::EnvScope::User, "QUORIX_AGENT_STATE_DIR"); v && *v)
    value = expand_stored_value(**v, [&](std::string_view n) { return env.process().get(n); });
  if (!value || utils::trim_whitespace(*value).empty()) value = env.process().get("QUORIX_AGENT_STATE_DIR");
  if (value && !utils::trim_whitespace(*value).empty()) return fs::path(std::string(utils::trim_whitespace(*value)));
  auto home = user_home_dir(env);
  if (!home) return tl::make_unexpected(std::move(home).error());
  return *home / ".quorix-agent";
}

// Adds or refreshes the "quorix-chat" provider, makes it the active text provider and keeps a
// usable embedding provider. As everything is edited in memory, an error before the final write
// leaves the file as it was.
tl::expected<void, std::string> configure_quorix_agent(AgentEnvironment& env, ConfigureArgs const& args) {
  auto dir = quorix_agent_state_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  fs::path const path = *dir / "config.json";
  auto read = read_quorix_agent_config(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  // A model of blanks only counts as none and is refused before anything is changed.
  std::string const model(utils::trim_whitespace(args.model.value_or("")));
  if (model.empty()) return tl::make_unexpected(std::string("Quorix Agent needs a model: none is running."));
  Json document = *read ? std::move(**read) : Json::object();
  if (!document.is_object()) return tl::make_unexpected(std::string("config.json is not a JSON object"));
  Json const previous = document;
  Json const local = local_provider(document);

  if (!document["llm"].is_object()) document["llm"] = Json::object();
  Json& llm = document["llm"];
  // Copied by value because the list and its siblings are edited before this is looked at again.
  std::optional<Json> const embedding =
      llm.contains("activeEmbeddingProvider") ? std::optional<Json>(llm["activeEmbeddingProvider"]) : std::nullopt;
  // Has to precede the next line, which creates a missing list: this copy tells later which
  // entries were there before.
  Json const old_providers = llm.contains("providers") ? llm["providers"] : Json::array();
  if (!llm["providers"].is_array()) llm["providers"] = Json::array();
  Json& providers = llm["providers"];
  // An empty list gets the local server first, so it stands ahead of our entry.
  if (providers.empty()) providers.push_back(local);

  std::string const key(utils::trim_whitespace(args.api_key.value_or("")));
  Json ours{{"id", "quorix-chat"},       {"kind", "openai-compatible"},
            {"baseUrl", args.api_url},   {"apiKey", key.empty() ? std::string("quorix") : key},
            {"defaultChatModel", model}, {"supportsTools", true},
            {"requestTimeoutMs", 300000}};
  auto existing =
      std::find_if(providers.begin(), providers.end(), [](Json const& p) { return has_id(p, "quorix-chat"); });
  // A numeric timeout in the existing entry is carried over; the rest of that entry is rebuilt
  // from the arguments.
  if (existing != providers.end())
    if (auto t = existing->find("requestTimeoutMs"); t != existing->end() && t->is_number())
      ours["requestTimeoutMs"] = *t;
  if (auto c = context_of(args))
    ours["userModels"] = Json::array({Json{{"id", model}, {"kind", "chat"}, {"contextWindow", *c}}});
  // Replacing in place keeps the entry's position. The iterator is still good because nothing was
  // added to the list since the search.
  if (existing != providers.end())
    *existing = ours;
  else
    providers.push_back(ours);

  // The choice stays if it names a listed provider; our own entry counts, as it is in the list by
  // now. If it names "x" and no such provider exists, the local server is chosen, and added first
  // if the list lacks it.
  bool const keep_embedding =
      embedding && embedding->is_string() && providers_contain_id(providers, embedding->get_ref<std::string const&>());
  if (!keep_embedding) {
    if (!providers_contain_id(providers, "local-llama")) providers.push_back(local);
    llm["activeEmbeddingProvider"] = "local-llama";
  }
  llm["activeTextProvider"] = "quorix-chat";
  if (!llm.contains("fallback") || llm["fallback"].is_null()) llm["fallback"] = Json{{"appendLocal", true}};

  auto const old = read_json_key_backup(path);
  KeyBackup backup;
  // On a second run the local entry is already in the file and would look like the user's, so
  // earlier seeds are carried forward.
  if (old) backup.seeded = old->seeded;
  for (auto const& p : providers) {
    if (!has_id(p, "local-llama")) continue;
    // Compares whole entries and not ids: a "local-llama" that was in the file before is the
    // user's and is not recorded as seeded.
    bool const was_there =
        old_providers.is_array() && std::find(old_providers.begin(), old_providers.end(), p) != old_providers.end();
    if (!was_there && std::find(backup.seeded.begin(), backup.seeded.end(), p) == backup.seeded.end())
      backup.seeded.push_back(p);
  }
  // The provider list is not recorded here; the disconnect undoes it by our id and by `seeded`.
  std::vector<Path> const managed{
      {"llm", "activeTextProvider"}, {"llm", "activeEmbeddingProvider"}, {"llm", "fallback"}};
  backup.keys = merge_key_backup(previous, document, managed, old ? old->keys : std::vector<KeyBackupEntry>{});
  if (auto r = write_with_key_backup(path, document, backup, false); !r) return r;
  QC_LOG_INFO(kCommands, "Quorix Agent configured: baseUrl={}, model={}", utils::scrub(args.api_url), model);
  return {};
}

// Restores the recorded keys first and then clears whatever still refers to "quorix-chat", since a
// restored document can still contain our provider.
tl::expected<void, std::string> disconnect_quorix_agent(AgentEnvironment& env) {
  auto dir = quorix_agent_state_dir(env);
  if (!dir) return tl::make_unexpected(std::move(dir).error());
  fs::path const path = *dir / "config.json";
  auto read = read_quorix_agent_config(path);
  if (!read) return tl::make_unexpected(std::move(read).error());
  if (*read) {
    Json document = std::move(**read);
    Json const before = document;
    auto const backup = read_json_key_backup(path);
    if (backup) restore_key_backup(document, backup->keys);
    // `contains` is asked first because operator[] would add an "llm" member and make the document
    // look changed.
    if (document.is_object() && document.contains("llm") && document["llm"].is_object()) {
      Json& llm = document["llm"];
      bool have_providers = false;
      bool local_left = false;
      std::optional<std::string> first_id;
      if (auto it = llm.find("providers"); it != llm.end() && it->is_array()) {
        Json& providers = *it;
        providers.erase(
            std::remove_if(providers.begin(), providers.end(), [](Json const& p) { return has_id(p, "quorix-chat"); }),
            providers.end());
        // A seeded local entry goes only if it is the last one left and still equals the record.
        // One that the user has edited, or that stands beside other providers, stays.
        if (providers.size() == 1 && backup &&
            std::find(backup->seeded.begin(), backup->seeded.end(), providers[0]) != backup->seeded.end())
          providers.erase(providers.begin());
        if (providers.empty()) {
          llm.erase("providers");
        } else {
          have_providers = true;
          local_left = providers_contain_id(providers, "local-llama");
          if (auto id = providers[0].find("id");
              providers[0].is_object() && id != providers[0].end() && id->is_string())
            first_id = id->get<std::string>();
        }
      }
      // A reference to the removed provider is dropped if no provider is left or the local one
      // still is. Otherwise it moves to the first provider: with [{"id": "a"}] left it becomes
      // "a", or null if that entry has no string id.
      for (auto const* key : {"activeTextProvider", "activeEmbeddingProvider"}) {
        auto it = llm.find(key);
        if (it == llm.end() || *it != Json("quorix-chat")) continue;
        if (!have_providers || local_left)
          llm.erase(it);
        else
          *it = first_id ? Json(*first_id) : Json(nullptr);
      }
      if (Json* chain = const_cast<Json*>(at(llm, {"fallback", "chain"})); chain && chain->is_array())
        chain->erase(std::remove(chain->begin(), chain->end(), Json("quorix-chat")), chain->end());
      // Removing an empty "llm" can leave a document with nothing of value, and the write below
      // then deletes the file.
      if (llm.empty()) document.erase("llm");
    }
    if (document != before)
      if (auto r = write_claw_or_delete(path, document); !r) return r;
  }
  if (auto r = remove_file_if_exists(backup_file_path(path)); !r) return r;
  QC_LOG_INFO(kCommands, "Quorix Agent disconnected: {}", path.string());
  return {};
}

}  // namespace qc::agents
