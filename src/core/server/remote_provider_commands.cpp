/*
 * Turns provider and model-selection records into requests to the core, and keeps copies in
 * AppState so that they can be sent again. Incoming JSON goes through the readers, the body
 * builders shape what is sent, and the three commands send it while holding the link's
 * lifecycle_lock, so a command and a restore cannot interleave. Registering and unregistering
 * change the remembered map only after the core has accepted, whereas the selection is remembered
 * first. The remembered_* functions rebuild their bodies with the same builders, so a restart
 * sends what the commands would send.
 */
#include "core/server/remote_provider_commands.h"

#include "core/quorix_core/core_error.h"
#include "utils/log.h"

#include <fmt/format.h>

#include <mutex>

namespace qc::server {

namespace {

using OJson = nlohmann::ordered_json;

constexpr std::string_view kNotServing = "The Quorix Chat core serves the API but is not running.";

std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string wrong_type(std::string_view key, std::string_view expected) {
  return fmt::format("invalid type for `{}`: expected {}", key, expected);
}

// Null is a wrong type here, not a missing member, because is_string fails on it; optional_text
// treats null as none.
tl::expected<std::string, std::string> required_text(OJson const& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return tl::make_unexpected(missing(key));
  if (!it->is_string()) return tl::make_unexpected(wrong_type(key, "a string"));
  return it->get<std::string>();
}

// Absent and null both read as none.
tl::expected<std::optional<std::string>, std::string> optional_text(OJson const& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return tl::make_unexpected(wrong_type(key, "a string or null"));
  return std::optional<std::string>(it->get<std::string>());
}

// forward_to_api_core: the provider commands' one request, refused while the link is off.
tl::expected<void, std::string> forward_to_api_core(ServerContext const& ctx, std::string_view method,
                                                    std::string const& path, std::optional<Json> const& body) {
  // The link pointer is tested before its flag is read, so a context without a link gets the same
  // refusal as an inactive one.
  if (!ctx.link || !ctx.link->link_active.load()) return tl::make_unexpected(std::string(kNotServing));
  // Only success or failure is passed on; the body of the core's answer is dropped.
  auto answer = quorix_core::core_client_for_command(*ctx.link, method, path, body);
  if (!answer) return tl::make_unexpected(quorix_core::core_error_message(answer.error()));
  return {};
}

}  // namespace

// Stops at the first member that fails, so the message names one problem and the caller never gets
// a half-filled record.
tl::expected<RegisterProviderRequest, std::string> read_register_provider_request(OJson const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("expected a RegisterProviderRequest record"));
  RegisterProviderRequest r;
  auto provider = required_text(value, "provider");
  if (!provider) return tl::make_unexpected(provider.error());
  r.provider = std::move(*provider);
  auto key = optional_text(value, "api_key");
  if (!key) return tl::make_unexpected(key.error());
  r.api_key = std::move(*key);
  auto base = optional_text(value, "base_url");
  if (!base) return tl::make_unexpected(base.error());
  r.base_url = std::move(*base);

  auto headers = value.find("custom_headers");
  // The list must be present even when there are no headers: [] passes and leaves the vector
  // empty, while a missing key or null is an error. The models list below follows the same rule.
  if (headers == value.end()) return tl::make_unexpected(missing("custom_headers"));
  if (!headers->is_array()) return tl::make_unexpected(wrong_type("custom_headers", "a sequence"));
  for (OJson const& h : *headers) {
    if (!h.is_object())
      return tl::make_unexpected(wrong_type("custom_headers", "a sequence of {header, value} records"));
    auto name = required_text(h, "header");
    if (!name) return tl::make_unexpected(name.error());
    auto v = required_text(h, "value");
    if (!v) return tl::make_unexpected(v.error());
    // Order and repeats are kept, so two records with the same header name both reach the core.
    r.custom_headers.push_back({std::move(*name), std::move(*v)});
  }

  auto models = value.find("models");
  if (models == value.end()) return tl::make_unexpected(missing("models"));
  if (!models->is_array()) return tl::make_unexpected(wrong_type("models", "a sequence"));
  for (OJson const& m : *models) {
    if (!m.is_string()) return tl::make_unexpected(wrong_type("models", "a sequence of strings"));
    r.models.push_back(m.get<std::string>());
  }

  // Any JSON type is accepted without a check. Null is treated like a missing key, which later
  // leaves "media" out of the body.
  if (auto media = value.find("media"); media != value.end() && !media->is_null()) r.media = *media;
  return r;
}

tl::expected<ServedModelSelection, std::string> read_served_model_selection(OJson const& value) {
  if (!value.is_object()) return tl::make_unexpected(std::string("expected a ServedModelSelection record"));
  auto model = required_text(value, "model");
  if (!model) return tl::make_unexpected(model.error());
  auto provider = required_text(value, "provider");
  if (!provider) return tl::make_unexpected(provider.error());
  return ServedModelSelection{std::move(*model), std::move(*provider)};
}

// Works byte by byte, so "a/b c" becomes "a%2Fb%20c" and a UTF-8 "é" becomes "%C3%A9". The percent
// sign is escaped too: an id that already reads "%2F" becomes "%252F" and is not mistaken for a
// slash.
std::string escape_path_segment(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // "." and ".." would be dot segments, which the client folds away ("providers/.." names the
  // folder above), so the request would reach another route or another provider.
  if (id == "." || id == "..") return id.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  out.reserve(id.size());
  for (char const ch : id) {
    // Where char is signed, bytes from 0x80 up are negative, and the shift below would then index
    // kHex out of range.
    auto const c = static_cast<unsigned char>(ch);
    bool const kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
                      c == '-' || c == '.' || c == '_';
    if (kept) {
      out.push_back(ch);
    } else if (c == ' ') {
      out += "%20";
    } else {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: "/" is 0x2F, so the
      // digits are 2 and F.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string provider_path(std::string_view id) { return std::string(kProviderPathPrefix) + escape_path_segment(id); }

Json provider_registration_body(RegisterProviderRequest const& r) {
  // nlohmann::json keeps its keys sorted, which is the body's alphabetical order.
  Json body = Json::object();
  // An absent key or base URL is sent as an explicit null, unlike media, whose key is left out.
  body["api_key"] = r.api_key ? Json(*r.api_key) : Json(nullptr);
  body["base_url"] = r.base_url ? Json(*r.base_url) : Json(nullptr);
  Json headers = Json::array();
  for (auto const& h : r.custom_headers) headers.push_back(Json{{"header", h.header}, {"value", h.value}});
  body["custom_headers"] = std::move(headers);
  // media is held as ordered_json, a different type from Json, so it is converted through its
  // text. Its nested keys come out sorted as well.
  if (r.media) body["media"] = Json::parse(r.media->dump());
  body["models"] = r.models;
  return body;
}

// Does not remove duplicates; an empty list gives {"models": []}, which is how
// set_server_model_selection clears the core's selection.
Json selection_body(std::vector<ServedModelSelection> const& models) {
  Json list = Json::array();
  for (auto const& m : models) list.push_back(Json{{"model", m.model}, {"provider", m.provider}});
  return Json{{"models", std::move(list)}};
}

tl::expected<void, std::string> register_provider_config(ServerContext const& ctx,
                                                         RegisterProviderRequest const& request) {
  // 1. The server-control lock, whenever the link exists.
  std::unique_lock<std::mutex> control;
  // Held to the end of the function, so the core's registration and the remembered one change
  // together as seen by the other holders of this lock. Without a link no lock is taken, and the
  // forward below refuses.
  if (ctx.link) control = std::unique_lock(ctx.link->lifecycle_lock);
  // 2.-4. A registration that the core refused is not remembered.
  if (auto sent = forward_to_api_core(ctx, "PUT", provider_path(request.provider), provider_registration_body(request));
      !sent)
    return sent;
  // 5.
  auto remembered = ctx.app_state->member<RegisteredProvidersMember>();
  // Registering an id again replaces its whole record; old headers or models are not merged in.
  remembered->providers.with([&](auto& map) { map.insert_or_assign(request.provider, request); });
  QC_LOG_INFO(kRemoteProviderTarget, "Registered provider config: {}", request.provider);
  return {};
}

tl::expected<void, std::string> unregister_provider_config(ServerContext const& ctx, std::string const& provider) {
  std::unique_lock<std::mutex> control;
  if (ctx.link) control = std::unique_lock(ctx.link->lifecycle_lock);
  // A refused delete returns before the map is touched, so the provider stays remembered and is
  // sent again at the next restore.
  if (auto sent = forward_to_api_core(ctx, "DELETE", provider_path(provider), std::nullopt); !sent) return sent;
  auto remembered = ctx.app_state->member<RegisteredProvidersMember>();
  // An id that was not remembered is still a success once the core has accepted the delete; only
  // the log line is skipped.
  bool const removed = remembered->providers.with([&](auto& map) { return map.erase(provider) > 0; });
  if (removed) QC_LOG_INFO(kRemoteProviderTarget, "Unregistered provider config: {}", provider);
  return {};
}

tl::expected<void, std::string> set_server_model_selection(ServerContext const& ctx,
                                                           std::vector<ServedModelSelection> models) {
  // 1.
  bool const present = ctx.link && ctx.link->link_active.load();
  std::unique_lock<std::mutex> control;
  // Unlike the provider commands, this one succeeds while the link is off: the list is remembered
  // for a later start and no request is made.
  if (present) control = std::unique_lock(ctx.link->lifecycle_lock);
  // 2. Remembered before anything is sent, and kept when the core refuses it.
  Json const body = selection_body(models);
  // The move empties models, so the body has to be built before this line.
  ctx.app_state->member<ServedModelsMember>()->models.set(std::move(models));
  // 3.
  if (!present) return {};
  // 4.-5.
  auto answer = quorix_core::core_client_for_command(*ctx.link, "PUT", std::string(kSelectionPath), body);
  if (!answer) return tl::make_unexpected(quorix_core::core_error_message(answer.error()));
  return {};
}

// Returns finished copies, so the caller can send them without touching the map again.
std::vector<std::pair<std::string, Json>> remembered_provider_bodies(state::AppState const& app_state) {
  std::vector<std::pair<std::string, Json>> out;
  app_state.member<RegisteredProvidersMember>()->providers.with([&](auto const& map) {
    for (auto const& [id, request] : map) out.emplace_back(id, provider_registration_body(request));
  });
  return out;
}

std::optional<Json> remembered_selection_body(state::AppState const& app_state) {
  auto models = app_state.member<ServedModelsMember>()->models.get();
  // An empty list gives no body at all, so start_core_public_server skips the selection request.
  if (models.empty()) return std::nullopt;
  return selection_body(models);
}

}  // namespace qc::server
