/*
 * Brings the MCP configuration file up to the current schema, one numbered step at a time.
 * migrate_mcp_servers reads the version from the store, makes sure the file exists and runs the
 * steps above that version in rising order. The steps share nothing in memory: each reads the
 * file, changes the JSON tree and writes the whole text back, so a later step sees what an earlier
 * one wrote. A failed step is logged and holds back neither the later steps nor the stored
 * version.
 */
#include "core/migrations/mcp_migrations.h"

#include "core/mcp/config.h"
#include "core/mcp/mcp_config.h"
#include "utils/expected.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/replace_leftovers.h"

#include <fmt/format.h>

namespace qc::migrations {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;

namespace {

fs::path config_path(fs::path const& data_folder) { return data_folder / mcp::kMcpConfigFileName; }

// A key given twice is accepted and its last value counts, so {"a":1,"a":2} reads as 2. The
// ordered type keeps the user's key order when the file is written back.
tl::expected<OJson, std::string> parse(std::string const& text) {
  utils::JsonReadOptions options;
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  auto doc = utils::parse_json_ordered(text, options);
  if (!doc) return tl::make_unexpected(doc.error().message);
  return std::move(*doc);
}

// dump throws on strings that are not valid UTF-8; here that becomes an error text, so a step
// fails without an exception leaving it.
tl::expected<std::string, std::string> serialize(OJson const& doc) {
  try {
    return doc.dump(2);
  } catch (nlohmann::json::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

// The whole text over the file: replaced whole, mode 0600 (it holds keys and header values).
tl::expected<void, std::string> write_whole(fs::path const& path, std::string_view text) {
  return mcp::write_mcp_config_file(path, text);
}

tl::expected<OJson, std::string> read_config(fs::path const& path) {
  auto text = utils::read_file(path);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read MCP config: {}", text.error().message));
  auto doc = parse(*text);
  if (!doc) return tl::make_unexpected(fmt::format("Failed to parse MCP config: {}", doc.error()));
  return std::move(*doc);
}

tl::expected<void, std::string> write_config(fs::path const& path, OJson const& doc) {
  auto text = serialize(doc);
  if (!text) return tl::make_unexpected(fmt::format("Failed to serialize MCP config: {}", text.error()));
  if (auto w = write_whole(path, *text); !w)
    return tl::make_unexpected(fmt::format("Failed to write MCP config: {}", w.error()));
  return {};
}

// The entry of step 1. Step 3 replaces it, so in a run from version 0 it is in the file only
// between those two steps.
OJson exa_npx_entry() {
  OJson e = OJson::object();
  e["command"] = "npx";
  e["args"] = OJson::array({"-y", "exa-mcp-server"});
  e["env"] = OJson::object({{"EXA_API_KEY", "YOUR_EXA_API_KEY_HERE"}});
  e["active"] = false;
  return e;
}

tl::expected<void, std::string> migrate_exa_to_http(fs::path const& data_folder) {
  fs::path const path = config_path(data_folder);
  auto doc = read_config(path);
  if (!doc) return tl::make_unexpected(doc.error());
  // A root or an mcpServers that is not an object is left as it is, and the step still succeeds.
  // Otherwise the assignment replaces an existing exa entry whole, including changes by the user,
  // or adds one at the end.
  if (doc->is_object()) {
    auto servers = doc->find("mcpServers");
    if (servers != doc->end() && servers->is_object()) (*servers)["exa"] = mcp::hosted_exa_entry();
  }
  return write_config(path, *doc);
}

// Removes the serper entry only while it still equals the old default. An absent or changed entry
// is a success without a write, so the file stays untouched.
tl::expected<void, std::string> drop_serper_default(fs::path const& data_folder, platform::Environment const& env) {
  auto path = mcp::ensure_mcp_config_file(data_folder, env);
  if (!path) return tl::make_unexpected(path.error());
  auto doc = read_config(*path);
  if (!doc) return tl::make_unexpected(doc.error());
  // Stays null when the root or mcpServers is not an object; unlike the exa step, this one then
  // reports an error.
  OJson* servers = nullptr;
  if (doc->is_object()) {
    auto it = doc->find("mcpServers");
    if (it != doc->end() && it->is_object()) servers = &*it;
  }
  if (servers == nullptr) return tl::make_unexpected(std::string("No mcpServers found in config"));
  auto serper = servers->find("serper");
  if (serper == servers->end()) return {};
  // Equal as JSON values: member order does not count, array order does.
  if (nlohmann::json::parse(serper->dump()) != nlohmann::json::parse(retired_serper_entry().dump())) return {};
  // Reached only on a full match: an entry with active set to true or with another key in env
  // differs from the default and is kept.
  servers->erase(serper);
  QC_LOG_INFO(mcp::kCommandsTarget, "Migrating config: dropped the retired default {} MCP server", "serper");
  if (auto w = write_config(*path, *doc); !w) return w;
  QC_LOG_INFO(kSetupTarget, "Dropped the untouched serper default from mcp_config.json");
  return {};
}

}  // namespace

// Compared with what users have in their files, so these values must stay as they were written
// then; a change here would leave untouched old entries in place.
OJson retired_serper_entry() {
  OJson e = OJson::object();
  e["command"] = "npx";
  e["args"] = OJson::array({"-y", "serper-search-scrape-mcp-server"});
  e["env"] = OJson::object({{"SERPER_API_KEY", "YOUR_SERPER_API_KEY_HERE"}});
  e["active"] = false;
  return e;
}

// Adds the entry or replaces the one of the same name whole, leaving the other servers alone. The
// file must already exist. Every check comes before the write, so a refused document stays on disk
// unchanged.
tl::expected<void, std::string> add_mcp_server_config(fs::path const& data_folder, std::string_view name, OJson entry) {
  fs::path const path = config_path(data_folder);
  auto text = utils::read_file(path);
  if (!text) return tl::make_unexpected(fmt::format("Failed to read config file: {}", text.error().message));
  auto doc = parse(*text);
  if (!doc) return tl::make_unexpected(fmt::format("Failed to parse config: {}", doc.error()));
  if (!doc->is_object()) return tl::make_unexpected(std::string("Config root is not an object"));
  // Only a missing mcpServers is created. One that is present with another type, even null, is
  // refused below, so a value the user put there is not overwritten.
  if (!doc->contains("mcpServers")) (*doc)["mcpServers"] = OJson::object();
  OJson& servers = (*doc)["mcpServers"];
  // Indexing an array or a text by name would throw, so the type is checked first.
  if (!servers.is_object()) return tl::make_unexpected(std::string("mcpServers is not an object"));
  servers[std::string(name)] = std::move(entry);
  auto out = serialize(*doc);
  if (!out) return tl::make_unexpected(fmt::format("Failed to serialize config: {}", out.error()));
  if (auto w = write_whole(path, *out); !w)
    return tl::make_unexpected(fmt::format("Failed to write config file: {}", w.error()));
  return {};
}

// Returns an error only when the configuration file cannot be ensured. The version is not stored
// in that case, so the same steps are still due at the next call.
tl::expected<void, std::string> migrate_mcp_servers(fs::path const& data_folder, shell::Store& store,
                                                    platform::Environment const& env) {
  // Without a usable stored version this stays 0 and every step runs.
  std::uint64_t v = 0;
  // A whole number that is not negative; a text, a float or a negative number counts as 0.
  if (auto stored = store.get(kMcpVersionKey);
      stored && stored->is_number_integer() && (stored->is_number_unsigned() || stored->get<std::int64_t>() >= 0))
    v = stored->get<std::uint64_t>();

  // The temporary files of saves that a kill cut short go first: nothing of this run writes the
  // configuration yet (the MCP start-up and the page come after this step).
  if (std::size_t const swept = utils::remove_replace_leftovers(data_folder, "mcp_config.json"); swept > 0)
    QC_LOG_INFO(kSetupTarget, "Removed {} temporary file{} of interrupted MCP configuration saves", swept,
                swept == 1 ? "" : "s");
  // Has to come before the steps: the first three read the file directly and would fail if it were
  // missing.
  if (auto ensured = mcp::ensure_mcp_config_file(data_folder, env); !ensured)
    return tl::make_unexpected(ensured.error());

  // v keeps the value read at the start and is not raised between steps, so each test stands
  // alone: with 2 stored, steps 3 and 4 run, and with 4 none does.
  if (v < 1) {
    QC_LOG_INFO(kSetupTarget, "Migrating MCP schema version 1");
    if (auto r = add_mcp_server_config(data_folder, "exa", exa_npx_entry()); !r)
      QC_LOG_ERROR(kSetupTarget, "Failed to add server config: {}", r.error());
  }
  if (v < 2) {
    QC_LOG_INFO(kSetupTarget, "Migrating MCP schema version 2: Adding Velmo Browser MCP");
    if (auto r = add_mcp_server_config(data_folder, "Velmo Browser MCP", mcp::browser_bridge_entry()); !r)
      QC_LOG_ERROR(kSetupTarget, "Failed to add Velmo Browser MCP server config: {}", r.error());
  }
  // Must follow step 1, which writes the npx form under the same name; the other way round the old
  // form would win.
  if (v < 3) {
    QC_LOG_INFO(kSetupTarget, "Migrating MCP schema version 3: Updating Exa to streamable HTTP");
    if (auto r = migrate_exa_to_http(data_folder); !r)
      QC_LOG_ERROR(kSetupTarget, "Failed to migrate Exa to HTTP: {}", r.error());
  }
  if (v < 4) {
    QC_LOG_INFO(kSetupTarget, "Migrating MCP schema version 4: Dropping the retired serper default");
    if (auto r = drop_serper_default(data_folder, env); !r)
      QC_LOG_ERROR(kSetupTarget, "Failed to drop the serper default: {}", r.error());
  }

  // Set once after all the steps, also when none was due or one failed. A failed save is logged
  // and does not make the call fail.
  store.set(std::string(kMcpVersionKey), kMcpSchemaVersion);
  if (auto saved = store.save(); !saved) QC_LOG_ERROR(kSetupTarget, "Failed to save store: {}", saved.error());
  return {};
}

}  // namespace qc::migrations
