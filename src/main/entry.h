#pragma once

// The program entry's preparations, before anything else runs: the error-report client start,
// the fatal-error hook, and keeping loopback addresses out of every proxy.

#include <exception>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

namespace qc::entry {

// The build's environment name: "production" for releases, "development" otherwise.
#ifndef QC_ENVIRONMENT_NAME
#define QC_ENVIRONMENT_NAME "production"
#endif
inline constexpr std::string_view kEnvironmentName = QC_ENVIRONMENT_NAME;

// What `quorix-chat --help` prints.
inline constexpr std::string_view kUsage =
    "Usage: quorix-chat [--headless] [--port <port>] [<link>...]\n"
    "\n"
    "Starts Quorix Chat: a window when a display is available, the headless host otherwise (it\n"
    "prints the address to open in a browser). A start while Quorix Chat runs hands its links to\n"
    "the running instance and ends.\n"
    "\n"
    "  --headless       serve the application to a browser on 127.0.0.1, even with a display\n"
    "  --port <port>    the headless host's port (default: the port of the last start, or a free one)\n"
    "  -h, --help       print this text and end\n"
    "\n"
    "Environment: QUORIX_CHAT_PROFILE_DIR keeps the web view's data in a profile folder of its own.\n";

inline constexpr std::string_view kProxyExclusion = "localhost,127.0.0.1,::1,0.0.0.0";
inline constexpr std::string_view kPanicTarget = "Quorix_Chat";

// The new value of NO_PROXY or no_proxy: "<value>,<exclusion list>" for a set, non-empty, valid
// UTF-8 value; the exclusion list alone otherwise. Entries already present are not looked for.
[[nodiscard]] std::string with_loopback_exclusion(std::optional<std::string_view> value);

// Sets NO_PROXY and then no_proxy in the process environment by that rule.
void apply_loopback_proxy_exclusion();

// Starts the error-report client unless the environment name is "development"; answers whether a
// client was started (then error_client_started() is true). `start_client` is the client's start;
// none is built yet, so the program passes none.
bool start_error_reporting(std::string_view environment_name, std::function<bool()> const& start_client);
[[nodiscard]] bool error_client_started();

// The payload of a fatal error as text: the message of a std::exception or of a thrown text,
// "unknown panic payload" otherwise.
[[nodiscard]] std::string panic_payload_text(std::exception_ptr const& error);

// The two lines the hook logs: "Application panic: <text>" and "Panic location: <file>:<line>:<column>".
[[nodiscard]] std::vector<std::string> panic_lines(std::string_view text, std::optional<std::source_location> where);

// The hook that runs after the log lines: the error-report client's capture of the fatal error
// (it sends it before the process ends). Empty: none.
using FatalCapture = std::function<void(std::string_view text)>;

// Installs the hook: std::set_terminate (chaining to the handler it replaces) and handlers of the
// fatal signals, which write what they can to standard error and then let the signal end the
// process as before. A fatal error is logged when logging is set up (not before), then handed
// to `capture` either way.
void install_fatal_error_hook(FatalCapture capture = {});

// Ends the program with a fatal error: logs it through the hook, hands it to the capture and
// aborts.
[[noreturn]] void fatal_error(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace qc::entry
