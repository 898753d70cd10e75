#pragma once

// ZIP extraction into a folder of the data folder, with progress on "download-<taskId>".

#include "core/downloads/cancel.h"
#include "core/downloads/downloads.h"
#include "core/downloads/progress.h"

#include <tl/expected.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::downloads {

// The stored name when it stays inside the folder it is extracted to: no NUL byte, no drive or
// other prefix, no root, and no ".." that climbs above the start ("/" and "\" both separate).
[[nodiscard]] std::optional<std::string> zip_safe_name(std::string_view stored_name);

struct ExtractionJob {
  EventSink events;
  std::string event_name;
  CancelToken token;
  std::filesystem::path archive;
  std::filesystem::path output;
  ExtractLimits limits{};
  utils::Clock* clock = nullptr;
  VolumeSource volumes{};
  // When set (the data folder), the output folder is made beneath it without following a link.
  std::filesystem::path confine_to{};
};

// The blocking worker: (files written, bytes written) or the error text.
[[nodiscard]] tl::expected<ExtractReport, std::string> run_zip_extraction(ExtractionJob const& job);

}  // namespace qc::downloads
