/*
 * Serves the updater commands, carrying an update from its announcement to the replaced program
 * file. A check that finds a newer version stores its manifest in Updates and hands out a resource
 * id; download looks the manifest up by that id and stores the package beside it; install writes
 * the stored package to disk. The handlers share one Updates object and one set of options through
 * shared pointers, so the state lasts as long as the handlers do. An id must come from check, and
 * install needs an earlier successful download of the same id.
 */
#include "core/updater/installer_plugin.h"

#include "core/updater/custom_updater.h"
#include "platform/shell/command.h"
#include "utils/digest.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/random.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace qc::updater {

namespace {

using shell::Answer;
using shell::ArgKind;
using shell::Binding;
using shell::CommandSpec;
using shell::Invocation;
using shell::RunMode;

// These bare names are what the bind calls and the plugin's router go by, so a command added here
// also needs a handler bound below.
constexpr std::array<CommandSpec, 4> kInstallerCommands{{
    CommandSpec{"check", RunMode::Async, {{"nonceSeed", ArgKind::OptText}}, "an update record or null"},
    CommandSpec{"download", RunMode::Async, {{"rid", ArgKind::U64}}, "null"},
    CommandSpec{"install", RunMode::Async, {{"rid", ArgKind::U64}}, "null"},
    CommandSpec{"download_and_install", RunMode::Async, {{"rid", ArgKind::U64}}, "null"},
}};

// The updates that `check` announced, by their resource id, with the package once downloaded.
class Updates {
 public:
  // Each call makes a new entry, even for a version announced before: two checks give the ids 1
  // and 2, and a package downloaded under 1 is not found under 2. Entries stay until the Updates
  // object goes.
  std::uint64_t add(UpdateInfo info) {
    std::lock_guard const g(m_lock);
    std::uint64_t const rid = m_next++;
    m_updates.emplace(rid, Entry{std::move(info), std::nullopt});
    return rid;
  }
  // Returns a copy, so the lock is not held while a caller downloads or writes files.
  std::optional<UpdateInfo> info(std::uint64_t rid) const {
    std::lock_guard const g(m_lock);
    auto it = m_updates.find(rid);
    if (it == m_updates.end()) return std::nullopt;
    return it->second.info;
  }
  // An unknown id is ignored, and a second download of the same id replaces the first package.
  void keep_package(std::uint64_t rid, std::string bytes) {
    std::lock_guard const g(m_lock);
    if (auto it = m_updates.find(rid); it != m_updates.end()) it->second.package = std::move(bytes);
  }
  // Empty both for an unknown id and for an update not yet downloaded; install asks info first to
  // tell the two apart.
  std::optional<std::string> package(std::uint64_t rid) const {
    std::lock_guard const g(m_lock);
    auto it = m_updates.find(rid);
    if (it == m_updates.end()) return std::nullopt;
    return it->second.package;
  }

 private:
  struct Entry {
    UpdateInfo info;
    std::optional<std::string> package;
  };
  mutable std::mutex m_lock;
  std::uint64_t m_next = 1;                  // guarded by m_lock
  std::map<std::uint64_t, Entry> m_updates;  // guarded by m_lock
};

std::string unknown_update(std::uint64_t rid) { return fmt::format("no update with the resource id {}", rid); }

// The clock is left at its default, the real clock.
HmacClient::Options client_options(UpdaterSettings const& settings) {
  HmacClient::Options options;
  options.signing_key = settings.signing_key;
  options.timeout = settings.timeout;
  return options;
}

tl::expected<void, std::string> download(UpdaterSettings const& settings, Updates& updates, std::uint64_t rid,
                                         std::string_view current_version) {
  // The id is looked up before a client is built, so an unknown one fails without touching the
  // network.
  auto info = updates.info(rid);
  if (!info) return tl::make_unexpected(unknown_update(rid));
  auto client = HmacClient::create(client_options(settings));
  if (!client) return tl::make_unexpected(std::move(client).error().text);
  QC_LOG_INFO(kInstallerTarget, "Downloading the update {}", info->version);
  auto bytes = download_verified_package(**client, *info, settings.public_key, current_version);
  if (!bytes) return tl::make_unexpected(std::move(bytes).error());
  QC_LOG_INFO(kInstallerTarget, "Update {} downloaded and verified ({} bytes)", info->version, bytes->size());
  // Reached only after download_verified_package succeeded, so a failed download leaves an earlier
  // package of this id in place.
  updates.keep_package(rid, std::move(*bytes));
  return {};
}

// The package replaces the AppImage whole (temporary file, then one rename), keeping its mode.
tl::expected<void, std::string> install(UpdaterSettings const& settings, Updates& updates, std::uint64_t rid) {
  auto info = updates.info(rid);
  if (!info) return tl::make_unexpected(unknown_update(rid));
  auto package = updates.package(rid);
  if (!package) return tl::make_unexpected(fmt::format("the update {} is not downloaded", info->version));
  if (is_package_managed_install(settings))
    return tl::make_unexpected(std::string("this installation is updated by its package manager"));
  // The AppImage runtime puts the path of the running image file in APPIMAGE. Only an absolute
  // path is taken, since a relative one would depend on the working directory.
  auto image = settings.environment->get("APPIMAGE");
  if (!image || image->empty() || image->front() != '/')
    return tl::make_unexpected(std::string("updates are installed over an AppImage, and this program is not one"));
  // A failed write leaves the package in Updates, so install can be called again without another
  // download.
  if (auto written = utils::replace_file(*image, *package); !written)
    return tl::make_unexpected(
        fmt::format("the update could not be written to {}: {}", *image, written.error().message));
  QC_LOG_INFO(kInstallerTarget, "Update {} installed at {}", info->version, *image);
  return {};
}

Answer null_or_error(tl::expected<void, std::string> const& r) {
  if (!r) return Answer::error_text(r.error());
  return Answer::value();
}

}  // namespace

tl::expected<void, std::string> install_update_installer_plugin(shell::App& app, InstallerOptions options) {
  auto router = std::make_shared<shell::CommandRouter>(app, kInstallerCommands);
  auto updates = std::make_shared<Updates>();
  // The handlers run after this function has returned, so they hold shared ownership of the
  // options, not references to the parameter.
  auto shared = std::make_shared<InstallerOptions const>(std::move(options));
  auto bind = [&router](std::string_view name, Binding binding) -> tl::expected<void, std::string> {
    return router->bind(name, std::move(binding));
  };
  // Network and file work: on the blocking pool.
  if (auto r = bind("check", Binding::blocking([shared, updates](Invocation& inv) {
                      // Settings are fetched anew on each call, so a changed setting takes effect
                      // at the next command.
                      auto settings = shared->settings(inv.app());
                      // Without a nonceSeed from the caller, 16 random bytes as 32 hex digits
                      // serve for this one check.
                      std::string const seed =
                          inv.opt_text("nonceSeed").value_or(utils::hex_encode(utils::random_bytes(16)));
                      auto found = check_for_app_updates(*settings, seed, shared->current_version);
                      if (!found) return Answer::error_text(std::move(found).error());
                      if (!*found) return Answer::value();
                      UpdateInfo const& info = **found;
                      // The manifest reaches rawJson as text: to_json gives an
                      // nlohmann::ordered_json, and parsing its dump builds the shell::Json value.
                      // Manifest keys that UpdateInfo does not hold are therefore not in it.
                      shell::Json record = {{"currentVersion", shared->current_version},
                                            {"version", info.version},
                                            {"date", info.pub_date ? shell::Json(*info.pub_date) : shell::Json()},
                                            {"body", info.notes ? shell::Json(*info.notes) : shell::Json()},
                                            {"rawJson", shell::Json::parse(to_json(info).dump())}};
                      // The update is stored only here, once a newer version is known and the rest
                      // of the record is built, so a null or failed check uses up no id.
                      record["rid"] = updates->add(info);
                      return Answer::value(std::move(record));
                    }));
      !r)
    return r;
  if (auto r = bind("download", Binding::blocking([shared, updates](Invocation& inv) {
                      // The settings pointer is a temporary that lives until the end of this full
                      // expression, which covers the whole download.
                      return null_or_error(download(*shared->settings(inv.app()), *updates, inv.integer("rid"),
                                                    shared->current_version));
                    }));
      !r)
    return r;
  if (auto r = bind("install", Binding::blocking([shared, updates](Invocation& inv) {
                      return null_or_error(install(*shared->settings(inv.app()), *updates, inv.integer("rid")));
                    }));
      !r)
    return r;
  if (auto r = bind("download_and_install", Binding::blocking([shared, updates](Invocation& inv) {
                      // Held in a variable so that both steps work with the same settings.
                      auto settings = shared->settings(inv.app());
                      std::uint64_t const rid = inv.integer("rid");
                      if (auto got = download(*settings, *updates, rid, shared->current_version); !got)
                        return null_or_error(got);
                      return null_or_error(install(*settings, *updates, rid));
                    }));
      !r)
    return r;
  // Registration comes last, so a failed bind leaves no half-equipped plugin in the application.
  return app.plugins().add(std::string(kInstallerPlugin),
                           [router](std::string_view command, shell::CommandCall&& call) {
                             std::string full = std::move(call.name);
                             // The router knows the bare command names, so the full name is
                             // swapped out for routing and put back when the router does not take
                             // the call.
                             call.name = std::string(command);
                             if (router->route(std::move(call))) return true;
                             call.name = std::move(full);
                             return false;
                           });
}

}  // namespace qc::updater
