// The embedded table's lookup time, and cold start to first paint of the host's main window
// against a minimal WebKitGTK window in the same run.

#include "core/app_context/asset_table.h"
#include "embedded/frontend_assets.h"
#include "lib/host.h"
#include "platform/desktop/desktop.h"
#include "platform/known_folders/environment.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process, to show that a lookup makes none.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

void BM_AssetLookupWholeTable(benchmark::State& state) {
  auto const& set = qc::embedded::frontend_assets();
  std::vector<std::string_view> keys;
  for (auto const& e : set.files.entries) keys.push_back(e.key());
  std::uint64_t lookups = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    std::uint64_t const before = g_allocations.load();
    for (std::string_view k : keys) {
      auto a = qc::app_context::lookup_asset(set, k);
      benchmark::DoNotOptimize(a);
    }
    allocations += g_allocations.load() - before;
    lookups += keys.size();
  }
  state.counters["entries"] = static_cast<double>(keys.size());
  state.counters["ns_per_lookup"] =
      benchmark::Counter(static_cast<double>(lookups), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocations_per_lookup"] = lookups ? static_cast<double>(allocations) / static_cast<double>(lookups) : 0;
}
BENCHMARK(BM_AssetLookupWholeTable);

// ---- cold start ----

// The child reports on this descriptor once the page has been painted.
int g_report_fd = -1;

void report_painted() {
  char const c = 'p';
  (void)!::write(g_report_fd, &c, 1);
}

// First paint: the page finished loading and the frame clock has drawn the view once more.
void after_next_frame(GtkWidget* widget) {
  gtk_widget_add_tick_callback(
      widget,
      [](GtkWidget*, GdkFrameClock*, gpointer) -> gboolean {
        report_painted();
        std::_Exit(0);
      },
      nullptr, nullptr);
}

int child_minimal() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) after_next_frame(GTK_WIDGET(v));
                   }),
                   nullptr);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body><h1>Hello</h1></body></html>", nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}

int child_host(char const* tmpl) {
  static qc::platform::FakeEnvironment env;
  env.set("HOME", tmpl).set("XDG_CONFIG_HOME", std::string(tmpl) + "/config");
  qc::lib::HostOptions options;
  options.services.settings.environment = &env;
  options.adjust_logger = [](qc::log::LoggerConfig& c) { c.stdout_output = false; };
  options.backend = qc::lib::BackendKind::Desktop;
  if (!qc::desktop::display_available()) return 1;
  auto host = qc::lib::Host::create(std::move(options));
  if (!host) return 1;
  auto main = std::dynamic_pointer_cast<qc::desktop::DesktopWindow>((*host)->app().windows().get("main"));
  if (!main) return 1;
  g_signal_connect(main->web_view(), "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) after_next_frame(GTK_WIDGET(v));
                   }),
                   nullptr);
  return (*host)->run();
}

// Runs one child start and answers the milliseconds from fork to its first paint.
double cold_start(char const* self, char const* mode) {
  // A fresh data folder per start, removed afterwards.
  char tmpl[] = "/tmp/qc-bench-desktop-XXXXXX";
  if (!::mkdtemp(tmpl)) return -1;
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  auto const start = Clock::now();
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string const fd = std::to_string(fds[1]);
    ::execl(self, self, mode, fd.c_str(), tmpl, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(fds[1]);
  char c = 0;
  ssize_t const n = ::read(fds[0], &c, 1);
  auto const end = Clock::now();
  ::close(fds[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  if (n != 1) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

char const* g_self = nullptr;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_ColdStartToFirstPaint(benchmark::State& state) {
  if (!qc::desktop::display_available()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  std::vector<double> host;
  std::vector<double> minimal;
  for (auto _ : state) {
    double const m = cold_start(g_self, "--child=minimal");
    double const h = cold_start(g_self, "--child=host");
    if (m < 0 || h < 0) {
      state.SkipWithError("a child did not paint");
      return;
    }
    minimal.push_back(m);
    host.push_back(h);
    state.SetIterationTime(h / 1000.0);
  }
  double const hm = median(host);
  double const mm = median(minimal);
  state.counters["host_ms"] = hm;
  state.counters["minimal_ms"] = mm;
  state.counters["ratio"] = mm > 0 ? hm / mm : 0;
}
BENCHMARK(BM_ColdStartToFirstPaint)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_self = "/proc/self/exe";
  if (argc == 4 && std::strncmp(argv[1], "--child=", 8) == 0) {
    g_report_fd = std::atoi(argv[2]);
    std::string_view const mode = argv[1] + 8;
    return mode == "host" ? child_host(argv[3]) : child_minimal();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
