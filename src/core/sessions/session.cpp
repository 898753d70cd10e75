/*
 * Converts sessions between JSON and CoreSession, strictly when reading and with a fixed member
 * order when writing. The reader checks one member after another and returns the message of the
 * first that fails, so a caller gets a complete session or none. Only port and model_id are
 * required, and members it does not know are ignored. The two text helpers differ in how they
 * treat null, which decides which members may carry it.
 */
#include "core/sessions/session.h"

#include "utils/json_strict.h"

#include <fmt/format.h>

namespace qc::sessions {

namespace {

using Error = std::string;

// Uses the fallback only when the key is missing. A null is present but not a string, so it is an
// error.
tl::expected<std::string, Error> text_member(Json const& object, char const* key, std::string fallback) {
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (!it->is_string()) return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string", key));
  return it->get<std::string>();
}

// Treats a missing key and null alike, as no value; an empty string stays a value.
tl::expected<std::optional<std::string>, Error> nullable_text(Json const& object, char const* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return tl::make_unexpected(fmt::format("invalid type for field `{}`: expected a string or null", key));
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

tl::expected<CoreSession, std::string> read_core_session(Json const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("invalid type: expected a session object"));
  CoreSession s;

  if (auto it = value.find("pid"); it != value.end() && !it->is_null()) {
    auto pid = utils::json_integer<std::uint32_t>(*it);
    // json_integer sees only the value, so the field's name is added to its message here.
    if (!pid) return tl::make_unexpected(pid.error() + " for field `pid`");
    s.pid = *pid;
  }
  auto port = utils::json_integer_field<std::int32_t>(value, "port");
  if (!port) return tl::make_unexpected(port.error());
  s.port = *port;

  auto model_id = value.find("model_id");
  // Checked by hand because text_member would turn a missing id into a fallback, and the registry
  // stores sessions under this id.
  if (model_id == value.end()) return tl::make_unexpected(std::string("missing field `model_id`"));
  if (!model_id->is_string())
    return tl::make_unexpected(std::string("invalid type for field `model_id`: expected a string"));
  s.model_id = model_id->get<std::string>();

  auto model_path = text_member(value, "model_path", "");
  if (!model_path) return tl::make_unexpected(model_path.error());
  s.model_path = std::move(*model_path);

  // When missing, the struct's own initial value stays; null is refused, as it is not a boolean.
  if (auto it = value.find("is_embedding"); it != value.end()) {
    if (!it->is_boolean())
      return tl::make_unexpected(std::string("invalid type for field `is_embedding`: expected a boolean"));
    s.is_embedding = it->get<bool>();
  }

  auto api_key = text_member(value, "api_key", "");
  if (!api_key) return tl::make_unexpected(api_key.error());
  s.api_key = std::move(*api_key);

  auto mmproj = nullable_text(value, "mmproj_path");
  if (!mmproj) return tl::make_unexpected(mmproj.error());
  s.mmproj_path = std::move(*mmproj);

  auto provider = text_member(value, "provider", std::string(kDefaultProvider));
  if (!provider) return tl::make_unexpected(provider.error());
  s.provider = std::move(*provider);

  auto execution = nullable_text(value, "execution");
  if (!execution) return tl::make_unexpected(execution.error());
  s.execution = std::move(*execution);

  // Text belonging to the session; the registry does not compare it with its own numeric
  // generation.
  auto generation = nullable_text(value, "generation");
  if (!generation) return tl::make_unexpected(generation.error());
  s.generation = std::move(*generation);
  return s;
}

nlohmann::ordered_json to_json(CoreSession const& s) {
  nlohmann::ordered_json j;
  // Both branches are spelled as ordered_json because the conditional needs a common type for a
  // number and null.
  j["pid"] = s.pid ? nlohmann::ordered_json(*s.pid) : nlohmann::ordered_json(nullptr);
  j["port"] = s.port;
  j["model_id"] = s.model_id;
  j["model_path"] = s.model_path;
  j["is_embedding"] = s.is_embedding;
  j["api_key"] = s.api_key;
  j["mmproj_path"] = s.mmproj_path ? nlohmann::ordered_json(*s.mmproj_path) : nlohmann::ordered_json(nullptr);
  j["provider"] = s.provider;
  // Left out when unset, unlike pid and mmproj_path, which are written as null; the reader takes
  // either form as unset.
  if (s.execution) j["execution"] = *s.execution;
  if (s.generation) j["generation"] = *s.generation;
  return j;
}

}  // namespace qc::sessions
