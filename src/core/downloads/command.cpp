/*
 * Runs a download task of several files and offers the small disk-space and proxy queries beside
 * it. download_files registers the task, checks the headers, plans the targets and sizes, and
 * starts one thread per item. Each thread reports through two promises, first for the download and
 * then for the verification with the move onto the destination. The calling thread collects the
 * downloads in item order, announces validation, collects the verifications and joins the threads.
 * A failure cancels a child token shared by the file threads, so the task's own token stays
 * unfired and the task does not count as cancelled.
 */
#include "core/downloads/downloads.h"

#include "core/downloads/log_targets.h"
#include "core/downloads/proxy.h"
#include "core/downloads/request.h"
#include "core/downloads/verify.h"
#include "utils/log.h"
#include "utils/path.h"

#include <fmt/format.h>

#include <unistd.h>

#include <exception>
#include <future>
#include <thread>

namespace qc::downloads {

namespace fs = std::filesystem;

namespace {

// How one phase of a file task ended; Abnormal when its thread failed unexpectedly.
template <class T>
struct Ended {
  // Failed carries an error that the phase returned; Abnormal carries the text of an exception
  // that escaped it.
  enum class Kind { Ok, Failed, Abnormal } kind = Kind::Ok;
  T value{};
  std::string message;
};

struct Downloaded {
  // Tells the collecting thread whether the second promise will be fulfilled; waiting on it when
  // this is false would block for good.
  bool verification_started = false;
};

// One item: the download, then (unless the file was found complete) its verification and the
// move onto the destination. The destination lock is held throughout.
struct FileTask {
  std::promise<Ended<Downloaded>> downloaded;
  std::promise<Ended<bool>> verified;
  std::thread thread;
};

std::string what_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (std::exception const& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Fulfils `downloaded` exactly once, and `verified` only after a download that still needs
// checking. Nothing may be thrown out of here, since an exception leaving a thread's function ends
// the process; the catch turns it into an Abnormal result.
void run_file_task(FileTask& task, FileJob const& job, DownloadServices const& services) {
  bool downloaded_sent = false;
  try {
    auto outcome = download_file(job, services.engine());
    if (!outcome) {
      task.downloaded.set_value({Ended<Downloaded>::Kind::Failed, {}, outcome.error()});
      return;
    }
    DownloadedFile const& file = outcome->file;
    bool const verify = !file.skip_validation;
    // Reported before verification begins, so the caller can count this download as finished while
    // the checks run.
    task.downloaded.set_value({Ended<Downloaded>::Kind::Ok, {verify}, {}});
    downloaded_sent = true;
    if (!verify) return;
    utils::Clock& clock = *services.clock;
    fs::path const checked = data_path(file);
    auto verified = verify_download(job.item, checked, job.token);
    if (!verified) {
      // A check that stopped because of cancellation says nothing about the content, so the file
      // is kept; only a real mismatch removes it.
      if (!job.token.cancelled()) {
        // A file that fails its checks is of no use: it goes, and its folder when now empty.
        QC_LOG_WARN(kCommandsTarget, "Validation failed ({}); removing {}", verified.error(), checked.string());
        discard_download(file, clock);
        (void)::rmdir(checked.parent_path().c_str());
      }
      task.verified.set_value({Ended<bool>::Kind::Failed, false, verified.error()});
      return;
    }
    if (auto moved = finalize_download(file, clock); !moved) {
      task.verified.set_value({Ended<bool>::Kind::Failed, false, moved.error()});
      return;
    }
    task.verified.set_value({Ended<bool>::Kind::Ok, true, {}});
  } catch (...) {
    std::string const reason = what_of(std::current_exception());
    // A promise accepts one value, so the flag picks the one that is still open.
    if (!downloaded_sent)
      task.downloaded.set_value({Ended<Downloaded>::Kind::Abnormal, {}, reason});
    else
      task.verified.set_value({Ended<bool>::Kind::Abnormal, false, reason});
  }
}

// Takes the first model id that an item gives, otherwise the folder of the first item:
// "models/foo/a.gguf" gives "foo". A bare "a.gguf" has no folder and gives "unknown", as does an
// empty list.
std::string model_id_of(std::vector<DownloadItem> const& items) {
  for (auto const& item : items)
    if (item.model_id) return *item.model_id;
  if (!items.empty()) {
    std::string const folder = fs::path(items.front().save_path).parent_path().filename().string();
    if (!folder.empty()) return folder;
  }
  return "unknown";
}

tl::expected<void, std::string> run_download_task(DownloadServices const& services,
                                                  std::vector<DownloadItem> const& items, std::string const& task_id,
                                                  std::map<std::string, std::string> const& header_map, bool resume,
                                                  CancelToken const& task_token) {
  QC_LOG_INFO(kCommandsTarget, "Start download task: {}", task_id);
  std::vector<http::Header> headers;
  for (auto const& [name, value] : header_map) {
    // Headers are checked before planning and before a thread exists, so a bad one can return
    // directly without stopping anything.
    if (auto checked = check_request_header(name, value); !checked)
      return tl::make_unexpected("Error: " + checked.error());
    headers.push_back(http::Header{name, value});
  }
  std::string const event_name = download_event_name(task_id);
  StageEmitter const stage = make_stage_emitter(services.events, event_name);

  PlanInputs inputs;
  inputs.items = &items;
  inputs.headers = &headers;
  inputs.token = task_token;
  inputs.stage = stage;
  inputs.task_id = task_id;
  inputs.resume = resume;
  auto plan = plan_download_task(services, inputs);
  if (!plan) return tl::make_unexpected(plan.error());

  // Every file task runs under a child of the task's token, so that a failure can stop the
  // others without the task counting as cancelled.
  CancelToken const work = task_token.child();
  // Sized once and not resized afterwards, because the threads keep pointers to its elements.
  std::vector<FileJob> jobs(items.size());
  std::vector<std::unique_ptr<FileTask>> tasks;
  for (std::size_t i = 0; i < items.size(); ++i) {
    FileJob& job = jobs[i];
    job.item = items[i];
    job.destination = plan->targets[i];
    job.headers = headers;
    job.tuning = services.tuning;
    job.token = work;
    job.stage = make_stage_emitter(services.events, event_name);
    job.progress = plan->progress;
    job.progress_key = progress_key(task_id, i);
    job.resume = resume;
    // A URL without a planned size is passed on as 0.
    auto const size = plan->sizes.find(items[i].url);
    job.probed_size = size == plan->sizes.end() ? 0 : size->second;
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto task = std::make_unique<FileTask>();
    // The thread keeps this raw pointer. It stays valid while `tasks` grows, because the vector
    // moves the unique_ptr and not the FileTask.
    FileTask* raw = task.get();
    FileJob const* job = &jobs[i];
    task->thread = std::thread([raw, job, &services] { run_file_task(*raw, *job, services); });
    tasks.push_back(std::move(task));
  }
  // Needed before each early return below: destroying a std::thread that is still joinable ends
  // the process, and the threads use `jobs` and `services`. Cancelling first keeps the joins from
  // waiting for whole downloads.
  auto stop_all = [&] {
    work.cancel();
    for (auto& task : tasks)
      if (task->thread.joinable()) task->thread.join();
  };

  std::vector<std::size_t> verifying;
  // Results are taken in item order, so of several failed downloads the one with the lowest index
  // is returned, whichever failed first.
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto const ended = tasks[i]->downloaded.get_future().get();
    if (ended.kind == Ended<Downloaded>::Kind::Abnormal) {
      stop_all();
      return tl::make_unexpected("Task join error: " + ended.message);
    }
    if (ended.kind == Ended<Downloaded>::Kind::Failed) {
      stop_all();
      return tl::make_unexpected(ended.message);
    }
    if (ended.value.verification_started) verifying.push_back(i);
  }
  // One item with a declared size or hash is enough for the event. Without one the event and its
  // log line are left out, but the verification results are still awaited below.
  bool const declares =
      std::any_of(items.begin(), items.end(), [](auto const& item) { return item.size || item.sha256; });
  if (!verifying.empty() && declares) {
    std::string const model_id = model_id_of(items);
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["modelId"] = model_id;
    payload["downloadType"] = "Model";
    emit_event(services.events, "onModelValidationStarted", payload);
    QC_LOG_INFO(kCommandsTarget, "Starting validation for model: {}", model_id);
  }
  for (std::size_t const i : verifying) {
    auto const ended = tasks[i]->verified.get_future().get();
    if (ended.kind == Ended<bool>::Kind::Abnormal) {
      stop_all();
      return tl::make_unexpected("Validation task join error: " + ended.message);
    }
    if (ended.kind == Ended<bool>::Kind::Failed) {
      stop_all();
      return tl::make_unexpected(ended.message);
    }
  }
  for (auto& task : tasks)
    if (task->thread.joinable()) task->thread.join();
  // Sent after the joins, so no file thread is still running when the total goes out.
  plan->progress->emit_total();
  return {};
}

}  // namespace

tl::expected<void, std::string> download_files(DownloadServices const& services, std::vector<DownloadItem> const& items,
                                               std::string const& task_id,
                                               std::map<std::string, std::string> const& headers, bool resume) {
  // Registering supersedes a running task with the same id. The entry is kept because
  // unregistering removes the id only if it still belongs to this run.
  DownloadTaskEntry const entry = services.registry->register_download_task(task_id);
  auto result = run_download_task(services, items, task_id, headers, resume, entry.token);
  services.registry->unregister_download_task(task_id, entry);
  // Tells a user's cancel from a replacement; both fire the token, but only a replacement sets the
  // flag. A failed file fires neither, and `result` is returned unchanged in every case.
  if (entry.token.cancelled()) {
    if (entry.superseded->load()) {
      QC_LOG_INFO(kCommandsTarget,
                  "Download task {} was superseded by a newer task for the same id; leaving its files alone", task_id);
    } else {
      fs::path const data_folder = services.data_folder();
      for (auto const& item : items)
        QC_LOG_INFO(kCommandsTarget, "Download cancelled, keeping partial and finished files for {}",
                    (data_folder / fs::path(item.save_path)).string());
    }
  }
  return result;
}

tl::expected<void, std::string> cancel_download_task(DownloadServices const& services, std::string const& task_id) {
  return services.registry->cancel_download_task(task_id);
}

tl::expected<DiskSpaceInfo, std::string> get_disk_space_info(DownloadServices const& services,
                                                             std::string const& path) {
  // A relative path is taken below the data folder, while an absolute one replaces it: with /data,
  // "models" gives /data/models and "/mnt/x" stays /mnt/x.
  fs::path const resolved = utils::normalize_path(services.data_folder() / fs::path(path));
  auto info = volume_info(resolved, services.volumes);
  if (!info) return tl::make_unexpected(info.error());
  return DiskSpaceInfo{info->free_bytes, info->total_bytes, info->fs_name, info->volume_root};
}

FreeSpaceReport get_download_free_space(DownloadServices const& services) {
  // The headroom is reported beside the free space and is not subtracted from it here.
  return FreeSpaceReport{available_space(services.data_folder(), services.volumes), kFreeSpaceHeadroom};
}

tl::expected<ProxyTestResult, std::string> test_proxy(DownloadServices const& services, ProxyConfig const& config) {
  return test_proxy_connection(*services.http, config, services.proxy_probe_url);
}

}  // namespace qc::downloads
