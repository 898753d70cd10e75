// bench_downloads: one large file from the loopback file server, every connection throttled by
// the server to the same rate (as real hosts do) and otherwise fault-free:
//
//   1. our 8-connection download (download_files with the fixed tuning) against `aria2c -x8 -s8`
//      and against a single `curl`, in the same run;
//   2. the bytes fetched again after a cancel at 50 % (in-process, then a resume) and after a
//      SIGKILL at 50 % (qc-download-runner killed, then run again), and the same SIGKILL for
//      aria2c (then `aria2c -c`).
//
//   bench_downloads [--size-mib N] [--rate BYTES_PER_SECOND] [--runs N] [--no-curl] [--no-aria2]
//                   [--no-throughput]
//
// The bytes "fetched again" are the body bytes the server sent in both runs minus the file's size;
// "beyond the missing" are the bytes of the second run minus what the first one had persisted
// (for us read from the segment map, which is what the resume trusts).

#include "core/downloads/downloads.h"
#include "core/downloads/segments.h"
#include "testing/file-server/file_server.h"
#include "utils/process.h"

#include <fmt/format.h>

#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qc;
using Clock = std::chrono::steady_clock;

struct Options {
  std::uint64_t size = std::uint64_t{1} << 30;
  std::uint64_t rate = 20'000'000;
  bool curl = true;
  bool aria2 = true;
  int runs = 3;  // tries of ours and of aria2c; the best counts
  bool throughput = true;
};

constexpr std::uint64_t SEED = 42;  // of the served file's generated content

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool have_program(std::string const& name) {
  return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

utils::SpawnOptions quiet(std::vector<std::string> argv) {
  utils::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdin_mode = utils::Stdio::Null;
  options.stdout_mode = utils::Stdio::Null;
  options.stderr_mode = utils::Stdio::Null;
  return options;
}

// Runs a program to its end; its wall time, or nothing when it failed.
std::optional<double> time_program(std::vector<std::string> argv) {
  auto const start = Clock::now();
  auto child = utils::spawn_process(quiet(std::move(argv)));
  if (!child) return std::nullopt;
  auto status = child->wait();
  if (!status || !status->success()) return std::nullopt;
  return seconds_since(start);
}

// Runs a program until the server has sent `bytes` body bytes since `base`, then SIGKILLs it.
bool kill_program_half_way(std::vector<std::string> argv, testing::FileServer const& server, std::uint64_t base,
                           std::uint64_t bytes) {
  auto child = utils::spawn_process(quiet(std::move(argv)));
  if (!child) return false;
  while (server.body_bytes_sent() - base < bytes) {
    auto done = child->try_wait();
    if (done && *done) return false;  // ended before half-way
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  (void)child->signal(SIGKILL);
  (void)child->wait();
  return true;
}

downloads::DownloadServices services_for(http::Engine& engine, downloads::DownloadTaskRegistry& registry,
                                         fs::path const& data) {
  downloads::DownloadServices s;
  s.http = &engine;
  s.clock = &utils::real_clock();
  s.registry = &registry;
  s.data_folder = [data] { return data; };
  s.events = [](std::string_view, nlohmann::ordered_json const&) {};
  return s;
}

// Bytes persisted according to the segment map next to `target` (0 without one).
std::uint64_t persisted_in_map(fs::path const& target) {
  auto map = downloads::load_segment_map(target);
  if (!map) return 0;
  std::uint64_t sum = 0;
  for (auto const& s : map->segments) sum += s[1] > s[0] ? s[1] - s[0] : 0;
  return sum;
}

// The bytes of the "tmp" file after each segment's persisted mark that already hold the file's
// content: written by the killed run, but not recorded in its map.
std::uint64_t on_disk_beyond_map(fs::path const& target, std::uint64_t seed) {
  auto map = downloads::load_segment_map(target);
  if (!map) return 0;
  std::FILE* file = std::fopen(downloads::sibling_path(target, downloads::kTmpSuffix).c_str(), "rb");
  if (file == nullptr) return 0;
  constexpr std::size_t BLOCK = 65'536;
  std::string block(BLOCK, '\0');
  std::uint64_t beyond = 0;
  for (auto const& s : map->segments) {
    std::uint64_t at = s[1];
    bool matching = true;
    while (matching && at < s[2]) {
      std::size_t const want = static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, s[2] - at));
      if (::fseeko(file, static_cast<off_t>(at), SEEK_SET) != 0) break;
      std::size_t const got = std::fread(block.data(), 1, want, file);
      std::string const expected = testing::generated_bytes(seed, at, got);
      std::size_t same = 0;
      while (same < got && block[same] == expected[same]) ++same;
      beyond += same;
      at += same;
      matching = same == want;
    }
  }
  std::fclose(file);
  return beyond;
}

struct Refetch {
  bool ok = false;
  std::uint64_t first_run = 0;   // body bytes of the interrupted run
  std::uint64_t second_run = 0;  // body bytes of the run that completed the file
  std::uint64_t persisted = 0;   // what the interrupted run left usable (-1: unknown)
  bool persisted_known = false;
  std::optional<std::uint64_t> beyond_map;  // on disk after the map's marks, when measured
};

void print_refetch(std::string_view label, Refetch const& r, std::uint64_t size) {
  if (!r.ok) {
    fmt::print("  {:<28} failed\n", label);
    return;
  }
  std::uint64_t const total = r.first_run + r.second_run;
  std::uint64_t const again = total > size ? total - size : 0;
  fmt::print("  {:<28} first run {:>6.1f} MiB, second run {:>6.1f} MiB, fetched again {:>6.1f} MiB ({:.1f} %)", label,
             r.first_run / 1048576.0, r.second_run / 1048576.0, again / 1048576.0, 100.0 * again / size);
  if (r.persisted_known) {
    std::uint64_t const missing = size - std::min(size, r.persisted);
    std::uint64_t const beyond = r.second_run > missing ? r.second_run - missing : 0;
    fmt::print(", persisted {:.1f} MiB, second run beyond the missing {} bytes", r.persisted / 1048576.0, beyond);
  }
  if (r.beyond_map) {
    // Where the bytes of the first run went: recorded in the map, on disk but not in the map, or
    // never on disk (socket buffers and what the process held when it ended).
    std::uint64_t const kept = r.persisted + *r.beyond_map;
    std::uint64_t const never = r.first_run > kept ? r.first_run - kept : 0;
    fmt::print("\n  {:<28} on disk beyond the map {:.2f} MiB ({:.2f} %), sent but never on disk {:.2f} MiB ({:.2f} %)",
               "", *r.beyond_map / 1048576.0, 100.0 * *r.beyond_map / size, never / 1048576.0, 100.0 * never / size);
  }
  fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string const a = argv[i];
    if (a == "--size-mib" && i + 1 < argc)
      opt.size = std::stoull(argv[++i]) << 20;
    else if (a == "--rate" && i + 1 < argc)
      opt.rate = std::stoull(argv[++i]);
    else if (a == "--no-curl")
      opt.curl = false;
    else if (a == "--no-aria2")
      opt.aria2 = false;
    else if (a == "--runs" && i + 1 < argc)
      opt.runs = std::max(1, std::stoi(argv[++i]));
    else if (a == "--no-throughput")
      opt.throughput = false;
    else {
      std::cerr
          << "usage: bench_downloads [--size-mib N] [--rate BYTES_PER_SECOND] [--runs N] [--no-curl] [--no-aria2] "
             "[--no-throughput]\n";
      return 2;
    }
  }
  opt.aria2 = opt.aria2 && have_program("aria2c");
  opt.curl = opt.curl && have_program("curl");

  std::string pattern = (fs::temp_directory_path() / "qc-bench-downloads-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  fs::path const root = pattern;

  testing::FileServer server({.clock = nullptr, .rate_per_connection = opt.rate});
  server.add_file("/model.bin", {testing::Content::generated(opt.size, SEED)});
  if (!server.start()) return 1;
  std::string const url = server.url("/model.bin");
  fmt::print("bench_downloads: {} MiB, {} bytes/s per connection, {}\n", opt.size >> 20, opt.rate, url);

  http::Engine engine;
  downloads::DownloadTaskRegistry registry;
  downloads::DownloadItem item;
  item.url = url;
  item.size = opt.size;

  // 1. Throughput.
  std::optional<double> ours, aria2, curl;
  // Every tool runs as a process of its own (ours: qc-download-runner, the command's engine with
  // the fixed tuning), timed from its start to its end. Ours and aria2c take turns `runs` times
  // (so that a busy moment of the machine hits both alike); the best try of each counts.
  auto keep_best = [](std::optional<double>& best, std::optional<double> t) {
    if (t && (!best || *t < *best)) best = t;
  };
  for (int run = 0; opt.throughput && run < opt.runs; ++run) {
#ifdef QC_DOWNLOAD_RUNNER
    {
      fs::path const data = root / "ours";
      fs::create_directories(data);
      auto t = time_program({QC_DOWNLOAD_RUNNER, "--data", data.string(), "--url", url, "--save", "model.bin", "--size",
                             std::to_string(opt.size), "--no-resume"});
      std::error_code ec;
      if (t && fs::file_size(data / "model.bin", ec) != opt.size) t.reset();
      fmt::print("  try {}: ours {:.2f} s\n", run + 1, t.value_or(0.0));
      keep_best(ours, t);
      fs::remove_all(data);
    }
#endif
    if (opt.aria2) {
      fs::path const dir = root / "aria2";
      fs::create_directories(dir);
      auto t = time_program({"aria2c", "-x8", "-s8", "--dir", dir.string(), "--out", "model.bin",
                             "--allow-overwrite=true", "--auto-file-renaming=false", "--console-log-level=error",
                             "--summary-interval=0", "--download-result=hide", url});
      fmt::print("  try {}: aria2c {:.2f} s\n", run + 1, t.value_or(0.0));
      keep_best(aria2, t);
      fs::remove_all(dir);
    }
  }
  if (opt.curl && opt.throughput) {
    fs::path const file = root / "curl.bin";
    curl = time_program({"curl", "-sS", "-o", file.string(), url});
    fs::remove(file);
  }
  auto mibs = [&](std::optional<double> t) { return t ? (opt.size / 1048576.0) / *t : 0.0; };
  auto row = [&](std::string_view name, std::optional<double> t) {
    if (t)
      fmt::print("  {:<28} {:>7.2f} s  {:>8.1f} MiB/s\n", name, *t, mibs(t));
    else
      fmt::print("  {:<28} not run or failed\n", name);
  };
  fmt::print("throughput\n");
  row("ours (8 connections)", ours);
  row("aria2c -x8 -s8", aria2);
  row("curl (1 connection)", curl);
  if (ours && aria2) fmt::print("  ratio ours / aria2c throughput: {:.2f}x\n", *aria2 / *ours);
  if (ours && curl) fmt::print("  ratio ours / curl throughput:   {:.2f}x\n", *curl / *ours);

  // 2. Bytes fetched again.
  fmt::print("after an interruption at 50 %\n");
  std::uint64_t const half = opt.size / 2;
  {
    // A cancel through the registry, then a resume.
    fs::path const data = root / "cancel";
    fs::create_directories(data);
    auto services = services_for(engine, registry, data);
    item.save_path = "model.bin";
    Refetch r;
    std::uint64_t const base = server.body_bytes_sent();
    std::atomic<bool> done{false};
    std::thread canceller([&] {
      while (!done.load() && server.body_bytes_sent() - base < half)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      (void)registry.cancel_download_task("cancel");
    });
    auto first = downloads::download_files(services, {item}, "cancel", {}, true);
    done.store(true);
    canceller.join();
    r.first_run = server.body_bytes_sent() - base;
    r.persisted = persisted_in_map(data / "model.bin");
    r.persisted_known = true;
    std::uint64_t const base2 = server.body_bytes_sent();
    auto second = downloads::download_files(services, {item}, "cancel", {}, true);
    r.second_run = server.body_bytes_sent() - base2;
    r.ok = !first && second && fs::file_size(data / "model.bin") == opt.size;
    print_refetch("ours, cancel + resume", r, opt.size);
    fs::remove_all(data);
  }
#ifdef QC_DOWNLOAD_RUNNER
  {
    fs::path const data = root / "kill";
    fs::create_directories(data);
    std::vector<std::string> const args{QC_DOWNLOAD_RUNNER, "--data", data.string(),           "--url", url, "--save",
                                        "model.bin",        "--size", std::to_string(opt.size)};
    Refetch r;
    std::uint64_t const base = server.body_bytes_sent();
    bool const killed = kill_program_half_way(args, server, base, half);
    r.first_run = server.body_bytes_sent() - base;
    r.persisted = persisted_in_map(data / "model.bin");
    r.persisted_known = true;
    r.beyond_map = on_disk_beyond_map(data / "model.bin", SEED);
    std::uint64_t const base2 = server.body_bytes_sent();
    bool const finished = time_program(args).has_value();
    r.second_run = server.body_bytes_sent() - base2;
    r.ok = killed && finished && fs::file_size(data / "model.bin") == opt.size;
    print_refetch("ours, SIGKILL + run again", r, opt.size);
    fs::remove_all(data);
  }
#endif
  if (opt.aria2) {
    fs::path const dir = root / "aria2-kill";
    fs::create_directories(dir);
    std::vector<std::string> args{"aria2c",
                                  "-x8",
                                  "-s8",
                                  "-c",
                                  "--dir",
                                  dir.string(),
                                  "--out",
                                  "model.bin",
                                  "--auto-file-renaming=false",
                                  "--console-log-level=error",
                                  "--summary-interval=0",
                                  "--download-result=hide",
                                  url};
    Refetch r;
    std::uint64_t const base = server.body_bytes_sent();
    bool const killed = kill_program_half_way(args, server, base, half);
    r.first_run = server.body_bytes_sent() - base;
    std::uint64_t const base2 = server.body_bytes_sent();
    bool const finished = time_program(args).has_value();
    r.second_run = server.body_bytes_sent() - base2;
    r.ok = killed && finished;
    print_refetch("aria2c, SIGKILL + aria2c -c", r, opt.size);
    fs::remove_all(dir);
  }
  server.stop();
  fs::remove_all(root);
  return ours || !opt.throughput ? 0 : 1;
}
