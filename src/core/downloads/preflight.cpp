/*
 * Plans a download task before its transfer starts: sizes, destinations, bytes already on disk and
 * free space, gathered into one DownloadPlan. plan_download_task drives the other functions in
 * passes over the items, because the total must be known before the progress context is built, and
 * the targets before the disk credit is worked out. Sizes are keyed by URL, while targets,
 * credited and resume_offsets are filled in item order. A failed check or a cancellation returns
 * an error string in place of the plan; a size that cannot be learnt does not.
 */
#include "core/downloads/disk.h"
#include "core/downloads/downloads.h"
#include "core/downloads/log_targets.h"
#include "core/downloads/request.h"
#include "core/downloads/segments.h"
#include "core/downloads/url.h"
#include "utils/file.h"
#include "utils/log.h"
#include "utils/path.h"

#include <fmt/format.h>

#include <sys/stat.h>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

// Statuses worth another HEAD. A 404, for one, ends the probe after a single request with the size
// unknown.
bool is_retryable_status(int status) { return status == 408 || status == 429 || (status >= 500 && status <= 599); }

// Reads a decimal length after one optional plus sign, so "+12" gives 12, while "+", "12 " and
// "-1" give nothing.
std::optional<std::uint64_t> parse_length(std::optional<std::string_view> value) {
  if (!value || value->empty()) return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t length = 0;
  for (char const c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto const digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that the value cannot wrap: from 1844674407370955161 a digit of
    // 5 reaches UINT64_MAX and is accepted, a 6 is refused.
    if (length > (UINT64_MAX - digit) / 10) return std::nullopt;
    length = length * 10 + digit;
  }
  return length;
}

// lstat does not follow links, so a symbolic link yields nothing even when it points to a regular
// file.
std::optional<std::uint64_t> regular_file_length(fs::path const& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// A dangling symbolic link counts as existing, since lstat looks at the link itself.
bool entry_exists(fs::path const& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Both normalised and canonicalised, then compared component by component.
bool check_path_in_allowed_roots(fs::path const& path, fs::path const& root) {
  return utils::path_is_inside(utils::canonicalize_allowing_missing(utils::normalize_path(path)),
                               utils::canonicalize_allowing_missing(utils::normalize_path(root)));
}

}  // namespace

// An absolute save_path replaces data_folder in the join, so the result may lie outside it;
// plan_download_task tests for that afterwards.
fs::path destination_of(fs::path const& data_folder, DownloadItem const& item) {
  return utils::normalize_path(data_folder / fs::path(item.save_path));
}

// Repeats a HEAD request until one succeeds, a failure is final or the retries run out: one first
// try plus up to kDownloadMaxRetries more. Only cancellation is returned as an error; other
// failures end as 0, which means the size is unknown.
tl::expected<std::uint64_t, std::string> probe_remote_size(http::Client const& client, std::string const& url,
                                                           CancelToken const& token, StageEmitter const& stage,
                                                           utils::Clock& clock) {
  std::string const cancelled(kDownloadCancelled);
  std::string const shown_url = log::redact(url);
  emit_stage(stage, "connecting", 0);
  std::uint32_t attempt = 0;
  for (;;) {
    http::Request request;
    request.method = http::Method::Head;
    request.url = url;
    request.timeouts.total = std::chrono::seconds(30);
    auto answer = client.perform(std::move(request), {}, token.stop_token());
    std::string failure;
    bool retryable = false;
    if (answer) {
      int const status = answer->status;
      // A missing or unreadable content-length also becomes 0, without a retry.
      if (status >= 200 && status <= 299) return parse_length(answer->header("content-length")).value_or(0);
      if (is_retryable_status(status)) {
        retryable = true;
        failure = fmt::format("HTTP status {}", status_text(status));
      } else {
        failure = fmt::format("Failed to get file size: HTTP status {}", status_text(status));
      }
    } else {
      retryable = true;
      failure = answer.error().message;
    }
    if (retryable && attempt < kDownloadMaxRetries) {
      // Checked before the warning and the stage event, so a task already cancelled announces no
      // further retry.
      if (token.cancelled()) return tl::make_unexpected(cancelled);
      auto const delay = download_retry_delay(attempt);
      QC_LOG_WARN(kCommandsTarget, "Preflight HEAD for '{}' failed: {}. Retry {}/{} after {}ms", shown_url, failure,
                  attempt + 1, kDownloadMaxRetries,
                  std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
      emit_stage(stage, "retrying", attempt + 1);
      if (!sleep_or_cancel(clock, delay, token)) return tl::make_unexpected(cancelled);
      ++attempt;
      continue;
    }
    // The token is also handed to the request, so a failure here may be the cancellation itself;
    // it must not pass for an unknown size.
    if (token.cancelled()) return tl::make_unexpected(cancelled);
    QC_LOG_WARN(kCommandsTarget, "Preflight HEAD for '{}' failed: {}. Continuing with unknown size", shown_url,
                failure);
    return 0;
  }
}

// Returns {offset, credited}: the byte to resume from, and the bytes that count against the free
// space needed. They differ when a partial file cannot be continued: with expected 1000, a
// 600-byte temporary file and a resume key that does not match, the result is {0, 600}.
std::pair<std::uint64_t, std::uint64_t> credit_on_disk(DownloadItem const& item, fs::path const& destination,
                                                       std::uint64_t expected, bool resume, ModelHub const& hub) {
  fs::path const tmp = sibling_path(destination, kTmpSuffix);
  bool const has_tmp = entry_exists(tmp);
  std::uint64_t offset = 0;
  if (resume) {
    if (has_tmp) {
      auto const key = utils::read_file(sibling_path(destination, kUrlSuffix));
      bool const matches = key && *key == resume_key_of(item);
      std::uint64_t bytes = 0;
      // When a segment map exists, its persisted positions are counted instead of the file length.
      // Segments starting at 0 and 100 with persisted at 40 and 100 add up to 40; a map that fails
      // to load leaves 0.
      if (entry_exists(parts_path(destination))) {
        if (auto map = load_segment_map(destination)) {
          for (auto const& [start, persisted, end] : map->segments) bytes += persisted > start ? persisted - start : 0;
        }
      } else {
        std::error_code ec;
        auto const length = fs::file_size(tmp, ec);
        bytes = ec ? 0 : static_cast<std::uint64_t>(length);
      }
      offset = matches ? bytes : 0;
      // More bytes than the known size cannot be a prefix of the file, so the item starts over.
      if (expected != 0 && bytes > expected) offset = 0;
    } else if (!item.sha256 && hub.is_hub_url(item.url)) {
      offset = 0;
    } else if (expected != 0 && regular_file_length(destination) == expected) {
      offset = expected;
    }
  }
  std::uint64_t credited = offset;
  if (auto const tmp_length = regular_file_length(tmp)) credited = std::max(credited, *tmp_length);
  // Capped so that an oversized leftover of one item cannot lower the space asked for the others.
  if (expected != 0) credited = std::min(credited, expected);
  return {offset, credited};
}

tl::expected<DownloadPlan, std::string> plan_download_task(DownloadServices const& services, PlanInputs const& inputs) {
  std::vector<DownloadItem> const& items = *inputs.items;
  utils::Clock& clock = *services.clock;
  DownloadPlan plan;

  // 1-2. Sizes, one item after the other.
  for (auto const& item : items) {
    auto client = build_download_client(*services.http, item, *inputs.headers, false);
    if (!client) return tl::make_unexpected("Error: " + client.error());
    if (inputs.token.cancelled()) return tl::make_unexpected(std::string(kDownloadCancelled));
    std::uint64_t size = 0;
    // A declared size of 0 is treated like a missing one and probed.
    if (item.size && *item.size != 0) {
      size = *item.size;
    } else {
      auto probed = probe_remote_size(*client, item.url, inputs.token, inputs.stage, clock);
      if (!probed) return tl::make_unexpected(probed.error());
      size = *probed;
    }
    // Items that repeat a URL share one entry holding the last size stored, and the total counts
    // that entry once.
    plan.sizes[item.url] = size;
  }
  for (auto const& [url, size] : plan.sizes) plan.total += size;
  QC_LOG_INFO(kCommandsTarget, "Total download size: {}", plan.total);

  // 3.
  plan.progress = std::make_shared<ProgressContext>(services.events, download_event_name(inputs.task_id), plan.total,
                                                    clock, services.tuning.progress_interval);

  // 4-5. Destinations inside the data folder, or inside the core's models root.
  fs::path const data_folder = services.data_folder();
  fs::path const canonical_data = utils::canonicalize_allowing_missing(data_folder);
  // Parallel to items; the pass below uses it to skip targets already found inside the data
  // folder.
  std::vector<bool> inside;
  for (auto const& item : items) {
    fs::path const target = destination_of(data_folder, item);
    plan.targets.push_back(target);
    inside.push_back(utils::path_is_inside(utils::canonicalize_allowing_missing(target), canonical_data));
  }
  std::optional<CoreModelLocation> core_location;
  bool asked_core = false;
  // The core is asked for its models root only when at least one target falls outside the data
  // folder.
  if (std::find(inside.begin(), inside.end(), false) != inside.end()) {
    asked_core = true;
    if (services.core_model_root) core_location = services.core_model_root();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (inside[i]) continue;
      if (!core_location || !check_path_in_allowed_roots(plan.targets[i], core_location->root))
        return tl::make_unexpected(fmt::format("Path {} is outside of Velmo data folder {}",
                                               (data_folder / fs::path(items[i].save_path)).string(),
                                               data_folder.string()));
    }
  }

  // 6. Per item: path guards and what is on disk already.
  auto const volume = [&services](fs::path const& path) { return volume_info(path, services.volumes); };
  std::uint64_t credited_sum = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    DownloadItem const& item = items[i];
    std::uint64_t const expected = (item.size && *item.size != 0) ? *item.size : plan.sizes[item.url];
    if (auto checked = check_path_length(plan.targets[i]); !checked) return tl::make_unexpected(checked.error());
    if (auto checked = check_fat_limit(plan.targets[i], expected, volume); !checked)
      return tl::make_unexpected(checked.error());
    auto const [offset, credited] = credit_on_disk(item, plan.targets[i], expected, inputs.resume, services.hub);
    // Filled only for a resumed task, so step 8 may index it only under the same condition.
    if (inputs.resume) plan.resume_offsets.push_back(offset);
    plan.credited.push_back(credited);
    credited_sum += credited;
  }

  // 7. Free space.
  std::uint64_t const required = required_free_space(plan.total, credited_sum);
  std::optional<std::uint64_t> available;
  if (asked_core && core_location) {
    available = core_location->free_bytes;
  } else if (required > 0) {
    fs::path const measured = plan.targets.empty() ? data_folder : plan.targets.front();
    available = available_space(measured, services.volumes);
    if (!available)
      QC_LOG_WARN(kVolumeTarget, "Could not measure free space for {}; letting the download try", measured.string());
  }
  if (auto checked = check_free_space(available, required); !checked) return tl::make_unexpected(checked.error());

  // 8. What a resumed task already has.
  if (inputs.resume && plan.total != 0) {
    // Every offset is stored before the single event is sent, so the first figure shown covers the
    // whole task.
    for (std::size_t i = 0; i < items.size(); ++i)
      plan.progress->set_file_progress(progress_key(inputs.task_id, i), plan.resume_offsets[i]);
    plan.progress->emit_total();
  }
  return plan;
}

}  // namespace qc::downloads
