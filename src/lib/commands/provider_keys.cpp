#include "lib/commands/provider_keys.h"

#include "core/app/commands.h"
#include "core/provider_keys/provider_keys.h"
#include "lib/commands/commands_internal.h"

#include <memory>

namespace qc::lib {

void register_provider_key_commands(Dispatcher& d, CommandServices const& services) {
  // One store for the run: it remembers that no Secret Service answered, so that only the first
  // call waits for one. The calls may wait on the session bus, so they run on the blocking pool.
  auto store = std::make_shared<provider_keys::ProviderKeyStore>();
  auto settings = std::make_shared<app::SettingsContext>(services.settings);
  // Keeps the key the user saved for a remote provider. Caller: the cloud and endpoints pages.
  d.bind("set_provider_api_key", Binding::blocking([store, settings](Invocation& inv) {
           auto folder = app::get_velmo_data_folder_path(*settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           auto kept = store->set(*folder, inv.text("provider"), inv.text("apiKey"));
           if (!kept) return Answer::error_text(std::move(kept).error());
           return Answer::value();
         }));
  // Every kept key, by provider. Caller: the page's start, which registers those providers.
  d.bind("get_provider_api_keys", Binding::blocking([store, settings](Invocation&) {
           auto folder = app::get_velmo_data_folder_path(*settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           auto keys = store->all(*folder);
           if (!keys) return Answer::error_text(std::move(keys).error());
           shell::Json out = shell::Json::object();
           for (auto const& [name, key] : *keys) out[name] = key;
           return Answer::value(std::move(out));
         }));
  // Forgets a provider's key. Caller: the provider form's Delete, and a key emptied on save.
  d.bind("delete_provider_api_key", Binding::blocking([store, settings](Invocation& inv) {
           auto folder = app::get_velmo_data_folder_path(*settings);
           if (!folder) return Answer::error_text(std::move(folder).error());
           return null_or_error(store->remove(*folder, inv.text("provider")));
         }));
}

}  // namespace qc::lib
