// qc-threads-crash-host <folder>: a headless host over <folder> (profile, home, config and
// resources below it, as the dispatcher tests lay them out) that reads one command a line from
// standard input, "<seq> <command> <json arguments>", runs each at once (many may run together,
// as the page's calls do) and answers each on standard output with one line, "<seq> ok <json>"
// or "<seq> err <json text>", once the command has answered. End of input shuts the host down.
// The crash test kills it at random moments.

#include "lib/host.h"
#include "platform/known_folders/environment.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using qc::shell::Json;

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fprintf(stderr, "usage: qc-threads-crash-host <folder>\n");
    return 2;
  }
  // Answers go to the standard output this program was given; anything else printed goes to
  // standard error, so that no stray line can be read as an answer.
  FILE* answers = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  if (answers == nullptr) return 2;

  fs::path const root = argv[1];
  qc::platform::FakeEnvironment env;
  env.set("QUORIX_CHAT_PROFILE_DIR", (root / "profile").string())
      .set("HOME", (root / "home").string())
      .set("XDG_CONFIG_HOME", (root / "config").string());
  qc::lib::HostOptions options;
  options.services.settings.environment = &env;
  options.services.resource_folder = root / "resources";
  options.adjust_logger = [](qc::log::LoggerConfig& c) { c.stdout_output = false; };
  options.runtime = qc::utils::Runtime::Options{4, 4};
  options.start_mcp_servers = false;
  auto created = qc::lib::Host::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "the host did not start: %s\n", created.error().c_str());
    return 2;
  }
  auto& host = **created;
  qc::shell::App& app = host.app();

  std::mutex out_mutex;
  auto answer = [&](std::string const& seq, qc::shell::Answer const& a) {
    std::string line = seq;
    line += a.is_error() ? " err " : " ok ";
    line += a.is_error() ? Json(a.error_message()).dump() : a.json().dump();
    line += '\n';
    std::lock_guard lock(out_mutex);
    std::fputs(line.c_str(), answers);
    std::fflush(answers);
  };
  std::fputs("ready\n", answers);
  std::fflush(answers);

  std::thread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::size_t const a = line.find(' ');
      std::size_t const b = a == std::string::npos ? a : line.find(' ', a + 1);
      if (b == std::string::npos) continue;
      std::string seq = line.substr(0, a);
      qc::shell::CommandCall c;
      c.name = line.substr(a + 1, b - a - 1);
      c.payload = Json::parse(line.substr(b + 1), nullptr, false);
      c.caller = qc::shell::CallerInfo{"main", ""};
      c.reply = qc::shell::Reply([&answer, seq](qc::shell::Answer a) { answer(seq, a); });
      app.main_loop().post([&app, c = std::move(c)]() mutable { app.invoke(std::move(c)); });
    }
    app.main_loop().post([&app] { app.main_loop().quit(); });
  });
  app.main_loop().run();
  reader.join();
  host.shutdown();
  return 0;
}
