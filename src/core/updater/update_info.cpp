/*
 * Converts between the manifest's JSON text and UpdateInfo. read_update_info checks the shape
 * before it takes values and stops at the first error, while to_json writes every field back, so
 * reading its output again gives an equal UpdateInfo.
 */
#include "core/updater/update_info.h"

#include "utils/json_strict.h"

namespace qc::updater {

namespace {

using Json = nlohmann::ordered_json;

// A missing key and a null both give an empty optional; a number or an object, say, is an error
// that names the key.
tl::expected<std::optional<std::string>, std::string> optional_text(Json const& doc, char const* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string())
    return tl::make_unexpected(std::string("invalid type: expected a string or null for \"") + key + "\"");
  return std::optional<std::string>(it->get<std::string>());
}

Json text_or_null(std::optional<std::string> const& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

tl::expected<UpdateInfo, std::string> read_update_info(std::string_view body) {
  auto doc = utils::parse_json_ordered(body);
  if (!doc) return tl::make_unexpected(doc.error().message);
  if (!doc->is_object()) return tl::make_unexpected(std::string("invalid type: expected an object"));
  UpdateInfo info;
  auto version = doc->find("version");
  if (version == doc->end()) return tl::make_unexpected(std::string("missing field \"version\""));
  if (!version->is_string()) return tl::make_unexpected(std::string("invalid type: expected a string for \"version\""));
  info.version = version->get<std::string>();
  // Each key is paired with the member it fills, so another optional text field needs one more
  // pair here and a line in to_json.
  for (auto [key, field] : {std::pair{"notes", &info.notes}, std::pair{"pub_date", &info.pub_date},
                            std::pair{"url", &info.url}, std::pair{"signature", &info.signature}}) {
    auto value = optional_text(*doc, key);
    if (!value) return tl::make_unexpected(std::move(value).error());
    *field = std::move(*value);
  }
  // Taken over without a type check; a missing key leaves the member at its default, JSON null.
  if (auto platforms = doc->find("platforms"); platforms != doc->end()) info.platforms = *platforms;
  return info;
}

nlohmann::ordered_json to_json(UpdateInfo const& info) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the output.
  Json j = Json::object();
  j["version"] = info.version;
  j["notes"] = text_or_null(info.notes);
  j["pub_date"] = text_or_null(info.pub_date);
  j["platforms"] = info.platforms;
  j["url"] = text_or_null(info.url);
  j["signature"] = text_or_null(info.signature);
  return j;
}

}  // namespace qc::updater
