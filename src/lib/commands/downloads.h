#pragma once

// The model downloads family: download_files, cancel_download_task, test_proxy_connection,
// get_download_free_space, get_disk_space_info, extract_zip.
//
// download_files, extract_zip and test_proxy_connection run on threads of their own (a download
// lasts as long as the file takes, and cancel_download_task must be served meanwhile however
// small the run time's pools are); the disk-space commands run on the blocking pool. Progress
// goes to the front end as "download-<taskId>" events (and "onModelValidationStarted") through
// the application's event hub. The task registry is AppState's downloads member
// (downloads::DownloadTaskRegistry).

#include "core/downloads/tuning.h"
#include "lib/commands/services.h"
#include "lib/dispatcher.h"

#include <optional>
#include <string>
#include <string_view>

namespace qc::lib {

// Settings of the download commands that a test (or a benchmark) may register as managed state
// under kDownloadsCommandSettingsName before it calls them; without it the fixed values apply.
struct DownloadsCommandSettings {
  // The address test_proxy_connection probes (default: the model hub over HTTPS).
  std::optional<std::string> proxy_probe_url;
  // Scaled limits for tests; production uses downloads::fixed_download_tuning().
  std::optional<downloads::DownloadTuning> tuning;
};
inline constexpr std::string_view kDownloadsCommandSettingsName = "DownloadsCommandSettings";

// `services` must outlive the dispatcher.
void register_downloads_commands(Dispatcher& dispatcher, CommandServices const& services);

}  // namespace qc::lib
