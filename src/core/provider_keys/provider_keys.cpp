/*
 * Keeps one API key per provider and data folder, in the Secret Service when it answers and
 * otherwise in a JSON file inside the data folder. Setting a key tries the service first and falls
 * back to the file, removing works on both, and reading merges the two with the service's value
 * winning. The first failure marks the service as down in the store, and later calls then go
 * straight to the file. Service calls block, so each operation runs under a timer that cancels it.
 * One lock covers the file's read-change-write in set and remove, another only the down flag.
 */
#include "core/provider_keys/provider_keys.h"

#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <thread>

namespace qc::provider_keys {

namespace fs = std::filesystem;

namespace {

// Entries are told apart by folder and provider, so several data folders can share one keyring.
// The static object outlives each call that receives its address, and the null name ends the
// attribute list.
SecretSchema const* schema() {
  static SecretSchema const s = {kSchemaName,
                                 SECRET_SCHEMA_NONE,
                                 {
                                     {"data_folder", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"provider", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// A GCancellable that is cancelled when the wait is over: the Secret Service may hang on an
// unlock prompt that no one can answer (no prompter on a headless session).
class CancelAfter {
 public:
  explicit CancelAfter(std::chrono::milliseconds wait) : m_cancellable(g_cancellable_new()) {
    // Started in the constructor's body, when the mutex, the condition and the flag already exist
    // for the thread to use.
    m_thread = std::thread([this, wait] {
      std::unique_lock lock(m_mutex);
      // The predicate covers a destructor that ran before this wait began, as well as spurious
      // wake-ups. Only a wait that times out with the flag still unset cancels the call.
      if (!m_cv.wait_for(lock, wait, [this] { return m_done; })) g_cancellable_cancel(m_cancellable);
    });
  }
  // The order matters: set the flag under the mutex, wake the thread, join it, and only then
  // release the cancellable, which the thread may use until it ends. A quick call therefore does
  // not sit out the full wait.
  ~CancelAfter() {
    {
      std::lock_guard const lock(m_mutex);
      m_done = true;
    }
    m_cv.notify_all();
    m_thread.join();
    g_object_unref(m_cancellable);
  }
  CancelAfter(CancelAfter const&) = delete;
  CancelAfter& operator=(CancelAfter const&) = delete;
  [[nodiscard]] GCancellable* get() const { return m_cancellable; }

 private:
  GCancellable* m_cancellable;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  bool m_done = false;  // guarded by m_mutex
  std::thread m_thread;
};

// Takes ownership of the error and copies its message before freeing it. Null is accepted, which
// suits calls that fail without setting an error.
std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// Without a session bus there is no Secret Service to ask; GDBus would otherwise try to start a
// bus of its own through X11.
bool session_bus_present() {
  // A non-empty address is enough; whether the bus answers shows only in the first real call.
  if (char const* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
    return true;
  char const* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  struct stat st {};
  // The usual place of a user's bus when the variable is unset, such as /run/user/1000/bus. It has
  // to be a socket; an ordinary file of that name does not count.
  return ::stat((fs::path(runtime) / "bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Secret Service attributes are text, hence the conversion. The path is not normalised here, so a
// key is found again only under the same spelling of the folder.
std::string folder_attribute(fs::path const& data_folder) { return utils::to_utf8_lossy(data_folder.native()); }

tl::expected<void, std::string> secret_store(fs::path const& data_folder, std::string const& provider,
                                             std::string const& key, std::chrono::milliseconds wait) {
  CancelAfter cancel(wait);
  GError* error = nullptr;
  std::string const folder = folder_attribute(data_folder);
  std::string const label = fmt::format("Quorix Chat API key for {}", provider);
  // An entry with the same attributes is updated rather than doubled, so setting a provider's key
  // twice leaves one item. The final null ends the attribute pairs.
  gboolean const ok =
      secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), key.c_str(), cancel.get(), &error,
                                 "data_folder", folder.c_str(), "provider", provider.c_str(), nullptr);
  if (!ok) return tl::make_unexpected(take_error(error));
  return {};
}

tl::expected<void, std::string> secret_clear(fs::path const& data_folder, std::string const& provider,
                                             std::chrono::milliseconds wait) {
  CancelAfter cancel(wait);
  GError* error = nullptr;
  std::string const folder = folder_attribute(data_folder);
  (void)secret_password_clear_sync(schema(), cancel.get(), &error, "data_folder", folder.c_str(), "provider",
                                   provider.c_str(), nullptr);
  // The call also returns false when nothing matched, so its result is ignored and only an error
  // counts. Clearing a key that was not there succeeds.
  if (error != nullptr) return tl::make_unexpected(take_error(error));
  return {};
}

// Searches by folder alone, which brings back the items of all its providers at once. One timer
// covers the search and the reading of each item, so the wait is not multiplied by the number of
// keys.
tl::expected<KeyMap, std::string> secret_all(fs::path const& data_folder, std::chrono::milliseconds wait) {
  CancelAfter cancel(wait);
  GError* error = nullptr;
  std::string const folder = folder_attribute(data_folder);
  GList* items = secret_password_search_sync(
      schema(), static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      cancel.get(), &error, "data_folder", folder.c_str(), nullptr);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return tl::make_unexpected(take_error(error));
  }
  KeyMap keys;
  for (GList* it = items; it != nullptr; it = it->next) {
    auto* item = static_cast<SecretRetrievable*>(it->data);
    GHashTable* attributes = secret_retrievable_get_attributes(item);
    auto const* provider =
        attributes != nullptr ? static_cast<char const*>(g_hash_table_lookup(attributes, "provider")) : nullptr;
    // Copied before the table is released, because the looked-up text belongs to the table.
    std::string const name = provider != nullptr ? provider : "";
    if (attributes != nullptr) g_hash_table_unref(attributes);
    if (name.empty()) continue;
    GError* read_error = nullptr;
    SecretValue* value = secret_retrievable_retrieve_secret_sync(item, cancel.get(), &read_error);
    // One unreadable item is logged and skipped, so the other providers' keys are still returned.
    if (value == nullptr) {
      QC_LOG_WARN(kTarget, "the Secret Service kept no readable key for {}: {}", name, take_error(read_error));
      continue;
    }
    // The text is null when the secret is not stored as plain text; such a value and an empty one
    // are left out. The copy is made before the value that owns the text is released.
    if (char const* text = secret_value_get_text(value); text != nullptr && *text != '\0') keys[name] = text;
    secret_value_unref(value);
  }
  g_list_free_full(items, g_object_unref);
  return keys;
}

// Replaces the whole file with `keys`, so callers must pass the full map they read and not just
// the changed entry.
tl::expected<void, std::string> write_keys_file(fs::path const& data_folder, KeyMap const& keys) {
  std::error_code ec;
  fs::create_directories(data_folder, ec);
  if (ec) return tl::make_unexpected(fmt::format("cannot create the data folder: {}", ec.message()));
  // The folder that holds the keys is the user's alone, as the data folder is meant to be.
  if (::chmod(data_folder.c_str(), 0700) != 0)
    return tl::make_unexpected(fmt::format("cannot protect the data folder that holds {}", kKeysFileName));
  fs::path const path = keys_file_path(data_folder);
  // With no keys left, the file is removed instead of being written with an empty object;
  // read_keys_file takes a missing file as an empty map.
  if (keys.empty()) {
    fs::remove(path, ec);
    return {};
  }
  nlohmann::ordered_json doc;
  doc["version"] = 1;
  doc["providers"] = nlohmann::ordered_json::object();
  for (auto const& [name, key] : keys) doc["providers"][name] = key;
  if (auto w = utils::replace_file(path, doc.dump(2) + "\n", utils::kSecretFileMode); !w)
    return tl::make_unexpected(fmt::format("cannot write {}: {}", kKeysFileName, w.error().message));
  // replace_file keeps the mode of a file that was there; this one is never readable by others.
  if (::chmod(path.c_str(), utils::kSecretFileMode) != 0)
    return tl::make_unexpected(fmt::format("cannot protect {}", kKeysFileName));
  return {};
}

}  // namespace

fs::path keys_file_path(fs::path const& data_folder) { return data_folder / std::string(kKeysFileName); }

// Separates nothing kept from cannot tell: a missing file or one without a providers object gives
// an empty map, while unreadable text or a non-object gives an error. Entries that are not
// non-empty strings are dropped, so {"a":"k","b":"","c":5} yields only a.
tl::expected<KeyMap, std::string> read_keys_file(fs::path const& data_folder) {
  fs::path const path = keys_file_path(data_folder);
  std::error_code ec;
  if (!fs::exists(path, ec)) return KeyMap{};
  auto text = utils::read_file(path);
  if (!text) return tl::make_unexpected(fmt::format("cannot read {}: {}", kKeysFileName, text.error().message));
  auto doc = utils::parse_json_sorted(*text);
  if (!doc || !doc->is_object())
    return tl::make_unexpected(fmt::format("{} is not a JSON object of keys", kKeysFileName));
  KeyMap keys;
  auto providers = doc->find("providers");
  if (providers == doc->end() || !providers->is_object()) return keys;
  for (auto const& [name, key] : providers->items())
    if (key.is_string() && !key.get<std::string>().empty()) keys[name] = key.get<std::string>();
  return keys;
}

ProviderKeyStore::ProviderKeyStore(Use use, std::chrono::milliseconds wait) : m_use(use), m_wait(wait) {}

// The lock is released before secret_service_failed is called, because that method takes m_lock
// itself.
bool ProviderKeyStore::secret_service_usable() {
  if (m_use == Use::FileOnly) return false;
  {
    std::lock_guard const lock(m_lock);
    if (m_secret_service_down) return false;
  }
  if (session_bus_present()) return true;
  secret_service_failed("no session bus");
  return false;
}

void ProviderKeyStore::secret_service_failed(std::string const& why) {
  bool first = false;
  {
    std::lock_guard const lock(m_lock);
    // Read and set under one lock, so of several threads failing together just one logs the
    // message.
    first = !m_secret_service_down;
    m_secret_service_down = true;
  }
  if (first)
    QC_LOG_INFO(kTarget, "no Secret Service answers ({}); provider keys are kept in the data folder's {}", why,
                kKeysFileName);
}

tl::expected<Keeper, std::string> ProviderKeyStore::set(fs::path const& data_folder, std::string const& provider,
                                                        std::string const& key) {
  if (provider.empty()) return tl::make_unexpected(std::string("A provider name is needed to keep its key."));
  if (key.empty()) return tl::make_unexpected(std::string("An empty key cannot be kept; remove it instead."));
  // Held from the read to the write, so that two callers changing different providers cannot
  // overwrite each other's entry.
  std::lock_guard const file_lock(m_file_lock);
  // A read error is held back here, as it matters only if the key has to go into the file.
  auto file = read_keys_file(data_folder);
  if (secret_service_usable()) {
    if (auto stored = secret_store(data_folder, provider, key, m_wait); stored) {
      // The Secret Service holds it now: a copy in the file would outlive a later removal there.
      if (file && file->erase(provider) > 0) {
        if (auto w = write_keys_file(data_folder, *file); !w) return tl::make_unexpected(w.error());
      }
      QC_LOG_INFO(kTarget, "kept the API key of {} in the Secret Service", provider);
      return Keeper::SecretService;
    } else {
      // The failure is not returned: control goes on to the file, and later calls skip the
      // service.
      secret_service_failed(stored.error());
    }
  }
  // An unreadable file is reported and not replaced, since writing a new one would discard the
  // other providers' keys in it.
  if (!file) return tl::make_unexpected(file.error());
  (*file)[provider] = key;
  if (auto w = write_keys_file(data_folder, *file); !w) return tl::make_unexpected(w.error());
  QC_LOG_INFO(kTarget, "kept the API key of {} in {}", provider, kKeysFileName);
  return Keeper::File;
}

// Works on both places because all() merges them, and a copy left in either would show up again. A
// provider unknown to both is a success.
tl::expected<void, std::string> ProviderKeyStore::remove(fs::path const& data_folder, std::string const& provider) {
  std::lock_guard const file_lock(m_file_lock);
  if (secret_service_usable()) {
    if (auto cleared = secret_clear(data_folder, provider, m_wait); !cleared) secret_service_failed(cleared.error());
  }
  auto file = read_keys_file(data_folder);
  if (!file) return tl::make_unexpected(file.error());
  // The file is rewritten only if it held the provider; when that was the last key,
  // write_keys_file deletes it.
  if (file->erase(provider) > 0) return write_keys_file(data_folder, *file);
  return {};
}

tl::expected<KeyMap, std::string> ProviderKeyStore::all(fs::path const& data_folder) {
  auto keys = read_keys_file(data_folder);
  if (!keys) {
    QC_LOG_WARN(kTarget, "{}", keys.error());
    // Going on with an empty map lets the Secret Service's keys be returned even when the file
    // cannot be read.
    keys = KeyMap{};
  }
  if (secret_service_usable()) {
    if (auto kept = secret_all(data_folder, m_wait); kept) {
      // The service's value replaces the file's for the same name: a=1, b=2 in the file and b=3 in
      // the service give a=1, b=3.
      for (auto& [name, key] : *kept) (*keys)[name] = std::move(key);
    } else {
      secret_service_failed(kept.error());
    }
  }
  return keys;
}

}  // namespace qc::provider_keys
