/*
 * Turns the ways the process can die into readable reports, and prepares the error client and the
 * proxy variables beforehand. An uncaught exception or a fatal_error call is logged and captured
 * before the process aborts or the earlier terminate handler runs. A fatal signal gets only one
 * line on standard error, since logging and capturing are not async-signal-safe. An abort raises
 * SIGABRT, so once the hook is installed it passes through the signal handler too.
 */
#include "main/entry.h"

#include "utils/log.h"
#include "utils/text.h"

#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace qc::entry {

namespace {

std::atomic<bool> g_error_client_started{false};
std::terminate_handler g_previous_terminate = nullptr;
// Set once, before any other thread exists; read by the failing thread.
FatalCapture* g_capture = nullptr;

void capture(std::string_view text) {
  // The pointer is null before installation, and calling an empty std::function would throw, so
  // both are checked.
  if (g_capture && *g_capture) (*g_capture)(text);
}

void log_panic(std::string_view text, std::optional<std::source_location> where) {
  if (!log::enabled(kPanicTarget, log::Level::Error)) return;
  for (std::string const& line : panic_lines(text, where)) log::write(kPanicTarget, log::Level::Error, line);
  log::flush();
}

void on_terminate() {
  // With no exception in flight current_exception is null, which yields the "unknown panic
  // payload" text.
  std::string const text = panic_payload_text(std::current_exception());
  log_panic(text, std::nullopt);
  capture(text);
  if (g_previous_terminate)
    g_previous_terminate();
  else
    std::abort();
}

void write_stderr(char const* s) {
  // Only async-signal-safe calls in here.
  ssize_t const r = ::write(STDERR_FILENO, s, std::strlen(s));
  (void)r;
}

extern "C" void on_fatal_signal(int sig) {
  write_stderr("Application panic: fatal signal ");
  char const* name = sig == SIGSEGV   ? "SIGSEGV"
                     : sig == SIGBUS  ? "SIGBUS"
                     : sig == SIGILL  ? "SIGILL"
                     : sig == SIGFPE  ? "SIGFPE"
                     : sig == SIGABRT ? "SIGABRT"
                                      : "unknown";
  write_stderr(name);
  write_stderr("\n");
  // The default action ends the process as it would have without the hook.
  std::signal(sig, SIG_DFL);
  // The signal is blocked while its handler runs, so this one stays pending and takes the default
  // action on return.
  std::raise(sig);
}

}  // namespace

std::string with_loopback_exclusion(std::optional<std::string_view> value) {
  if (value && !value->empty() && utils::is_valid_utf8(*value))
    return std::string(*value) + "," + std::string(kProxyExclusion);
  return std::string(kProxyExclusion);
}

void apply_loopback_proxy_exclusion() {
  for (char const* name : {"NO_PROXY", "no_proxy"}) {
    char const* current = std::getenv(name);
    // The new value is complete before setenv runs, because current points into the environment
    // being changed.
    std::string const next = with_loopback_exclusion(current ? std::optional<std::string_view>(current) : std::nullopt);
    ::setenv(name, next.c_str(), 1);
  }
}

bool start_error_reporting(std::string_view environment_name, std::function<bool()> const& start_client) {
  if (environment_name == "development") return false;
  if (!start_client || !start_client()) return false;
  // Set only after a successful start, and never cleared.
  g_error_client_started.store(true);
  return true;
}

bool error_client_started() { return g_error_client_started.load(); }

std::string panic_payload_text(std::exception_ptr const& error) {
  if (!error) return "unknown panic payload";
  try {
    std::rethrow_exception(error);
  } catch (std::exception const& e) {
    return e.what();
  } catch (std::string const& s) {
    return s;
  } catch (char const* s) {
    // Building a std::string from a thrown null pointer would be undefined, hence the check.
    return s ? std::string(s) : std::string("unknown panic payload");
  } catch (...) {}
  return "unknown panic payload";
}

std::vector<std::string> panic_lines(std::string_view text, std::optional<std::source_location> where) {
  std::string location = "<unknown>";
  if (where) location = fmt::format("{}:{}:{}", where->file_name(), where->line(), where->column());
  return {fmt::format("Application panic: {}", text), fmt::format("Panic location: {}", location)};
}

void install_fatal_error_hook(FatalCapture capture) {
  // Kept for the life of the process: the hook may run during exit.
  g_capture = new FatalCapture(std::move(capture));
  // Install once: a second call would save on_terminate as its own predecessor, and it would then
  // call itself without end.
  g_previous_terminate = std::set_terminate(&on_terminate);
  for (int const sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_handler = &on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND;
    sigaction(sig, &sa, nullptr);
  }
}

void fatal_error(std::string_view message, std::source_location where) {
  log_panic(message, where);
  capture(message);
  // A string_view need not end in a null byte, which %s requires, so the text is copied first.
  std::fprintf(stderr, "%s\n", std::string(message).c_str());
  std::abort();
}

}  // namespace qc::entry
