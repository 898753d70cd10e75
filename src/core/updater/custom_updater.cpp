/*
 * Fetches the update manifest and, separately, the package it names. fetch_update_info tries the
 * endpoints in order, the first with a signed request and the others with plain ones, and returns
 * the first manifest that judge can read. download_verified_package takes such a manifest,
 * downloads its package and returns the bytes only when the minisign signature matches. The order
 * of the endpoints therefore matters, and updater_endpoints keeps it as configured.
 */
#include "core/updater/custom_updater.h"

#include "core/downloads/url.h"
#include "core/updater/minisign.h"

#include "utils/log.h"

#include <fmt/format.h>

#ifndef QC_UPDATER_ENDPOINT
#define QC_UPDATER_ENDPOINT ""
#endif

namespace qc::updater {

namespace {

// Reads one endpoint's reply as the loop judges it.
tl::expected<UpdateInfo, Failure> judge(tl::expected<http::Response, Failure> reply) {
  // A transport failure passes through unchanged, because fetch_update_info still needs its kind
  // and its offline flag.
  if (!reply) return tl::make_unexpected(std::move(reply).error());
  // Just 200 to 299 count as success, so a 304 is refused as well. The reply's body goes into the
  // text to show the server's own reason.
  if (reply->status < 200 || reply->status > 299)
    return tl::make_unexpected(Failure{
        FailureKind::Refused,
        fmt::format("Invalid response from server: Status {}: {}", downloads::status_text(reply->status), reply->body),
        false});
  auto info = read_update_info(reply->body);
  if (!info)
    return tl::make_unexpected(
        Failure{FailureKind::Unreadable, "Failed to parse update response: " + info.error(), false});
  return std::move(*info);
}

}  // namespace

// The list has a single endpoint, so with these settings unchanged there is one signed attempt and
// no fallback.
nlohmann::ordered_json builtin_updater_plugin_settings() {
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["pubkey"] = std::string(builtin_update_public_key());
  s["endpoints"] = nlohmann::ordered_json::array({QC_UPDATER_ENDPOINT});
  return s;
}

tl::expected<std::vector<std::string>, std::string> updater_endpoints(nlohmann::ordered_json const& settings,
                                                                      std::string_view configuration_file) {
  // Entries that are not strings are skipped without a word: a list of "a", 5 and "b" yields two
  // endpoints. A missing key, a value that is not an array and a list without strings all end in
  // the same error.
  std::vector<std::string> out;
  if (settings.is_object())
    if (auto it = settings.find("endpoints"); it != settings.end() && it->is_array())
      for (auto const& e : *it)
        if (e.is_string()) out.push_back(e.get<std::string>());
  if (out.empty()) return tl::make_unexpected(fmt::format("No updater endpoints configured in {}", configuration_file));
  return out;
}

tl::expected<UpdateInfo, Failure> fetch_update_info(HmacClient const& client, std::vector<std::string> const& endpoints,
                                                    std::string_view nonce_seed, std::string_view current_version) {
  QC_LOG_INFO(kCustomUpdaterTarget, "Checking for updates (current version: {}, {} endpoints configured)",
              current_version, endpoints.size());
  // This first value is returned only for an empty list, which updater_endpoints never hands out.
  Failure last{FailureKind::Http, "HTTP request failed: no endpoint was tried", false};
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    std::string const& endpoint = endpoints[i];
    tl::expected<UpdateInfo, Failure> outcome;
    if (i == 0) {
      QC_LOG_INFO(kCustomUpdaterTarget, "Trying primary endpoint with signing: {}", endpoint);
      // A clock failure ends the whole check, while other failures move on to the next endpoint.
      auto reply = client.signed_get(endpoint, nonce_seed, current_version);
      // A clock before 1970 cannot sign anything: the check fails with that at once.
      if (!reply && reply.error().kind == FailureKind::Clock) return tl::make_unexpected(std::move(reply).error());
      outcome = judge(std::move(reply));
    } else {
      QC_LOG_INFO(kCustomUpdaterTarget, "Trying fallback endpoint: {}", endpoint);
      outcome = judge(client.plain_get(endpoint, current_version));
    }
    if (outcome) {
      QC_LOG_INFO(kCustomUpdaterTarget, "Successfully fetched update info from endpoint {}: version {}", endpoint,
                  outcome->version);
      return outcome;
    }
    QC_LOG_WARN(kCustomUpdaterTarget, "Endpoint {} failed: {}", endpoint, outcome.error().text);
    // Only the last failure reaches the caller; earlier ones are found in the log alone.
    last = std::move(outcome).error();
  }
  // The last failure alone picks the log level: being offline is an ordinary state and gets a
  // warning. Replies that judge turned down have another kind and are logged as errors.
  if (last.kind == FailureKind::Http && last.offline)
    QC_LOG_WARN(kCustomUpdaterTarget, "All {} endpoints failed, no usable network connection: {}", endpoints.size(),
                last.text);
  else
    QC_LOG_ERROR(kCustomUpdaterTarget, "All {} endpoints failed: {}", endpoints.size(), last.text);
  return tl::make_unexpected(std::move(last));
}

// The signature and the key are read before the request, so nothing is downloaded for a package
// that could not be checked anyway. The whole package is held in memory.
tl::expected<std::string, std::string> download_verified_package(HmacClient const& client, UpdateInfo const& info,
                                                                 std::string_view public_key,
                                                                 std::string_view current_version) {
  if (!info.url) return tl::make_unexpected(std::string("the update names no package"));
  if (!info.signature || info.signature->empty())
    return tl::make_unexpected(std::string("the update package is not signed"));
  auto key = read_minisign_public_key(public_key);
  if (!key) return tl::make_unexpected("the update public key cannot be read: " + key.error());
  auto signature = read_minisign_signature(*info.signature);
  // Drops the first four characters of the reader's text so that the rest follows on from
  // "package's". That text needs at least four characters, since substr throws on a shorter one.
  if (!signature) return tl::make_unexpected("the update package's " + signature.error().substr(4));
  auto reply = client.plain_get(*info.url, current_version);
  if (!reply) return tl::make_unexpected(std::move(reply).error().text);
  // An error page must not reach the signature check, where it would be reported as a refused
  // package. Unlike judge, this text leaves out the body.
  if (reply->status < 200 || reply->status > 299)
    return tl::make_unexpected(
        fmt::format("Invalid response from server: Status {}", downloads::status_text(reply->status)));
  // The check covers the body exactly as received, so it must not be altered before this point.
  if (auto checked = verify_minisign(*key, *signature, reply->body); !checked)
    return tl::make_unexpected("the update package was refused: " + checked.error());
  return std::move(reply->body);
}

}  // namespace qc::updater
