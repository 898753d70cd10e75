#include "core/agent/policy/remembered_approvals.h"

#include "utils/file.h"
#include "utils/json_strict.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <system_error>

namespace qc::agent::policy {

namespace fs = std::filesystem;

namespace {

using OJson = nlohmann::ordered_json;

std::string invalid(std::string const& reason) { return "Invalid Agent approval allowlist: " + reason; }

}  // namespace

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char const c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string serialize_approval_allowlist(std::set<std::string, std::less<>> const& fingerprints) {
  OJson doc = OJson::object();
  doc["version"] = 1;
  doc["fingerprints"] = OJson::array();
  for (std::string const& f : fingerprints) doc["fingerprints"].push_back(f);
  return doc.dump(2);
}

tl::expected<std::vector<std::string>, std::string> parse_approval_allowlist(std::string_view text) {
  auto doc = utils::parse_json_ordered(text);
  if (!doc) return tl::make_unexpected(invalid(doc.error().message));
  if (!doc->is_object()) return tl::make_unexpected(invalid("invalid type: expected an object"));
  auto const version = utils::json_integer_field<std::uint64_t>(*doc, "version");
  if (!version) return tl::make_unexpected(invalid(version.error()));
  auto const list = doc->find("fingerprints");
  if (list == doc->end()) return tl::make_unexpected(invalid("missing field `fingerprints`"));
  if (!list->is_array())
    return tl::make_unexpected(invalid("invalid type for field `fingerprints`, expected a sequence"));
  std::vector<std::string> fingerprints;
  fingerprints.reserve(list->size());
  for (OJson const& item : *list) {
    if (!item.is_string())
      return tl::make_unexpected(invalid("invalid type in field `fingerprints`, expected a string"));
    fingerprints.push_back(item.get<std::string>());
  }
  if (*version != 1)
    return tl::make_unexpected(fmt::format("Unsupported Agent approval allowlist version: {}", *version));
  for (std::string const& f : fingerprints)
    if (!is_sha256_hex(f)) return tl::make_unexpected(std::string("Invalid Agent approval allowlist fingerprint"));
  return fingerprints;
}

bool RememberedApprovals::contains(std::string_view fingerprint) const {
  if (!is_sha256_hex(fingerprint)) return false;
  std::lock_guard const lock(m_mutex);
  return m_fingerprints.contains(fingerprint);
}

std::optional<fs::path> RememberedApprovals::loaded_folder() const {
  std::lock_guard const lock(m_mutex);
  return m_folder;
}

std::vector<std::string> RememberedApprovals::fingerprints() const {
  std::lock_guard const lock(m_mutex);
  return {m_fingerprints.begin(), m_fingerprints.end()};
}

tl::expected<void, std::string> load_approval_allowlist(RememberedApprovals& store, fs::path const& data_folder) {
  // 1. One loader, lookup or addition at a time.
  std::lock_guard const lock(store.m_mutex);
  // 2. Loaded from this folder already: nothing to do.
  if (store.m_folder && *store.m_folder == data_folder) return {};
  // 3. Start empty; a missing file is an empty allowlist.
  store.m_fingerprints.clear();
  auto text = utils::read_file(data_folder / kApprovalAllowlistFileName);
  if (!text) {
    if (text.error().code == ENOENT) {
      store.m_folder = data_folder;
      return {};
    }
    return tl::make_unexpected("Failed to read Agent approval allowlist: " + text.error().message);
  }
  // 4. Read the record strictly.
  auto fingerprints = parse_approval_allowlist(*text);
  if (!fingerprints) return tl::make_unexpected(std::move(fingerprints).error());
  // 5. Take it, duplicates folded.
  store.m_fingerprints.insert(fingerprints->begin(), fingerprints->end());
  store.m_folder = data_folder;
  return {};
}

tl::expected<void, std::string> remember_approval(RememberedApprovals& store, std::string_view fingerprint,
                                                  ReplaceStepHook const& hook) {
  // 1. Held until the set has the new value, so two additions never interleave.
  std::lock_guard const lock(store.m_mutex);
  // 2, 3. A fingerprint, and a set loaded from somewhere.
  if (!is_sha256_hex(fingerprint)) return tl::make_unexpected(std::string("Invalid Agent approval fingerprint"));
  if (!store.m_folder) return tl::make_unexpected(std::string("Agent approval allowlist is not loaded"));
  // 4. Known already: nothing is written.
  if (store.m_fingerprints.contains(fingerprint)) return {};
  // 5-7. The new set, in the folder it was loaded from.
  auto next = store.m_fingerprints;
  next.emplace(fingerprint);
  fs::path const& folder = *store.m_folder;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::make_unexpected("Failed to create Agent data folder: " + utils::os_error(ec).message);
  // 8. Through a temporary file, replaced in one step.
  auto replaced = replace_through_temp(folder, kApprovalAllowlistFileName, serialize_approval_allowlist(next), hook);
  if (!replaced) {
    static constexpr std::string_view kVerbs[] = {"create", "write", "sync", "commit"};
    return tl::make_unexpected(fmt::format("Failed to {} Agent approval allowlist: {}",
                                           kVerbs[static_cast<int>(replaced.error().step)], replaced.error().error));
  }
  // 9. Only now the set grows.
  store.m_fingerprints = std::move(next);
  return {};
}

}  // namespace qc::agent::policy
