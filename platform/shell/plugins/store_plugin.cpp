// The `store` plugin: key-value store files in the data folder, opened by name and then reached
// by resource id. "store.json" is the store the setup step opened, shared with it.

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "platform/shell/store.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>

namespace qc::shell::plugins {

namespace fs = std::filesystem;

// Turns store commands from pages into reads and writes on key-value files below the data folder.
// `load` checks the name, opens the file or picks up an object that already holds it, and answers
// a resource id; the commands that take a `rid` go through a lookup that hands their handler the
// open store. A mutex guards the table of open stores, which all handlers share. Changes go to
// memory first, are then announced as events, and are written to disk at once only for stores
// loaded with `autoSave`.
tl::expected<fs::path, std::string> store_path_in(fs::path const& folder, std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return tl::make_unexpected(fmt::format("invalid store path `{}`: {}", name, why));
  };
  if (name.empty()) return refuse("it is empty");
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return refuse("it holds a NUL or a backslash");
  // `front()` needs the empty check above. A doubled slash is refused wherever it stands, as in
  // "a//b".
  if (name.front() == '/' || name.find("//") != std::string_view::npos) return refuse("it must be a relative path");
  fs::path const relative{std::string(name)};
  // On Windows "C:x" has a root name without being absolute, so both tests are needed; joining
  // such a path to the folder could replace the folder.
  if (relative.is_absolute() || relative.has_root_name()) return refuse("it must be a relative path");
  // Parts are compared whole and nothing is normalised: "a/../b" is refused although it would
  // resolve inside the folder, while "..b" passes as an ordinary name.
  for (auto const& part : relative) {
    std::string const p = part.string();
    if (p.empty() || p == "." || p == "..") return refuse("it must stay inside the data folder");
  }
  if (name.back() == '/') return refuse("it names a folder");
  return folder / relative;
}

namespace {

constexpr std::string_view kChangeEvent = "store://change";

struct OpenStore {
  std::shared_ptr<Store> store;
  std::string path;  // as the page named it
  // Kept for `reset`, even when `load` did not write them into the store.
  Json defaults = Json::object();
  bool auto_save = false;
};

// The stores the pages opened, by resource id.
class StoreFiles {
 public:
  explicit StoreFiles(DataFolder data_folder) : m_data_folder(std::move(data_folder)) {}

  tl::expected<std::uint64_t, std::string> load(App& app, std::string const& name, Json const& options) {
    // An empty function object would throw when called, so it is turned into an ordinary error
    // here.
    if (!m_data_folder) return tl::make_unexpected(std::string("the data folder is unknown"));
    auto folder = m_data_folder();
    if (!folder) return tl::make_unexpected(folder.error());
    auto file = store_path_in(*folder, name);
    if (!file) return tl::make_unexpected(file.error());
    Json defaults = Json::object();
    bool auto_save = false;
    // Options that are absent or null leave empty defaults and no automatic saving; the same goes
    // for a single option given as null.
    if (options.is_object()) {
      if (auto d = options.find("defaults"); d != options.end() && !d->is_null()) {
        if (!d->is_object())
          return tl::make_unexpected(std::string("invalid store options: `defaults` must be an object"));
        defaults = *d;
      }
      if (auto a = options.find("autoSave"); a != options.end() && !a->is_null()) {
        if (!a->is_boolean() && !a->is_number_unsigned())
          return tl::make_unexpected(std::string("invalid store options: `autoSave` must be a boolean or a number"));
        // A number only switches saving on: 250 gives true, and the figure itself is not kept.
        // Negative numbers and fractions were refused above.
        auto_save = a->is_boolean() ? a->get<bool>() : true;
      }
    }
    // Held until the new entry is in the map, file access included, so two loads of one file at
    // the same time cannot end up with two Store objects.
    std::lock_guard const lock(m_mutex);
    // Loading a file twice answers the first id, here before the new options are used: the
    // defaults and the save setting of the first load stay in force.
    for (auto const& [rid, open] : m_open)
      if (open.store->path() == *file) return rid;
    std::shared_ptr<Store> store;
    // The setup step's store.json is the same file: one object for both.
    if (auto shared = app.state().try_get<Store>(); shared && shared->path() == *file) store = shared;
    if (!store) {
      std::error_code ec;
      // Asked before the open, so that the answer describes the disk as `load` found it.
      bool const existed = fs::exists(*file, ec);
      auto opened = Store::open(*file, *folder);
      if (!opened) return tl::make_unexpected(fmt::format("failed to load store `{}`: {}", name, opened.error()));
      store = std::move(*opened);
      // Defaults fill only a store whose file was not there; an existing file does not gain
      // missing keys from them. They are set in memory, and `load` does not call `save` for them.
      if (!existed)
        for (auto const& [k, v] : defaults.items()) store->set(k, v);
    }
    // Ids start at 1 and count up. Entries are not removed from the map, so an id stays valid as
    // long as this object lives.
    std::uint64_t const rid = m_next++;
    m_open.emplace(rid, OpenStore{std::move(store), name, std::move(defaults), auto_save});
    return rid;
  }

  // Looks up only what `load` has opened and opens nothing itself. The name must match the text
  // given to `load` exactly.
  [[nodiscard]] std::optional<std::uint64_t> find(std::string_view name) const {
    std::lock_guard const lock(m_mutex);
    for (auto const& [rid, open] : m_open)
      if (open.path == name) return rid;
    return std::nullopt;
  }

  // Returns a copy, so the caller works without the lock. The copy points to the same Store, so
  // changes made through it reach everyone who holds that store.
  [[nodiscard]] tl::expected<OpenStore, std::string> get(std::uint64_t rid) const {
    std::lock_guard const lock(m_mutex);
    auto const it = m_open.find(rid);
    if (it == m_open.end()) return tl::make_unexpected(fmt::format("no store with the resource id {}", rid));
    return it->second;
  }

 private:
  DataFolder m_data_folder;
  mutable std::mutex m_mutex;  // guards m_open and m_next
  std::map<std::uint64_t, OpenStore> m_open;
  std::uint64_t m_next = 1;
};

// The names here must match those bound in `install_store_plugin`. The Async commands are the ones
// that open or write files as their main job, and they are bound as blocking; the Sync ones are
// bound as sync.
constexpr std::array<CommandSpec, 14> kStoreCommands{{
    CommandSpec{
        "load", RunMode::Async, {{"path", ArgKind::Text}, {"options", ArgKind::OptObject}}, "number: resource id"},
    CommandSpec{"get_store", RunMode::Sync, {{"path", ArgKind::Text}}, "number or null"},
    CommandSpec{
        "set", RunMode::Sync, {{"rid", ArgKind::U64}, {"key", ArgKind::Text}, {"value", ArgKind::Json}}, "null"},
    CommandSpec{"get", RunMode::Sync, {{"rid", ArgKind::U64}, {"key", ArgKind::Text}}, "[value, exists]"},
    CommandSpec{"has", RunMode::Sync, {{"rid", ArgKind::U64}, {"key", ArgKind::Text}}, "boolean"},
    CommandSpec{"delete", RunMode::Sync, {{"rid", ArgKind::U64}, {"key", ArgKind::Text}}, "boolean: it existed"},
    CommandSpec{"clear", RunMode::Sync, {{"rid", ArgKind::U64}}, "null"},
    CommandSpec{"reset", RunMode::Sync, {{"rid", ArgKind::U64}}, "null"},
    CommandSpec{"keys", RunMode::Sync, {{"rid", ArgKind::U64}}, "list of texts"},
    CommandSpec{"values", RunMode::Sync, {{"rid", ArgKind::U64}}, "list of values"},
    CommandSpec{"entries", RunMode::Sync, {{"rid", ArgKind::U64}}, "list of [key, value]"},
    CommandSpec{"length", RunMode::Sync, {{"rid", ArgKind::U64}}, "number"},
    CommandSpec{"reload", RunMode::Async, {{"rid", ArgKind::U64}}, "null"},
    CommandSpec{"save", RunMode::Async, {{"rid", ArgKind::U64}}, "null"},
}};

void announce(App& app, OpenStore const& open, std::uint64_t rid, std::string const& key, std::optional<Json> value) {
  // `exists` tells a removed key from one that holds null, since `value` is null in both cases.
  Json payload = {{"path", open.path},
                  {"resourceId", rid},
                  {"key", key},
                  {"value", value ? *value : Json(nullptr)},
                  {"exists", value.has_value()}};
  app.events().emit(kChangeEvent, std::move(payload));
}

// After a change: written at once when the store saves itself.
Answer changed(OpenStore const& open) {
  // Called last, after the change is made and announced. An error from here therefore means the
  // new value is in memory and known to listeners, but was not saved.
  if (!open.auto_save) return Answer::value();
  if (auto saved = open.store->save(); !saved) return Answer::error_text("failed to save the store: " + saved.error());
  return Answer::value();
}

using StoreHandler = std::function<Answer(Invocation&, OpenStore const&, std::uint64_t rid)>;

// Wraps a handler so that an unknown id is answered with an error before the handler runs. The
// returned function shares ownership of the table, which keeps it alive after the install function
// returns.
SyncHandler with_store(std::shared_ptr<StoreFiles> files, StoreHandler handler) {
  return [files = std::move(files), handler = std::move(handler)](Invocation& inv) {
    std::uint64_t const rid = inv.integer("rid");
    auto open = files->get(rid);
    if (!open) return Answer::error_text(open.error());
    return handler(inv, *open, rid);
  };
}

}  // namespace

void install_store_plugin(App& app, DataFolder data_folder) {
  auto files = std::make_shared<StoreFiles>(std::move(data_folder));
  auto router = make_router(app, kStoreCommands);
  bind_or_throw(*router, "load", Binding::blocking([files](Invocation& inv) {
    auto rid = files->load(inv.app(), inv.text("path"), inv.json("options"));
    if (!rid) return Answer::error_text(rid.error());
    return Answer::value(*rid);
  }));
  bind_or_throw(*router, "get_store", Binding::sync([files](Invocation& inv) {
    auto rid = files->find(inv.text("path"));
    // A store that is not loaded answers null, not an error.
    return rid ? Answer::value(*rid) : Answer::value();
  }));
  bind_or_throw(*router, "set",
                Binding::sync(with_store(files, [](Invocation& inv, OpenStore const& s, std::uint64_t rid) {
                  s.store->set(inv.text("key"), inv.json("value"));
                  // Sent on each `set`, even if the key already held the same value.
                  announce(inv.app(), s, rid, inv.text("key"), inv.json("value"));
                  return changed(s);
                })));
  bind_or_throw(*router, "get", Binding::sync(with_store(files, [](Invocation& inv, OpenStore const& s, std::uint64_t) {
    auto v = s.store->get(inv.text("key"));
    // A missing key gives [null, false], a stored null gives [null, true].
    return Answer::value(Json::array({v ? *v : Json(nullptr), v.has_value()}));
  })));
  bind_or_throw(*router, "has", Binding::sync(with_store(files, [](Invocation& inv, OpenStore const& s, std::uint64_t) {
    return Answer::value(s.store->get(inv.text("key")).has_value());
  })));
  bind_or_throw(*router, "delete",
                Binding::sync(with_store(files, [](Invocation& inv, OpenStore const& s, std::uint64_t rid) {
                  bool const existed = s.store->remove(inv.text("key"));
                  // Removing a missing key changes nothing, so there is no event and no save.
                  if (!existed) return Answer::value(false);
                  announce(inv.app(), s, rid, inv.text("key"), std::nullopt);
                  auto saved = changed(s);
                  // A failed save takes the place of the `true` answer, although the key is
                  // already gone from memory.
                  return saved.is_error() ? saved : Answer::value(true);
                })));
  // Swaps the whole content and announces only the differences. From {a:1, b:2} to {a:1, c:3} it
  // reports b as removed and c as 3, and says nothing about a.
  auto replace_all = [](Invocation& inv, OpenStore const& s, std::uint64_t rid, Json values) {
    // Must be taken before `assign`, or there would be no old values to compare with.
    Json const before = s.store->snapshot();
    s.store->assign(values);
    for (auto const& [k, v] : before.items())
      if (!values.contains(k)) announce(inv.app(), s, rid, k, std::nullopt);
    for (auto const& [k, v] : values.items())
      if (!before.contains(k) || before[k] != v) announce(inv.app(), s, rid, k, v);
    return changed(s);
  };
  bind_or_throw(*router, "clear",
                Binding::sync(with_store(files, [replace_all](Invocation& inv, OpenStore const& s, std::uint64_t rid) {
                  // With an empty object as the new content, each key the store held is announced
                  // as removed.
                  return replace_all(inv, s, rid, Json::object());
                })));
  bind_or_throw(*router, "reset",
                Binding::sync(with_store(files, [replace_all](Invocation& inv, OpenStore const& s, std::uint64_t rid) {
                  // Without defaults from `load`, this does the same as `clear`.
                  return replace_all(inv, s, rid, s.defaults);
                })));
  bind_or_throw(*router, "keys", Binding::sync(with_store(files, [](Invocation&, OpenStore const& s, std::uint64_t) {
    Json keys = Json::array();
    // The snapshot needs a name: `items()` only refers to the object, and a temporary could be
    // gone before the loop runs. The same holds for `values` and `entries`.
    Json const all = s.store->snapshot();
    for (auto const& [k, v] : all.items()) keys.push_back(k);
    return Answer::value(std::move(keys));
  })));
  bind_or_throw(*router, "values", Binding::sync(with_store(files, [](Invocation&, OpenStore const& s, std::uint64_t) {
    Json values = Json::array();
    Json const all = s.store->snapshot();
    for (auto const& [k, v] : all.items()) values.push_back(v);
    return Answer::value(std::move(values));
  })));
  bind_or_throw(*router, "entries", Binding::sync(with_store(files, [](Invocation&, OpenStore const& s, std::uint64_t) {
    Json entries = Json::array();
    Json const all = s.store->snapshot();
    for (auto const& [k, v] : all.items()) entries.push_back(Json::array({k, v}));
    return Answer::value(std::move(entries));
  })));
  bind_or_throw(*router, "length", Binding::sync(with_store(files, [](Invocation&, OpenStore const& s, std::uint64_t) {
    return Answer::value(s.store->snapshot().size());
  })));
  bind_or_throw(*router, "reload",
                Binding::blocking(with_store(files, [](Invocation&, OpenStore const& s, std::uint64_t) {
                  // A missing file reloads as an empty store; an unreadable one leaves the values as they are.
                  auto fresh = Store::open(s.store->path());
                  if (!fresh)
                    return Answer::error_text(fmt::format("failed to reload store `{}`: {}", s.path, fresh.error()));
                  // Values are copied into the existing object instead of replacing it, so the
                  // setup step and other holders see them too. No change events are sent.
                  s.store->assign((*fresh)->snapshot());
                  return Answer::value();
                })));
  bind_or_throw(*router, "save",
                Binding::blocking(with_store(files, [](Invocation&, OpenStore const& s, std::uint64_t) {
                  // Writes whether or not the store saves itself; without `autoSave`, this command
                  // is how a page gets its changes to disk.
                  if (auto saved = s.store->save(); !saved)
                    return Answer::error_text(fmt::format("failed to save store `{}`: {}", s.path, saved.error()));
                  return Answer::value();
                })));
  add_plugin(app, "store", std::move(router));
}

}  // namespace qc::shell::plugins
