#pragma once

// Hermes's config.yaml edited as text, line by line (comments, key order and the user's other
// settings survive), and the record of what the edit replaced, so that an undo puts the user's
// lines back only where the file still holds what was written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agents {

inline constexpr std::string_view kHermesNoProxyLine = "NO_PROXY=localhost,127.0.0.1,0.0.0.0";
inline constexpr std::string_view kHermesExportNoProxyLine = "export no_proxy=localhost,127.0.0.1,0.0.0.0";
// Recorded beside "env.no_proxy" when the .env had no final line feed and one was added.
inline constexpr std::string_view kHermesEnvLineFeedMarker = "env.no_proxy.line_feed";

struct HermesKeyRecord {
  std::optional<std::vector<std::string>> before;
  std::string ours;
  friend bool operator==(HermesKeyRecord const&, HermesKeyRecord const&) = default;
};

struct HermesBackup {
  std::vector<std::string> created;  // sorted, no repeats
  std::optional<std::string> header;
  std::map<std::string, HermesKeyRecord> keys;
  friend bool operator==(HermesBackup const&, HermesBackup const&) = default;
};

struct HermesValues {
  std::string api_url;
  std::string model;
  std::string api_key;  // the placeholder when none was given
  std::uint32_t context_length = 65536;
};

// A scalar as written: plain when YAML reads it back as the same string, else a JSON string.
[[nodiscard]] std::string hermes_scalar(std::string_view value);

struct HermesEdit {
  std::string text;
  HermesBackup backup;
};
// Steps on config.yaml (model block, provider list, request time-out) and the new record;
// `earlier` is the record of an earlier connection.
[[nodiscard]] HermesEdit hermes_configure_text(std::string_view text, HermesValues const& values,
                                               std::optional<HermesBackup> const& earlier);
// The undo; without a record, only what is recognisably ours.
[[nodiscard]] std::string hermes_undo_text(std::string_view text, std::optional<HermesBackup> const& backup);

// The .env with the no-proxy lines appended, and the markers to record; nothing when it already
// names a no-proxy variable.
struct HermesEnvEdit {
  std::string text;
  std::vector<std::string> created;
};
[[nodiscard]] std::optional<HermesEnvEdit> hermes_env_add(std::string_view text);
[[nodiscard]] std::string hermes_env_undo(std::string_view text, std::vector<std::string> const& created);

// The provider list: head lines, entries, tail lines.
struct ProviderSplit {
  std::vector<std::string> head;
  std::vector<std::vector<std::string>> entries;
  std::vector<std::string> tail;
  bool found = false;
};
[[nodiscard]] ProviderSplit split_custom_providers(std::string_view text);
[[nodiscard]] bool is_our_provider_entry(std::vector<std::string> const& lines);

}  // namespace qc::agents
