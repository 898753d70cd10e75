/*
 * Turns the settings record into JSON and back, and words the errors for input it refuses. Text is
 * first parsed by the strict parser and then passes through from_json, which the already parsed
 * values enter directly, so both routes share one set of field rules. Reading stops at the first
 * fault and returns it as a text. Writing builds an ordered object first and then dumps it. The
 * functions keep no state; the table of preference names serves both directions and the error
 * texts.
 */
#include "core/app/app_configuration.h"

#include "utils/json_strict.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qc::app {
namespace {

constexpr std::string_view kDataFolderKey = "data_folder";
constexpr std::string_view kAutostartKey = "autostart_preference";
constexpr std::string_view kDistinctIdKey = "distinct_id";

// The kind of a JSON value, as the error texts name it.
template <class Json>
std::string describe(Json const& value) {
  // One switch serves both JSON classes because nlohmann's json and ordered_json share the same
  // value_t enumeration.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.template get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return fmt::format("number `{}`", value.dump());
    case nlohmann::json::value_t::string:
      // dump() throws on invalid UTF-8 by default. The replace handler keeps the making of an
      // error text from failing itself.
      return fmt::format("string {}", value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

template <class Json>
std::string invalid_type(Json const& value, std::string_view key, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {} for field `{}`", describe(value), expected, key);
}

std::string expected_variants() {
  std::string out;
  for (auto name : kAutostartPreferenceNames) {
    // The separator is added only when a name is already there, so none leads or trails.
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", name);
  }
  return out;
}

template <class Json>
tl::expected<AppConfiguration, std::string> from_json(Json const& value) {
  // Tested before the lookups, because find() on a value that is not an object just returns end(),
  // and an array would be reported as a missing field.
  if (!value.is_object())
    return tl::make_unexpected(fmt::format("invalid type: {}, expected struct AppConfiguration", describe(value)));

  AppConfiguration out;
  auto const data_folder = value.find(kDataFolderKey);
  if (data_folder == value.end()) return tl::make_unexpected(fmt::format("missing field `{}`", kDataFolderKey));
  if (!data_folder->is_string()) return tl::make_unexpected(invalid_type(*data_folder, kDataFolderKey, "a string"));
  out.data_folder = data_folder->template get<std::string>();

  // Absence leaves the default Unmanaged in place. Null is not absence here: it fails the string
  // test below, unlike a null distinct_id.
  if (auto const autostart = value.find(kAutostartKey); autostart != value.end()) {
    if (!autostart->is_string()) return tl::make_unexpected(invalid_type(*autostart, kAutostartKey, "a string"));
    // Refers to the text inside value without copying it, which holds as long as value lives.
    auto const& name = autostart->template get_ref<std::string const&>();
    auto const preference = autostart_preference_from_name(name);
    if (!preference)
      return tl::make_unexpected(fmt::format("unknown variant `{}`, expected one of {} for field `{}`", name,
                                             expected_variants(), kAutostartKey));
    out.autostart_preference = *preference;
  }

  if (auto const distinct_id = value.find(kDistinctIdKey); distinct_id != value.end() && !distinct_id->is_null()) {
    if (!distinct_id->is_string()) return tl::make_unexpected(invalid_type(*distinct_id, kDistinctIdKey, "a string"));
    out.distinct_id = distinct_id->template get<std::string>();
  }
  return out;
}

}  // namespace

std::string_view autostart_preference_name(AutostartPreference value) {
  // The enumerator's number is the index, so the table must keep the order of the enumeration:
  // Unmanaged is 1 and gives "unmanaged". There is no range check; value must be one of the
  // enumerators.
  return kAutostartPreferenceNames[static_cast<std::size_t>(value)];
}

std::optional<AutostartPreference> autostart_preference_from_name(std::string_view name) {
  // The comparison is exact, so a different case or a stray space finds nothing.
  for (std::size_t i = 0; i < kAutostartPreferenceNames.size(); ++i)
    if (kAutostartPreferenceNames[i] == name) return static_cast<AutostartPreference>(i);
  return std::nullopt;
}

AppConfiguration default_app_configuration() {
  return AppConfiguration{"./data", AutostartPreference::Unmanaged, std::nullopt};
}

tl::expected<AppConfiguration, std::string> parse_app_configuration(std::string_view text) {
  // Duplicate keys have to be caught here: once parsed, an object no longer shows that a key came
  // twice, and from_json could not tell.
  auto document = utils::parse_json_ordered(text);
  if (!document) return tl::make_unexpected(document.error().message);
  return from_json(*document);
}

tl::expected<AppConfiguration, std::string> app_configuration_from_json(nlohmann::json const& value) {
  return from_json(value);
}

tl::expected<AppConfiguration, std::string> app_configuration_from_json(nlohmann::ordered_json const& value) {
  return from_json(value);
}

nlohmann::ordered_json app_configuration_to_json(AppConfiguration const& configuration) {
  // An ordered_json object keeps the order of insertion, so the order of these assignments is the
  // order in the file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kDataFolderKey] = configuration.data_folder;
  out[kAutostartKey] = autostart_preference_name(configuration.autostart_preference);
  // An absent value leaves the key out instead of writing null; both read back as absent.
  if (configuration.distinct_id) out[kDistinctIdKey] = *configuration.distinct_id;
  return out;
}

std::string serialize_app_configuration(AppConfiguration const& configuration) {
  // Texts from the front end are valid UTF-8; a data folder built from a path is converted
  // lossily before it gets here, so the replacement handler never changes a stored value.
  return app_configuration_to_json(configuration).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qc::app
