#pragma once

// The two folders that the YAML commands may touch (the data folder and the core's
// managed-models root), the request that asks the core for that root, and the link-resolving
// test of a path against a root folder, which the archive commands and the downloads use too.

#include "core/state/app_state.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::filesystem {

inline constexpr std::string_view kModelRootsTarget = "app_lib::core::filesystem::model_roots";
inline constexpr std::string_view kManagedModelsLocationRoute = "/managed-models/location";

// The error record of core-backed operations as the core-process link reports it.
struct CoreErrorRecord {
  std::string code;
  std::string message;
  std::optional<nlohmann::json> details;
  bool timed_out = false;
};

// Its debug form for log lines: CoreError { code: "…", message: "…", details: …, timed_out: … }.
[[nodiscard]] std::string core_error_debug(CoreErrorRecord const& error);

// What the core-process link offers this module: GET of a control route through the attached
// (or newly attached) core, answering the reply's JSON or a CoreError. The link registers an
// implementation as managed state; without one the application has no core link.
class CoreControlGet {
 public:
  virtual ~CoreControlGet() = default;
  [[nodiscard]] virtual tl::expected<nlohmann::json, CoreErrorRecord> get(std::string_view route) = 0;
};

// The answer of refresh_core_model_root.
struct ModelRootsAnswer {
  std::filesystem::path root;
  std::optional<std::uint64_t> free_bytes;
};

// Asks the core for its managed-models root. Nothing when there is no core link, when the core
// answers a CoreError (logged at info) or when `root` is missing, not a text or empty; otherwise
// the root replaces the one cached in `cache`. A failed refresh leaves the cache as it was.
[[nodiscard]] std::optional<ModelRootsAnswer> refresh_core_model_root(state::CoreModelRoot& cache,
                                                                      CoreControlGet* core);

// Both sides lexically normalised, then resolved (canonicalize_allowing_missing, so links are
// followed also for a tail that does not exist yet), then compared component by component.
[[nodiscard]] bool check_path_in_allowed_roots(std::filesystem::path const& path, std::filesystem::path const& root);

// The YAML gate: inside the data folder (links resolved on both sides), else inside the cached
// managed-models root, else inside the root the core names now (one request).
[[nodiscard]] bool is_allowed_yaml_path(std::filesystem::path const& path, std::filesystem::path const& data_folder,
                                        state::CoreModelRoot& cache, CoreControlGet* core);

}  // namespace qc::filesystem
