// qc-file-server: the loopback file server of the download tests as a program.
//
//   qc-file-server [--port N] [--rate BYTES_PER_SECOND]
//                  [--generate /PATH=SIZE[:SEED]]... [--serve /PATH=FILE]...
//                  [--fault /PATH=JSON]...
//
// Prints "http://127.0.0.1:<port>" on a line of its own once it listens, then serves until it
// gets SIGINT or SIGTERM, or its standard input ends. A fault is a JSON object with the members
// of qc::testing::Fault: match ("any", "head", "get", "ranged", "unranged", "resumed"), skip,
// times, status, body, ignore_range, no_content_length, content_range, drop_after, stall_after,
// pace_bytes with pace_ms, switch_to_version.

#include "testing/file-server/file_server.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace {

using qc::testing::Content;
using qc::testing::Fault;

// The handler only sets this flag, of a type a signal handler may write; the wait loop in main
// reads it and does the real shutdown outside signal context.
volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Ends the process with status 2. Being noreturn, it lets callers carry on after a check with no
// else branch and no dummy return value.
[[noreturn]] void usage(std::string const& problem) {
  std::cerr << "qc-file-server: " << problem << "\n";
  std::exit(2);
}

// Splits at the first '=', so the value may hold more of them: "/a=x=1" gives "/a" and "x=1". An
// empty value passes, an empty path does not.
std::pair<std::string, std::string> split_assignment(std::string const& text) {
  auto const eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || text[0] != '/') usage("expected /PATH=VALUE, got " + text);
  return {text.substr(0, eq), text.substr(eq + 1)};
}

// Members missing from the JSON take the defaults given here, or keep those of Fault where the
// code asks contains() first.
Fault fault_from_json(std::string const& text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (nlohmann::json::exception const& e) {
    usage(std::string("bad fault JSON: ") + e.what());
  }
  Fault f;
  std::string const match = j.value("match", "any");
  if (match == "any")
    f.match = Fault::Match::Any;
  else if (match == "head")
    f.match = Fault::Match::Head;
  else if (match == "get")
    f.match = Fault::Match::Get;
  else if (match == "ranged")
    f.match = Fault::Match::Ranged;
  else if (match == "unranged")
    f.match = Fault::Match::Unranged;
  else if (match == "resumed")
    f.match = Fault::Match::Resumed;
  else
    usage("unknown match " + match);
  f.skip = j.value("skip", 0);
  f.times = j.value("times", -1);
  f.status = j.value("status", 0);
  f.body = j.value("body", "");
  f.ignore_range = j.value("ignore_range", false);
  f.no_content_length = j.value("no_content_length", false);
  if (j.contains("content_range")) f.content_range = j["content_range"].get<std::string>();
  if (j.contains("drop_after")) f.drop_after = j["drop_after"].get<std::uint64_t>();
  if (j.contains("stall_after")) f.stall_after = j["stall_after"].get<std::uint64_t>();
  // pace_ms counts only beside pace_bytes: {"pace_bytes":4096} gives 4096 bytes with 1000 ms,
  // while pace_ms alone leaves the pace unset.
  if (j.contains("pace_bytes"))
    f.pace =
        qc::testing::Pace{j["pace_bytes"].get<std::uint64_t>(), std::chrono::milliseconds(j.value("pace_ms", 1000))};
  if (j.contains("switch_to_version")) f.switch_to_version = j["switch_to_version"].get<std::size_t>();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  std::uint64_t rate = 0;
  // Files and faults are gathered first and given to the server after the loop, so a --fault may
  // stand before the option that adds its file.
  std::vector<std::pair<std::string, Content>> files;
  std::vector<std::pair<std::string, Fault>> faults;
  for (int i = 1; i < argc; ++i) {
    std::string const arg = argv[i];
    // Takes the next argument and advances i by reference, so the loop does not read the value as
    // an option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--port") {
      port = static_cast<std::uint16_t>(std::stoul(value()));
    } else if (arg == "--rate") {
      rate = std::stoull(value());
    } else if (arg == "--generate") {
      auto [path, spec] = split_assignment(value());
      // "1000:7" gives size 1000 and seed 7. Without a colon, substr(0, npos) is the whole text
      // and the seed is 1.
      auto const colon = spec.find(':');
      std::uint64_t const size = std::stoull(spec.substr(0, colon));
      std::uint64_t const seed = colon == std::string::npos ? 1 : std::stoull(spec.substr(colon + 1));
      files.emplace_back(path, Content::generated(size, seed));
    } else if (arg == "--serve") {
      auto [path, file] = split_assignment(value());
      files.emplace_back(path, Content::on_disk(file));
    } else if (arg == "--fault") {
      auto [path, spec] = split_assignment(value());
      faults.emplace_back(path, fault_from_json(spec));
    } else {
      usage("unknown argument " + arg);
    }
  }
  qc::testing::FileServer server({.rate_per_connection = rate});
  for (auto& [path, content] : files) server.add_file(path, {content});
  // Must follow the add_file loop, because a fault for a path without a file is refused and ends
  // the program.
  for (auto& [path, fault] : faults)
    if (!server.add_fault(path, fault)) usage("--fault names " + path + ", which serves no file");
  if (auto started = server.start(port); !started) usage(started.error());
  // Installed before the address is printed, so a parent that has read the address can already
  // stop the program by signal.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // The port comes from the server because the option may have been left at 0. endl flushes, which
  // a parent reading through a pipe needs.
  std::cout << "http://127.0.0.1:" << server.port() << std::endl;
  while (!g_stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    // The 200 ms limit makes the loop look at g_stop again even when no input comes and the signal
    // did not interrupt this call.
    int const ready = ::poll(&p, 1, 200);
    if (ready > 0) {
      char c;
      // Input bytes are read and dropped; 0 (end of input) or an error ends the loop, so the
      // server does not outlive a parent that closes the pipe.
      if (::read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  server.stop();
  return 0;
}
