// qc-download-runner: runs one download task in a process of its own, for the tests and the
// benchmark that kill a download half-way.
//
//   qc-download-runner --data DIR --url URL --save PATH [--size N] [--sha256 HEX] [--task ID]
//                      [--min-multi BYTES] [--segment BYTES] [--progress-ms N] [--map-save-ms N]
//                      [--no-resume]
//
// Prints every event as "<name> <JSON payload>" on a line of its own, then "result ok" or
// "result error <text>", and exits 0 on success, 1 on failure.

#include "core/downloads/downloads.h"

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
  using namespace qc::downloads;
  std::string data, url, save, task = "runner";
  DownloadItem item;
  DownloadTuning tuning = fixed_download_tuning();
  bool resume = true;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--data")
      data = value();
    else if (arg == "--url")
      item.url = value();
    else if (arg == "--save")
      item.save_path = value();
    else if (arg == "--size")
      item.size = std::stoull(value());
    else if (arg == "--sha256")
      item.sha256 = value();
    else if (arg == "--task")
      task = value();
    else if (arg == "--min-multi")
      tuning.multi_connection_min_size = std::stoull(value());
    else if (arg == "--segment")
      tuning.segment_size = std::stoull(value());
    else if (arg == "--progress-ms")
      tuning.progress_interval = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--map-save-ms")
      tuning.map_save_interval = std::chrono::milliseconds(std::stoll(value()));
    else if (arg == "--no-resume")
      resume = false;
    else {
      std::cerr << "unknown argument " << arg << "\n";
      return 2;
    }
  }
  qc::http::Engine engine;
  DownloadTaskRegistry registry;
  std::mutex out;
  DownloadServices services;
  services.http = &engine;
  services.clock = &qc::utils::real_clock();
  services.registry = &registry;
  services.data_folder = [&] { return std::filesystem::path(data); };
  services.events = [&](std::string_view name, nlohmann::ordered_json const& payload) {
    std::lock_guard const lock(out);
    std::cout << name << ' ' << payload.dump() << std::endl;
  };
  services.tuning = tuning;
  auto result = download_files(services, {item}, task, {}, resume);
  std::lock_guard const lock(out);
  if (result) {
    std::cout << "result ok" << std::endl;
    return 0;
  }
  std::cout << "result error " << result.error() << std::endl;
  return 1;
}
