#pragma once

// The update manifest the update service answers (latest.json of a release).

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qc::updater {

struct UpdateInfo {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as given, never parsed
  // Per-platform download data, kept exactly as received (null when absent).
  nlohmann::ordered_json platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;

  bool operator==(UpdateInfo const&) const = default;
};

// Reads a reply body. Other keys are ignored; a missing or null optional key is absent. A
// missing `version`, a repeated key, a value of the wrong type or text after the value is an
// error, with the JSON reader's description.
[[nodiscard]] tl::expected<UpdateInfo, std::string> read_update_info(std::string_view body);

// All six keys in the order version, notes, pub_date, platforms, url, signature; absent as null.
[[nodiscard]] nlohmann::ordered_json to_json(UpdateInfo const& info);

}  // namespace qc::updater
