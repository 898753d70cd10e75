#pragma once

// The settings record kept in settings.json, its reading rules and its file form.

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qc::app {

// The user's choice about starting with the system. The host stores and returns it; the
// front end acts on it.
enum class AutostartPreference { PendingDefaultOn, Unmanaged, Enabled, Disabled };

// The texts of the four values, in the order of the enumeration.
inline constexpr std::array<std::string_view, 4> kAutostartPreferenceNames = {"pending_default_on", "unmanaged",
                                                                              "enabled", "disabled"};

[[nodiscard]] std::string_view autostart_preference_name(AutostartPreference value);
[[nodiscard]] std::optional<AutostartPreference> autostart_preference_from_name(std::string_view name);

struct AppConfiguration {
  // The data folder, used exactly as stored (a relative one resolves against the working
  // folder).
  std::string data_folder;
  AutostartPreference autostart_preference = AutostartPreference::Unmanaged;
  // Stored for the front end; never interpreted here.
  std::optional<std::string> distinct_id;

  bool operator==(AppConfiguration const&) const = default;
};

// The built-in record: data folder "./data", "unmanaged", no distinct_id.
[[nodiscard]] AppConfiguration default_app_configuration();

// Reads a record from the text of settings.json. Keys may come in any order and unknown keys
// are ignored; a missing or null distinct_id reads as absent and a missing
// autostart_preference as "unmanaged". The text is refused (with a description of the fault)
// when data_folder is missing, a value has the wrong type, autostart_preference is not one of
// the four texts, a key occurs twice, or anything but white space follows the object.
[[nodiscard]] tl::expected<AppConfiguration, std::string> parse_app_configuration(std::string_view text);

// The same reading rules for a JSON value that has already been parsed (a command argument).
[[nodiscard]] tl::expected<AppConfiguration, std::string> app_configuration_from_json(nlohmann::json const& value);
[[nodiscard]] tl::expected<AppConfiguration, std::string> app_configuration_from_json(
    nlohmann::ordered_json const& value);

// The record as a JSON object with the keys in the order data_folder, autostart_preference,
// distinct_id; distinct_id is left out when absent.
[[nodiscard]] nlohmann::ordered_json app_configuration_to_json(AppConfiguration const& configuration);

// The file form: that object on one line with no white space between tokens.
[[nodiscard]] std::string serialize_app_configuration(AppConfiguration const& configuration);

}  // namespace qc::app
