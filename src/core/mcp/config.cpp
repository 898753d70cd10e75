/*
 * Loads the MCP configuration from the data folder, mends it and hands it on as text, and stores a
 * whole new document in its place. Reading and saving both take the tool-call time-out from the
 * document as given, fill in missing top-level members, and write through write_mcp_config_file,
 * which first moves unreadable text out of the way. Only reading applies the repairs. The caller's
 * time-out is assigned as the last step, so it keeps its old value when either call fails.
 */
#include "core/mcp/config.h"

#include "utils/file.h"
#include "utils/log.h"
#include "utils/os_error.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <system_error>

namespace qc::mcp {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The key of the bridge's entry under mcpServers; the test for its presence compares this exact
// spelling.
constexpr std::string_view kBridgeName = "Velmo Browser MCP";
constexpr std::string_view kLegacyFsPlaceholder = "/path/to/other/allowed/dir";
constexpr std::string_view kFsPackage = "@modelcontextprotocol/server-filesystem";
// Matched as a whole argument, so a different version that the user pinned is left alone.
constexpr std::string_view kOldFsPin = "@modelcontextprotocol/server-filesystem@2026.1.14";

// Parses with nlohmann's reader; a repeated key keeps the last value.
tl::expected<Json, std::string> parse(std::string_view text) {
  // Blank text is a parse error here. The read path therefore tests for it beforehand, while a
  // blank payload to save is refused.
  try {
    return Json::parse(text);
  } catch (Json::parse_error const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

// dump throws on a string that is not valid UTF-8; the catch turns that into an error for the
// caller.
tl::expected<std::string, std::string> serialize(Json const& doc) {
  try {
    return doc.dump(2);
  } catch (Json::exception const& e) {
    return tl::make_unexpected(std::string(e.what()));
  }
}

// The text on disk is no JSON object: keep it beside the file, so that a write of ours never
// destroys what the user wrote.
void set_aside_if_broken(fs::path const& path) {
  auto text = utils::read_file(path);
  // This includes a file that does not exist yet: there is nothing to keep.
  if (!text) return;
  if (utils::trim_whitespace(*text).empty()) return;
  auto doc = parse(*text);
  if (doc && doc->is_object()) return;
  // Takes the first free number: with .broken-1 and .broken-2 present the text goes to .broken-3,
  // so earlier copies are not overwritten.
  for (int n = 1; n < 1000; ++n) {
    fs::path aside = path;
    aside += fmt::format(".broken-{}", n);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name.
    if (fs::exists(fs::symlink_status(aside, ec))) continue;
    fs::rename(path, aside, ec);
    if (ec) {
      QC_LOG_WARN(kCommandsTarget, "Failed to set aside unreadable MCP config: {}", utils::os_error(ec).message);
    } else {
      QC_LOG_WARN(kCommandsTarget, "Set aside unreadable MCP config as {}", utils::to_utf8_lossy(aside.native()));
    }
    return;
  }
}

fs::path config_path(fs::path const& data_folder) { return data_folder / kMcpConfigFileName; }

// A failure is only logged; the caller writes the folder into the configuration either way.
void create_default_fs_dir(fs::path const& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    QC_LOG_WARN(kConstantsTarget, "Failed to pre-create default MCP filesystem sandbox at {}: {}",
                utils::to_utf8_lossy(folder.native()), utils::os_error(ec).message);
}

// The read repairs, in order; true when any changed the document.
bool repair(Json& servers, platform::Environment const& env, McpEndpoints const& endpoints) {
  // A new repair must leave a state that its own condition no longer matches; otherwise each read
  // would report a change and rewrite the file.
  bool changed = false;
  // 1. The browser bridge comes back whenever it is missing.
  if (!servers.contains(kBridgeName)) {
    QC_LOG_INFO(kCommandsTarget, "Migrating config: Adding 'Velmo Browser MCP' server");
    servers[std::string(kBridgeName)] = Json::parse(browser_bridge_entry().dump());
    changed = true;
  }
  // 2. The legacy placeholder folder of the filesystem entry.
  if (auto fs_entry = servers.find("filesystem"); fs_entry != servers.end() && fs_entry->is_object()) {
    if (auto args = fs_entry->find("args"); args != fs_entry->end() && args->is_array()) {
      bool replaced = false;
      // Goes through all arguments, since the placeholder may occur more than once; the log line
      // and the flag follow once, after the loop.
      for (auto& a : *args) {
        // The type test has to come first, because get_ref throws on a value that is not a string.
        if (!a.is_string() || a.get_ref<std::string const&>() != kLegacyFsPlaceholder) continue;
        fs::path const folder = default_mcp_fs_dir(env);
        create_default_fs_dir(folder);
        // JSON strings must be UTF-8, which a native path need not be.
        a = utils::to_utf8_lossy(folder.native());
        replaced = true;
      }
      if (replaced) {
        QC_LOG_INFO(kCommandsTarget, "Migrating config: replaced legacy filesystem placeholder with default sandbox");
        changed = true;
      }
    }
  }
  // 3. The filesystem server's package, unpinned or on the earlier pin, in any entry.
  for (auto& [name, entry] : servers.items()) {
    (void)name;
    // Entries of an unexpected shape are skipped rather than reported, so one odd entry does not
    // block the repair of the others.
    if (!entry.is_object()) continue;
    auto args = entry.find("args");
    if (args == entry.end() || !args->is_array()) continue;
    for (auto& a : *args) {
      if (!a.is_string()) continue;
      std::string const old = a.get<std::string>();
      // Compares the whole argument, so a longer one that merely contains the package name stays
      // as it is.
      if (old != kFsPackage && old != kOldFsPin) continue;
      QC_LOG_INFO(kCommandsTarget, "Migrating config: pinned filesystem MCP server {} -> {}", old, kPinnedFsMcpSpec);
      a = std::string(kPinnedFsMcpSpec);
      changed = true;
    }
  }
  // 4. The retired Linear endpoint.
  std::string const linear_sse = fmt::format("https://{}/sse", endpoints.linear_host);
  for (auto& [name, entry] : servers.items()) {
    (void)name;
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string() || url->get_ref<std::string const&>() != linear_sse) continue;
    *url = fmt::format("https://{}/mcp", endpoints.linear_host);
    // Creates the member if the entry had none. This changes the entry and not the object being
    // iterated, so the loop stays valid.
    entry["type"] = "http";
    QC_LOG_INFO(kCommandsTarget, "Migrating config: moved Linear MCP off the retired /sse endpoint to /mcp");
    changed = true;
  }
  return changed;
}

}  // namespace

std::uint64_t tool_call_timeout_from(Json const* settings) {
  if (settings == nullptr || !settings->is_object()) return kDefaultToolCallTimeoutSecs;
  auto it = settings->find("toolCallTimeoutSeconds");
  if (it == settings->end()) return kDefaultToolCallTimeoutSecs;
  // nlohmann reads 30.0 and 3e1 as floating-point numbers and -1 as a signed one.
  if (!it->is_number_unsigned()) return kDefaultToolCallTimeoutSecs;
  // There is no clamping: 0 stays 0 and 2^64-1 is returned as it is, so code that converts the
  // seconds to a finer unit has to mind overflow.
  return it->get<std::uint64_t>();
}

// The mode is set last, so an error can also mean that the new text is already in place but its
// permissions could not be changed.
tl::expected<void, std::string> write_mcp_config_file(fs::path const& path, std::string_view text) {
  set_aside_if_broken(path);
  if (auto w = utils::replace_file(path, text, utils::kSecretFileMode); !w)
    return tl::make_unexpected(w.error().message);
  // replace_file keeps the mode of a file it replaces; an older file may still be world-readable.
  if (::chmod(path.c_str(), utils::kSecretFileMode) != 0) return tl::make_unexpected(utils::last_os_error().message);
  return {};
}

tl::expected<std::string, std::string> get_mcp_configs(fs::path const& data_folder, platform::Environment const& env,
                                                       McpEndpoints const& endpoints, std::uint64_t& timeout_out) {
  // 1-2. A missing file gets the default text.
  fs::path const path = config_path(data_folder);
  std::error_code ec;
  // A dangling link counts as present, so it is not replaced by the default text; the read below
  // reports it instead.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    QC_LOG_INFO(kCommandsTarget, "mcp_config.json not found, creating default empty config");
    // The default text is then read back like any other file, so the steps below, repairs
    // included, apply to it as well.
    if (auto w = write_mcp_config_file(path, default_mcp_config_text(env)); !w)
      return tl::make_unexpected(fmt::format("Failed to create default MCP config: {}", w.error()));
  }
  // 3. Read.
  auto text = utils::read_file(path);
  if (!text) return tl::make_unexpected(text.error().message);
  // 4. Parse; a text that is no JSON object stands for an empty document.
  Json doc = Json::object();
  // Turns false only for text that is broken or no object. The caller then gets a repaired default
  // document while the file stays untouched, so the user can still mend it; the next save sets it
  // aside. A blank file keeps this true and is filled in on disk.
  bool from_file = true;
  if (!utils::trim_whitespace(*text).empty()) {
    auto parsed = parse(*text);
    if (!parsed) {
      QC_LOG_ERROR(kCommandsTarget, "Failed to parse existing MCP config, regenerating defaults: {}", parsed.error());
      from_file = false;
    } else if (!parsed->is_object()) {
      from_file = false;
    } else {
      doc = std::move(*parsed);
    }
  }
  // 5. The time-out of the settings as they are.
  std::uint64_t const timeout = tool_call_timeout_from(doc.contains("mcpSettings") ? &doc["mcpSettings"] : nullptr);
  // 6. Missing members.
  bool changed = false;
  // Only a missing member is added. Settings without the time-out field, or with an unusable value
  // in it, stay as the user wrote them, although 30 is reported.
  if (!doc.contains("mcpSettings")) {
    doc["mcpSettings"] = Json{{"toolCallTimeoutSeconds", timeout}};
    changed = true;
  }
  // A member that is present with the wrong type, say a list, is not replaced; the check below
  // answers with an error before anything is written.
  if (!doc.contains("mcpServers")) {
    doc["mcpServers"] = Json::object();
    changed = true;
  }
  // 7.
  if (!doc["mcpServers"].is_object()) return tl::make_unexpected(std::string("mcpServers is not an object"));
  // 8. The read repairs.
  if (repair(doc["mcpServers"], env, endpoints)) changed = true;
  // 9. Written back only when the document came from the file.
  auto out = serialize(doc);
  if (!out) return tl::make_unexpected(fmt::format("Failed to serialize MCP config: {}", out.error()));
  // An unchanged document is not written, so a hand-formatted file keeps its layout on disk while
  // the caller still gets the pretty-printed text.
  if (changed && from_file) {
    if (auto w = write_mcp_config_file(path, *out); !w)
      return tl::make_unexpected(fmt::format("Failed to write MCP config: {}", w.error()));
  }
  // 10-11.
  timeout_out = timeout;
  return std::move(*out);
}

// No repairs run here: a document saved without the browser bridge is stored that way and gets the
// entry back at the next read.
tl::expected<void, std::string> save_mcp_configs(fs::path const& data_folder, std::string_view configs,
                                                 std::uint64_t& timeout_out) {
  fs::path const path = config_path(data_folder);
  QC_LOG_INFO(kCommandsTarget, "save mcp configs, path: {}", utils::to_utf8_lossy(path.native()));
  // The payload is checked before the file is touched, so a refused save leaves the stored
  // configuration as it was.
  auto doc = parse(configs);
  if (!doc) return tl::make_unexpected(fmt::format("Invalid MCP config payload: {}", doc.error()));
  if (!doc->is_object()) return tl::make_unexpected(std::string("MCP config must be a JSON object"));
  // Asks contains first because operator[] would create a missing member as null, and the test on
  // the next line would then find it present. The payload {} is thus stored with a time-out of 30
  // and an empty mcpServers.
  std::uint64_t const timeout = tool_call_timeout_from(doc->contains("mcpSettings") ? &(*doc)["mcpSettings"] : nullptr);
  if (!doc->contains("mcpSettings")) (*doc)["mcpSettings"] = Json{{"toolCallTimeoutSeconds", timeout}};
  if (!doc->contains("mcpServers")) (*doc)["mcpServers"] = Json::object();
  auto out = serialize(*doc);
  if (!out) return tl::make_unexpected(fmt::format("Failed to serialize MCP config: {}", out.error()));
  if (auto w = write_mcp_config_file(path, *out); !w) return tl::make_unexpected(w.error());
  // Reached only after the write succeeded, so the caller never takes over a time-out that was not
  // stored.
  timeout_out = timeout;
  return {};
}

}  // namespace qc::mcp
