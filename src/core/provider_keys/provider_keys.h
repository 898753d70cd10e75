#pragma once

// The API keys of remote model providers, kept for the page across restarts. The Secret Service
// of the session bus is used where it answers (an item per provider and data folder, labelled
// "Quorix Chat API key for <provider>"); where no Secret Service answers, the keys go to
// provider-keys.json in the data folder, mode 0600 (the folder is made 0700). A store is shared
// by the commands of one run; it remembers for the run that no Secret Service answered, so that
// only the first call waits for it. Log target app_lib::core::provider_keys; no key is logged.

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::provider_keys {

inline constexpr std::string_view kTarget = "app_lib::core::provider_keys";
inline constexpr std::string_view kKeysFileName = "provider-keys.json";
// The Secret Service schema of the items (attributes "data_folder" and "provider").
inline constexpr char const* kSchemaName = "app.quorix.chat.ProviderApiKey";
inline constexpr std::chrono::seconds kSecretServiceWait{5};

using KeyMap = std::map<std::string, std::string, std::less<>>;

enum class Keeper { SecretService, File };

class ProviderKeyStore {
 public:
  // Use::FileOnly never asks the Secret Service (a build or test without one).
  enum class Use { SecretServiceFirst, FileOnly };
  explicit ProviderKeyStore(Use use = Use::SecretServiceFirst, std::chrono::milliseconds wait = kSecretServiceWait);

  // Keeps `key` for `provider` of the data folder, replacing an earlier one; answers where.
  [[nodiscard]] tl::expected<Keeper, std::string> set(std::filesystem::path const& data_folder,
                                                      std::string const& provider, std::string const& key);
  // Forgets the provider's key wherever it is kept; a provider without one is no error.
  [[nodiscard]] tl::expected<void, std::string> remove(std::filesystem::path const& data_folder,
                                                       std::string const& provider);
  // Every kept key of the data folder, by provider (the Secret Service's win over the file's).
  [[nodiscard]] tl::expected<KeyMap, std::string> all(std::filesystem::path const& data_folder);

 private:
  // Whether to ask the Secret Service now: not after it failed to answer once in this run.
  bool secret_service_usable();
  void secret_service_failed(std::string const& why);

  Use m_use;
  std::chrono::milliseconds m_wait;
  std::mutex m_lock;
  bool m_secret_service_down = false;  // guarded by m_lock
  std::mutex m_file_lock;              // serialises rewrites of the keys file
};

// The keys file of a data folder and its reading (a missing file is an empty map).
[[nodiscard]] std::filesystem::path keys_file_path(std::filesystem::path const& data_folder);
[[nodiscard]] tl::expected<KeyMap, std::string> read_keys_file(std::filesystem::path const& data_folder);

}  // namespace qc::provider_keys
