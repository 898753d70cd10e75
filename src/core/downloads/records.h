#pragma once

// The records the download commands read and answer, with their JSON forms.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qc::downloads {

// Proxy settings of one download item or of the proxy test. Unknown keys are ignored.
struct ProxyConfig {
  std::string url;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::vector<std::string>> no_proxy;
  std::optional<bool> ignore_ssl;

  [[nodiscard]] bool ignores_ssl() const { return ignore_ssl.value_or(false); }
};

// One file of a download task (snake_case keys; unknown keys are ignored).
struct DownloadItem {
  std::string url;
  std::string save_path;
  std::optional<ProxyConfig> proxy;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> size;
  std::optional<std::string> model_id;
  std::optional<std::string> resume_key;
};

// Readers with serde-like error texts ("missing field `url`", "invalid type: ...").
[[nodiscard]] tl::expected<ProxyConfig, std::string> proxy_config_from_json(nlohmann::ordered_json const& value);
[[nodiscard]] tl::expected<DownloadItem, std::string> download_item_from_json(nlohmann::ordered_json const& value);
[[nodiscard]] nlohmann::ordered_json download_item_to_json(DownloadItem const& item);

struct ProxyTestResult {
  bool ok = false;
  std::string kind;
  std::string detail;
};
[[nodiscard]] nlohmann::ordered_json to_json(ProxyTestResult const& result);

struct DiskSpaceInfo {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> fs_name;
  std::optional<std::string> volume_root;
};
[[nodiscard]] nlohmann::ordered_json to_json(DiskSpaceInfo const& info);

struct FreeSpaceReport {
  std::optional<std::uint64_t> available;
  std::uint64_t headroom = 536'870'912;
};
[[nodiscard]] nlohmann::ordered_json to_json(FreeSpaceReport const& report);

struct ExtractReport {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
[[nodiscard]] nlohmann::ordered_json to_json(ExtractReport const& report);

}  // namespace qc::downloads
