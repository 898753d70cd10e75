#pragma once

// The model downloads: the commands download_files, cancel_download_task,
// get_disk_space_info, get_download_free_space, test_proxy_connection and extract_zip as plain
// functions over the services the program gives them.
//
// Threads: download_files and extract_zip block the calling thread until the task has ended
// (the binding runs them on threads of their own); every file of a task, and every connection
// of a large file, runs on a thread of its own. Cancellation goes through the task registry.

#include "core/downloads/cancel.h"
#include "core/downloads/engine.h"
#include "core/downloads/progress.h"
#include "core/downloads/records.h"
#include "core/downloads/tuning.h"
#include "core/downloads/volume.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qc::downloads {

// What the core process reports of its managed-models folder.
struct CoreModelLocation {
  std::filesystem::path root;
  std::optional<std::uint64_t> free_bytes;
};

// Bounds on what one archive may unpack to.
struct ExtractLimits {
  std::uint64_t max_entries = 1'000'000;
  // The declared sizes of all entries together; the free space of the target volume bounds it
  // further when it can be measured.
  std::uint64_t max_total_bytes = std::uint64_t{1} << 40;  // 1 TiB
};

struct DownloadServices {
  http::Engine* http = nullptr;              // owned by the program
  utils::Clock* clock = nullptr;             // owned by the program
  DownloadTaskRegistry* registry = nullptr;  // the application state's downloads member
  // The application data folder.
  std::function<std::filesystem::path()> data_folder;
  // Events to the front end ("download-<taskId>", "onModelValidationStarted").
  EventSink events;
  // Asks the core process for its managed-models root (once per task, only when a destination
  // lies outside the data folder); empty or nothing: the core names no root.
  std::function<std::optional<CoreModelLocation>()> core_model_root;
  ModelHub hub{};
  VolumeSource volumes{};
  DownloadTuning tuning = fixed_download_tuning();
  std::string proxy_probe_url{"https://huggingface.co"};
  ExtractLimits extract_limits{};

  [[nodiscard]] EngineServices engine() const { return EngineServices{http, clock, hub}; }
};

// --- download_files ----------------------------------------------------------------------------

struct DownloadPlan {
  std::map<std::string, std::uint64_t> sizes;  // by URL exactly as given; 0: unknown
  std::uint64_t total = 0;
  std::vector<std::filesystem::path> targets;
  std::vector<std::uint64_t> resume_offsets;  // only when resuming
  std::vector<std::uint64_t> credited;
  std::shared_ptr<ProgressContext> progress;
};

struct PlanInputs {
  std::vector<DownloadItem> const* items = nullptr;
  std::vector<http::Header> const* headers = nullptr;
  CancelToken token;
  StageEmitter stage;
  std::string task_id;
  bool resume = false;
};

// The preparation before any byte is written: sizes, destinations, the path, FAT and free-space
// guards, and what is on disk already. Nothing is created or deleted.
[[nodiscard]] tl::expected<DownloadPlan, std::string> plan_download_task(DownloadServices const& services,
                                                                         PlanInputs const& inputs);

// One item's size probe (HEAD, retried on 408, 429, 5xx and transport failures); 0 when unknown.
[[nodiscard]] tl::expected<std::uint64_t, std::string> probe_remote_size(http::Client const& client,
                                                                         std::string const& url,
                                                                         CancelToken const& token,
                                                                         StageEmitter const& stage,
                                                                         utils::Clock& clock);

// (resume offset, credited) of one item.
[[nodiscard]] std::pair<std::uint64_t, std::uint64_t> credit_on_disk(DownloadItem const& item,
                                                                     std::filesystem::path const& destination,
                                                                     std::uint64_t expected, bool resume,
                                                                     ModelHub const& hub);

// The destination of an item: the data folder joined with save_path (an absolute one replaces
// it), normalised lexically.
[[nodiscard]] std::filesystem::path destination_of(std::filesystem::path const& data_folder, DownloadItem const& item);

// Downloads every item of one task; answers when everything has ended. A failure or a
// cancellation stops every file and verification the task started.
[[nodiscard]] tl::expected<void, std::string> download_files(DownloadServices const& services,
                                                             std::vector<DownloadItem> const& items,
                                                             std::string const& task_id,
                                                             std::map<std::string, std::string> const& headers,
                                                             bool resume);

[[nodiscard]] tl::expected<void, std::string> cancel_download_task(DownloadServices const& services,
                                                                   std::string const& task_id);

// --- Volumes, proxies, archives ------------------------------------------------------------------

[[nodiscard]] tl::expected<DiskSpaceInfo, std::string> get_disk_space_info(DownloadServices const& services,
                                                                           std::string const& path);
[[nodiscard]] FreeSpaceReport get_download_free_space(DownloadServices const& services);

[[nodiscard]] tl::expected<ProxyTestResult, std::string> test_proxy(DownloadServices const& services,
                                                                    ProxyConfig const& config);

[[nodiscard]] tl::expected<ExtractReport, std::string> extract_zip(DownloadServices const& services,
                                                                   std::string const& archive,
                                                                   std::string const& output_dir,
                                                                   std::string const& task_id, bool remove_archive);

}  // namespace qc::downloads
