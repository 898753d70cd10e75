/*
 * Converts download records between JSON and C++ structs. Reading is strict about types: each
 * reader walks its fields in a fixed order and returns the first problem as text, with the wording
 * built by describe and invalid_type. Writing cannot report an error; download items leave out
 * unset fields, while the disk reports write null for them. Json is the ordered variant, so keys
 * come out in the order they are assigned.
 */
#include "core/downloads/records.h"

#include "utils/json_strict.h"

#include <fmt/format.h>

namespace qc::downloads {

using Json = nlohmann::ordered_json;

namespace {

// Names the value as found, with its content for scalars but only its kind for arrays and objects,
// which keeps messages short.
std::string describe(Json const& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    // The library keeps unsigned integers as a separate type; reading them as int64_t would garble
    // values above INT64_MAX.
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string:
      return fmt::format("string \"{}\"", value.get_ref<std::string const&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    // Reached by the library's remaining kinds, binary and discarded values.
    default:
      return "value";
  }
}

// For the number 7 where text was wanted: "invalid type: integer `7`, expected a string".
std::string invalid_type(Json const& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

// A key that is present but null is a type error here, not a missing field; an empty string is
// accepted.
tl::expected<std::string, std::string> required_string(Json const& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return tl::make_unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return tl::make_unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

// The outer layer carries the error and the inner one absence, so callers test the result first
// and then move the optional out. A missing key and null both give an empty optional.
tl::expected<std::optional<std::string>, std::string> optional_string(Json const& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return tl::make_unexpected(invalid_type(*it, "a string"));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

// Checks shape only: schemes, credential pairs and no-proxy patterns are left to
// validate_proxy_config, so a record that parses may still be refused there. Keys it does not look
// up are ignored.
tl::expected<ProxyConfig, std::string> proxy_config_from_json(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(invalid_type(value, "struct ProxyConfig"));
  ProxyConfig config;
  auto url = required_string(value, "url");
  if (!url) return tl::make_unexpected(url.error());
  config.url = std::move(*url);
  auto username = optional_string(value, "username");
  if (!username) return tl::make_unexpected(username.error());
  config.username = std::move(*username);
  auto password = optional_string(value, "password");
  if (!password) return tl::make_unexpected(password.error());
  config.password = std::move(*password);
  if (auto it = value.find("no_proxy"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return tl::make_unexpected(invalid_type(*it, "a sequence"));
    // Collected apart from config so that [] ends as a present but empty list, while a missing or
    // null key leaves no_proxy unset. One entry that is not a string fails the whole record.
    std::vector<std::string> entries;
    for (auto const& entry : *it) {
      if (!entry.is_string()) return tl::make_unexpected(invalid_type(entry, "a string"));
      entries.push_back(entry.get<std::string>());
    }
    config.no_proxy = std::move(entries);
  }
  // Stays unset when missing or null, which keeps "not given" distinct from an explicit false.
  if (auto it = value.find("ignore_ssl"); it != value.end() && !it->is_null()) {
    if (!it->is_boolean()) return tl::make_unexpected(invalid_type(*it, "a boolean"));
    config.ignore_ssl = it->get<bool>();
  }
  return config;
}

// url and save_path are required; the rest may be missing or null. The texts are stored as given,
// so sha256 is not checked for length or digits here.
tl::expected<DownloadItem, std::string> download_item_from_json(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(invalid_type(value, "struct DownloadItem"));
  DownloadItem item;
  auto url = required_string(value, "url");
  if (!url) return tl::make_unexpected(url.error());
  item.url = std::move(*url);
  auto save_path = required_string(value, "save_path");
  if (!save_path) return tl::make_unexpected(save_path.error());
  item.save_path = std::move(*save_path);
  if (auto it = value.find("proxy"); it != value.end() && !it->is_null()) {
    // A fault inside the proxy fails the whole item, and its message does not say that it came
    // from the nested record.
    auto proxy = proxy_config_from_json(*it);
    if (!proxy) return tl::make_unexpected(proxy.error());
    item.proxy = std::move(*proxy);
  }
  auto sha = optional_string(value, "sha256");
  if (!sha) return tl::make_unexpected(sha.error());
  item.sha256 = std::move(*sha);
  if (auto it = value.find("size"); it != value.end() && !it->is_null()) {
    // The conversion to an unsigned 64-bit value can fail, and its own message is passed on
    // unchanged.
    auto size = utils::json_integer<std::uint64_t>(*it);
    if (!size) return tl::make_unexpected(size.error());
    item.size = *size;
  }
  auto model_id = optional_string(value, "model_id");
  if (!model_id) return tl::make_unexpected(model_id.error());
  item.model_id = std::move(*model_id);
  auto resume_key = optional_string(value, "resume_key");
  if (!resume_key) return tl::make_unexpected(resume_key.error());
  item.resume_key = std::move(*resume_key);
  return item;
}

// The counterpart of download_item_from_json, using the same keys, so what it writes can be read
// back. The proxy's user name and password are included as they are.
Json download_item_to_json(DownloadItem const& item) {
  Json j = Json::object();
  j["url"] = item.url;
  j["save_path"] = item.save_path;
  if (item.proxy) {
    Json p = Json::object();
    p["url"] = item.proxy->url;
    if (item.proxy->username) p["username"] = *item.proxy->username;
    if (item.proxy->password) p["password"] = *item.proxy->password;
    if (item.proxy->no_proxy) p["no_proxy"] = *item.proxy->no_proxy;
    if (item.proxy->ignore_ssl) p["ignore_ssl"] = *item.proxy->ignore_ssl;
    j["proxy"] = std::move(p);
  }
  if (item.sha256) j["sha256"] = *item.sha256;
  // Tests presence, not value, so a size of 0 is written and survives a round trip.
  if (item.size) j["size"] = *item.size;
  if (item.model_id) j["model_id"] = *item.model_id;
  if (item.resume_key) j["resume_key"] = *item.resume_key;
  return j;
}

Json to_json(ProxyTestResult const& result) {
  Json j = Json::object();
  j["ok"] = result.ok;
  j["kind"] = result.kind;
  j["detail"] = result.detail;
  return j;
}

Json to_json(DiskSpaceInfo const& info) {
  Json j = Json::object();
  j["free_bytes"] = info.free_bytes;
  j["total_bytes"] = info.total_bytes;
  // Both arms are built as Json because the conditional needs one common type. The key is present
  // either way, so a reader sees null rather than a missing field.
  j["fs_name"] = info.fs_name ? Json(*info.fs_name) : Json(nullptr);
  j["volume_root"] = info.volume_root ? Json(*info.volume_root) : Json(nullptr);
  return j;
}

Json to_json(FreeSpaceReport const& report) {
  Json j = Json::object();
  // null stands for free space that is not known, which a reader must tell apart from 0 bytes
  // free.
  j["available"] = report.available ? Json(*report.available) : Json(nullptr);
  j["headroom"] = report.headroom;
  return j;
}

Json to_json(ExtractReport const& report) {
  Json j = Json::object();
  j["files"] = report.files;
  j["bytes"] = report.bytes;
  return j;
}

}  // namespace qc::downloads
