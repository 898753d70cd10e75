// Backend selection, migration, the backend setting, list joining and the update check.

#include "plugins/llamacpp-upstream/backend.h"

#include "utils/log.h"
#include "utils/text.h"

#include <map>

namespace qc::llamacpp {

namespace {

// Decides which backend build to use from lists of version and backend pairs, and turns the
// decisions into JSON for the commands. The rules that differ between plugins, such as name
// mapping, ranking and category preference, come from the scheme passed to each function, so the
// code here holds no backend names. Names are mapped to their current form before they are
// compared by type, which lets entries under older names take part. The update check builds on the
// search for the latest version, and both that search and the list merge rely on sorting that puts
// the best entry first. No state is kept between calls.
Json text_or_null(std::optional<std::string> const& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

// The keys are written in the order callers see in the serialised text, so reordering these lines
// changes the output.
Json to_json(BestBackendResult const& r) {
  Json j;
  j["backend_string"] = r.backend_string;
  j["version"] = r.version;
  j["backend_type"] = r.backend_type;
  return j;
}

// Absent optional values are written as null, so the object has the same keys whatever the
// outcome.
Json to_json(SettingUpdateResult const& r) {
  Json j;
  j["backend_type_updated"] = r.backend_type_updated;
  j["effective_backend_type"] = text_or_null(r.effective_backend_type);
  j["needs_backend_installation"] = r.needs_backend_installation;
  j["version"] = text_or_null(r.version);
  j["backend"] = text_or_null(r.backend);
  return j;
}

Json to_json(UpdateCheckResult const& r) {
  Json j;
  j["update_needed"] = r.update_needed;
  j["new_version"] = r.new_version;
  j["target_backend"] = text_or_null(r.target_backend);
  return j;
}

// Picks by category first and by rank second, because the outer loop runs over the preferred
// keywords. If Vulkan precedes the CPU category, b1 with Vulkan is chosen over b2 with CPU even
// though b2 is newer. An empty list is an error, which also makes the fallback to the first entry
// valid.
tl::expected<BestBackendResult, std::string> prioritize_backends(std::vector<BackendInfo> const& list,
                                                                 bool has_enough_gpu_memory, Scheme const& scheme) {
  if (list.empty()) return tl::make_unexpected(std::string("No backends available"));
  auto const answer = [](BackendInfo const& e) { return BestBackendResult{backend_string(e), e.version, e.backend}; };
  for (std::string_view const keyword : scheme.preference(has_enough_gpu_memory)) {
    BackendInfo const* best = nullptr;
    for (BackendInfo const& e : list) {
      // An entry without a keyword equals none of the preferred ones, so it can be chosen only by
      // the fallback below.
      if (scheme.backend_type_keyword(e.backend) != keyword) continue;
      // The next entry replaces the one held unless it ranks after it: of two equal entries
      // the later wins.
      if (!best || scheme.compare(e, *best) <= 0) best = &e;
    }
    if (best) {
      QC_LOG_INFO(scheme.target("backend"), "Determined best available backend: {} (Category: \"{}\")",
                  backend_string(*best), keyword);
      return answer(*best);
    }
  }
  // No entry fell into a preferred category. The first one is taken in the caller's order, as the
  // list is not sorted here.
  QC_LOG_INFO(scheme.target("backend"), "Fallback to: {}", backend_string(list.front()));
  return answer(list.front());
}

// The wanted type is compared as given while the entries are mapped, so callers have to pass a
// name that is already mapped. The result keeps the entry's own name: an entry listed under an
// older name is returned under that name.
std::optional<std::string> find_latest_version_for_backend(std::vector<BackendInfo> const& list,
                                                           std::string_view backend_type, Scheme const& scheme) {
  std::vector<BackendInfo> kept;
  for (BackendInfo const& e : list)
    if (scheme.map_backend_name(e.backend) == backend_type) kept.push_back(e);
  if (kept.empty()) return std::nullopt;
  sort_backends(kept, scheme);
  return backend_string(kept.front());
}

// Returns the new name only when the mapping changes the stored one and some listed entry maps to
// it. Otherwise the result is empty and the stored name stays in use, so a setting is not moved to
// a type that cannot be had.
std::optional<std::string> should_migrate_backend(std::string_view stored, std::vector<BackendInfo> const& list,
                                                  Scheme const& scheme) {
  std::string const mapped = scheme.map_backend_name(stored);
  if (mapped == stored) return std::nullopt;
  for (BackendInfo const& e : list) {
    // The entry is mapped too, so one still listed under an older name proves that the new type is
    // available.
    if (scheme.map_backend_name(e.backend) == mapped) {
      QC_LOG_INFO(scheme.target("backend"), "Migration needed from '{}' to '{}'", stored, mapped);
      return mapped;
    }
  }
  QC_LOG_WARN(scheme.target("backend"), "Migration from '{}' to '{}' skipped: New type not available", stored, mapped);
  return std::nullopt;
}

// Reads a setting of the form version/backend. Other keys succeed with a default result, so
// callers may pass on each setting change without filtering.
tl::expected<SettingUpdateResult, std::string> handle_setting_update(std::string_view key, std::string_view value,
                                                                     std::optional<std::string> const& current_stored,
                                                                     Scheme const& scheme) {
  if (key != "version_backend") return SettingUpdateResult{};
  std::string const cleaned = remove_bom(value);
  // Exactly one slash is required: "b1" and "b1/x/y" are both refused. The byte order mark is
  // removed first so that it does not become part of the version.
  auto const slash = cleaned.find('/');
  if (slash == std::string::npos || cleaned.find('/', slash + 1) != std::string::npos)
    return tl::make_unexpected("Invalid backend format: " + cleaned);
  std::string const version(utils::trim_whitespace(std::string_view(cleaned).substr(0, slash)));
  std::string const backend(utils::trim_whitespace(std::string_view(cleaned).substr(slash + 1)));
  // Checked after trimming, since a value such as " /x" has a slash but no version.
  if (version.empty() || backend.empty()) return tl::make_unexpected("Invalid backend format: " + std::string(value));
  std::string effective = scheme.map_backend_name(backend);
  SettingUpdateResult r;
  // Compares the mapped name with the stored one, so writing an older alias of the current type
  // does not count as a change. With nothing stored it does.
  r.backend_type_updated = !current_stored || *current_stored != effective;
  QC_LOG_INFO(scheme.target("backend"), "Setting update for version_backend: {}/{} (effective: {})", version, backend,
              effective);
  r.effective_backend_type = std::move(effective);
  r.needs_backend_installation = true;
  r.version = version;
  // The name as given is kept beside the mapped one, so the caller can tell what was asked for
  // from what is in effect.
  r.backend = backend;
  return r;
}

// Merges both lists into one entry per version and backend pair, best first.
std::vector<BackendInfo> list_supported_backends(std::vector<BackendInfo> const& remote,
                                                 std::vector<BackendInfo> const& local, Scheme const& scheme) {
  std::string const target = scheme.target("backend");
  std::map<std::string, BackendInfo> merged;
  for (BackendInfo const& e : remote) {
    QC_LOG_INFO(target, "[list_supported_backends] remote: {}/{} order={}", e.version, e.backend, e.order);
    // If the remote list repeats a pair, the later entry replaces the earlier one.
    merged.insert_or_assign(e.version + "|" + e.backend, e);
  }
  for (BackendInfo const& e : local) {
    auto [it, fresh] = merged.try_emplace(e.version + "|" + e.backend, e);
    // On a clash the local entry wins only with a strictly higher order: against a remote order of
    // 5, a local 5 changes nothing and a local 7 replaces it.
    if (!fresh && e.order > it->second.order) it->second = e;
  }
  std::vector<BackendInfo> out;
  out.reserve(merged.size());
  for (auto& [k, e] : merged) out.push_back(std::move(e));
  sort_backends(out, scheme);
  for (BackendInfo const& e : out)
    QC_LOG_INFO(target, "[list_supported_backends] sorted: {}/{} order={}", e.version, e.backend, e.order);
  return out;
}

// Compares the current version/backend text with the best listed entry of the same mapped type. A
// malformed current value is an error, whereas a type with no listed version gives the default
// result, so an empty list does not fail the check.
tl::expected<UpdateCheckResult, std::string> check_backend_for_updates(std::string_view current,
                                                                       std::vector<BackendInfo> const& list,
                                                                       Scheme const& scheme) {
  auto const slash = current.find('/');
  if (slash == std::string_view::npos || current.find('/', slash + 1) != std::string_view::npos)
    return tl::make_unexpected("Invalid current backend format: " + std::string(current));
  std::string const type = scheme.map_backend_name(current.substr(slash + 1));
  auto const latest = find_latest_version_for_backend(list, type, scheme);
  std::string const target = scheme.target("backend");
  if (!latest) {
    QC_LOG_WARN(target, "No available versions found for current backend type: {}", type);
    return UpdateCheckResult{};
  }
  // The whole text is compared, name included. Where win-avx2-x64 maps to win-cpu-x64, a current
  // b1/win-avx2-x64 against a listed b1/win-cpu-x64 is reported as an update although the version
  // is the same.
  if (*latest != current) {
    QC_LOG_INFO(target, "New update available: {} -> {}", current, *latest);
    return UpdateCheckResult{true, latest->substr(0, latest->find('/')), *latest};
  }
  QC_LOG_INFO(target, "Already at latest version: {}", current);
  return UpdateCheckResult{};
}

}  // namespace qc::llamacpp
