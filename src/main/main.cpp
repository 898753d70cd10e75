// quorix-chat: the host program.

#include "core/telemetry/error_report_client.h"
#include "lib/run.h"
#include "main/entry.h"
#if QC_HAVE_DESKTOP
#include "platform/desktop/desktop.h"
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

int main(int argc, char** argv) {
  qc::lib::RunOptions options;
  bool headless = false;
  for (int i = 0; i < argc; ++i) options.argv.emplace_back(argv[i]);
  for (int i = 1; i < argc; ++i) {
    std::string_view const a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(qc::entry::kUsage.data(), stdout);
      return 0;
    }
    if (a == "--headless") {
      headless = true;
      continue;
    }
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      unsigned long const p = std::strtoul(argv[++i], &end, 10);
      if (!end || *end != '\0' || p > 65535) {
        std::fprintf(stderr, "--port needs a number from 0 to 65535\n");
        return 2;
      }
      options.port = static_cast<std::uint16_t>(p);
      continue;
    }
    options.args.emplace_back(a);
  }

  // A closed pipe of a child or a peer must never end the program.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. The error-report client (none is built yet).
  qc::entry::start_error_reporting(qc::entry::kEnvironmentName,
                                   [] { return qc::telemetry::start_process_error_reporting({}); });
  // 2. The fatal-error hook.
  qc::entry::install_fatal_error_hook([](std::string_view text) { qc::telemetry::capture_process_fatal(text); });
  // 3. Loopback addresses never go through a proxy, for this process and every child.
  qc::entry::apply_loopback_proxy_exclusion();
  // The windows go on the display when there is one, unless the headless back-end was asked for.
#if QC_HAVE_DESKTOP
  options.desktop = !headless && qc::desktop::display_available();
#else
  (void)headless;
#endif
  // 4. The run step.
  return qc::lib::run(options);
}
