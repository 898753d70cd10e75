/*
 * Runs a host inside the test's process over a temporary folder. start() points the environment at
 * the folder before it creates the host, call() passes commands to harness::call, and stop() shuts
 * the host down before it clears the folder. call() dereferences the host, so start() must have
 * returned an empty text first.
 */
#include "testing/harness/temp_host.h"

#include "testing/processes/processes.h"
#include "utils/log.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace qc::harness {

namespace fs = std::filesystem;

std::string TempHost::start(std::string const& prefix, std::function<void(lib::HostOptions&)> const& adjust) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the final name into `pattern` itself.
  if (::mkdtemp(pattern.data()) == nullptr) return "mkdtemp " + pattern + " failed";
  tmp = fs::canonical(pattern);
  env.set("QUORIX_CHAT_PROFILE_DIR", (tmp / "profile").string())
      .set("HOME", (tmp / "home").string())
      .set("XDG_CONFIG_HOME", (tmp / "config").string());
  lib::HostOptions options;
  options.services.settings.environment = &env;
  options.services.resource_folder = tmp / "resources";
  options.adjust_logger = [](log::LoggerConfig& c) { c.stdout_output = false; };
  options.runtime = utils::Runtime::Options{2, 2};
  // Only a test of the MCP start-up turns it on (in `adjust`).
  options.start_mcp_servers = false;
  if (adjust) adjust(options);
  auto created = lib::Host::create(std::move(options));
  if (!created) return created.error().empty() ? std::string("the host was not created") : created.error();
  host = std::move(*created);
  return {};
}

void TempHost::stop() {
  if (host) host->shutdown();
  host.reset();
  // Empty when start() never got a folder. Processes go first, as they could still write there; a
  // failed removal is ignored.
  if (!tmp.empty()) {
    // A core the host launched and did not stop, and anything else the test started there.
    for (auto const& left : qc::testing::end_processes_below(tmp))
      std::fprintf(stderr, "[temp-host] ended a process left below %s: %s\n", tmp.c_str(), left.c_str());
    std::error_code ec;
    fs::remove_all(tmp, ec);
  }
}

shell::Answer TempHost::call(std::string const& command, shell::Json const& args, std::string const& window) {
  return harness::call(*host, command, args.dump(), window).answer;
}

}  // namespace qc::harness
