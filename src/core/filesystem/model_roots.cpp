/*
 * Decides whether a path lies in a folder the YAML commands may touch, asking the core for its
 * models root when local knowledge is not enough. The gate tries the data folder, then the cached
 * root, then a refresh that also updates the cache, so later calls can pass without a request.
 */
#include "core/filesystem/model_roots.h"

#include "utils/log.h"
#include "utils/path.h"

#include <fmt/format.h>

namespace qc::filesystem {

namespace fs = std::filesystem;

std::string core_error_debug(CoreErrorRecord const& e) {
  std::string const details = e.details ? "Some(" + e.details->dump() + ")" : std::string("None");
  return fmt::format("CoreError {{ code: {}, message: {}, details: {}, timed_out: {} }}", nlohmann::json(e.code).dump(),
                     nlohmann::json(e.message).dump(), details, e.timed_out);
}

std::optional<ModelRootsAnswer> refresh_core_model_root(state::CoreModelRoot& cache, CoreControlGet* core) {
  if (core == nullptr) return std::nullopt;
  auto answer = core->get(kManagedModelsLocationRoute);
  if (!answer) {
    QC_LOG_INFO(kModelRootsTarget, "[model-roots] the core names no managed models root: {}",
                core_error_debug(answer.error()));
    return std::nullopt;
  }
  if (!answer->is_object()) return std::nullopt;
  auto root = answer->find("root");
  // The type test must precede `get_ref`, which throws on a value that is not a string.
  if (root == answer->end() || !root->is_string() || root->get_ref<std::string const&>().empty()) return std::nullopt;
  ModelRootsAnswer out;
  out.root = fs::path(root->get<std::string>());
  // A missing, negative or fractional number leaves `free_bytes` empty without rejecting the root.
  if (auto free = answer->find("free_bytes"); free != answer->end() && free->is_number_unsigned())
    out.free_bytes = free->get<std::uint64_t>();
  cache.set_path(out.root);
  return out;
}

// Normalising first removes `..` as text: with root `/data`, `/data/x/../../etc/a` becomes
// `/etc/a` and is refused.
bool check_path_in_allowed_roots(fs::path const& path, fs::path const& root) {
  fs::path const p = utils::canonicalize_allowing_missing(utils::normalize_path(path));
  fs::path const r = utils::canonicalize_allowing_missing(utils::normalize_path(root));
  return utils::path_is_inside(p, r);
}

bool is_allowed_yaml_path(fs::path const& path, fs::path const& data_folder, state::CoreModelRoot& cache,
                          CoreControlGet* core) {
  // Links are resolved for the data folder as well, so that a link inside it cannot lead a
  // write elsewhere.
  if (check_path_in_allowed_roots(path, data_folder)) return true;
  if (auto root = cache.path(); root && check_path_in_allowed_roots(path, *root)) return true;
  // Without a core link this is empty and the path is refused.
  auto refreshed = refresh_core_model_root(cache, core);
  return refreshed && check_path_in_allowed_roots(path, refreshed->root);
}

}  // namespace qc::filesystem
