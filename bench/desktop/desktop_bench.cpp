// The embedded table's lookup time, and cold start to first paint and idle memory of the host's
// main window against a minimal WebKitGTK window in the same run.

#include "core/app_context/asset_table.h"
#include "embedded/frontend_assets.h"
#include "lib/host.h"
#include "platform/desktop/desktop.h"
#include "platform/known_folders/environment.h"

#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>
#include <thread>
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
// Out of line, so the compiler does not pair the counting operator new with free() and warn.
[[gnu::noinline]] void release_allocation(void* p) noexcept { std::free(p); }
void operator delete(void* p) noexcept { release_allocation(p); }
void operator delete(void* p, std::size_t) noexcept { release_allocation(p); }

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
  state.counters["allocations_per_lookup"] =
      lookups ? static_cast<double>(allocations) / static_cast<double>(lookups) : 0;
}
BENCHMARK(BM_AssetLookupWholeTable);

// ---- cold start ----

// The child reports on this descriptor once the page has been painted.
int g_report_fd = -1;
// Whether the child keeps running after its report (to be measured at idle).
bool g_stay = false;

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
        if (!g_stay) std::_Exit(0);
        return G_SOURCE_REMOVE;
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
  options.start_mcp_servers = false;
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

// Resident and proportional set sizes of processes, in KiB.
struct Memory {
  double rss_kib = 0;
  double pss_kib = 0;
};

Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  // A header line naming the range, then "<Field>:   <n> kB" lines.
  for (std::string line; std::getline(in, line);) {
    double value = 0;
    if (std::sscanf(line.c_str(), "Rss: %lf kB", &value) == 1) m.rss_kib = value;
    if (std::sscanf(line.c_str(), "Pss: %lf kB", &value) == 1) m.pss_kib = value;
  }
  return m;
}

// Every process below `root` (its web process, network process and their helpers).
std::vector<pid_t> descendants_of(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (auto const& e : std::filesystem::directory_iterator("/proc")) {
    pid_t const pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the name may hold spaces and parentheses, so read after the last ')'.
    auto const close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
  }
  std::vector<pid_t> out;
  for (auto const& [pid, ppid] : parent) {
    for (pid_t p = ppid; p > 1;) {
      if (p == root) {
        out.push_back(pid);
        break;
      }
      auto const it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
  }
  return out;
}

struct Child {
  pid_t pid = -1;
  std::string folder;
  double painted_ms = -1;  // fork to first paint; negative when it never painted
};

// Starts one child and waits for its first paint.
Child start_child(char const* self, char const* mode) {
  Child child;
  // A fresh data folder per start, removed when the child is ended.
  char tmpl[] = "/tmp/qc-bench-desktop-XXXXXX";
  if (!::mkdtemp(tmpl)) return child;
  child.folder = tmpl;
  int fds[2];
  if (::pipe(fds) != 0) return child;
  auto const start = Clock::now();
  pid_t const pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string const fd = std::to_string(fds[1]);
    ::execl(self, self, mode, fd.c_str(), tmpl, static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  child.pid = pid;
  ::close(fds[1]);
  char c = 0;
  ssize_t const n = ::read(fds[0], &c, 1);
  auto const end = Clock::now();
  ::close(fds[0]);
  if (n == 1) child.painted_ms = std::chrono::duration<double, std::milli>(end - start).count();
  return child;
}

// Ends the child and the processes it started, by their ids.
void end_child(Child const& child) {
  if (child.pid > 0) {
    std::vector<pid_t> const below = descendants_of(child.pid);
    ::kill(child.pid, SIGKILL);
    for (pid_t p : below) ::kill(p, SIGKILL);
    ::waitpid(child.pid, nullptr, 0);
  }
  std::error_code ec;
  if (!child.folder.empty()) std::filesystem::remove_all(child.folder, ec);
}

// Runs one child start and answers the milliseconds from fork to its first paint.
double cold_start(char const* self, char const* mode) {
  Child const child = start_child(self, mode);
  end_child(child);
  return child.painted_ms;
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

// What a painted window holds once it is idle: the process itself and its web-view processes.
struct IdleMemory {
  Memory own;
  Memory web;  // every process below it
  int processes = 0;
};

IdleMemory idle_memory(char const* self, char const* mode, bool& painted) {
  IdleMemory m;
  Child const child = start_child(self, mode);
  painted = child.painted_ms >= 0;
  if (painted) {
    // Idle: the start-up work (page scripts, first requests, the core link's first attempts) is
    // over and nothing else is asked of the window.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    m.own = memory_of(child.pid);
    for (pid_t p : descendants_of(child.pid)) {
      Memory const one = memory_of(p);
      m.web.rss_kib += one.rss_kib;
      m.web.pss_kib += one.pss_kib;
      ++m.processes;
    }
  }
  end_child(child);
  return m;
}

void BM_IdleMemoryWithTheWindowOpen(benchmark::State& state) {
  if (!qc::desktop::display_available()) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  // Medians of the runs, in MiB, by counter name.
  std::map<std::string, std::vector<double>> figures;
  int host_processes = 0;
  int minimal_processes = 0;
  auto keep = [&](std::string const& who, IdleMemory const& m) {
    auto mib = [](double kib) { return kib / 1024.0; };
    figures[who + "_rss_mib"].push_back(mib(m.own.rss_kib + m.web.rss_kib));
    figures[who + "_pss_mib"].push_back(mib(m.own.pss_kib + m.web.pss_kib));
    figures[who + "_own_rss_mib"].push_back(mib(m.own.rss_kib));
    figures[who + "_own_pss_mib"].push_back(mib(m.own.pss_kib));
    figures[who + "_webview_rss_mib"].push_back(mib(m.web.rss_kib));
    figures[who + "_webview_pss_mib"].push_back(mib(m.web.pss_kib));
  };
  for (auto _ : state) {
    bool painted_minimal = false;
    bool painted_host = false;
    IdleMemory const m = idle_memory(g_self, "--child=minimal-stay", painted_minimal);
    IdleMemory const h = idle_memory(g_self, "--child=host-stay", painted_host);
    if (!painted_minimal || !painted_host) {
      state.SkipWithError("a child did not paint");
      return;
    }
    keep("host", h);
    keep("minimal", m);
    host_processes = h.processes;
    minimal_processes = m.processes;
  }
  for (auto const& [name, values] : figures) state.counters[name] = median(values);
  state.counters["host_child_processes"] = host_processes;
  state.counters["minimal_child_processes"] = minimal_processes;
  double const mp = median(figures["minimal_pss_mib"]);
  state.counters["pss_ratio"] = mp > 0 ? median(figures["host_pss_mib"]) / mp : 0;
}
BENCHMARK(BM_IdleMemoryWithTheWindowOpen)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_self = "/proc/self/exe";
  if (argc == 4 && std::strncmp(argv[1], "--child=", 8) == 0) {
    g_report_fd = std::atoi(argv[2]);
    std::string_view mode = argv[1] + 8;
    if (mode.ends_with("-stay")) {
      g_stay = true;
      mode.remove_suffix(5);
    }
    return mode == "host" ? child_host(argv[3]) : child_minimal();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
