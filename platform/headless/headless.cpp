/*
 * Stands in for a desktop where there is no display: windows are sets of flags, the tray and
 * dialogs refuse, and notifications are recorded. WindowStreams carries messages to the pages as
 * lines of JSON, pushed into Subscriber queues that reader threads drain with wait. Messages
 * without a reader go to a bounded backlog, which the next subscriber receives first. One mutex
 * guards all the stream state, and each Subscriber has its own, taken inside it.
 */
#include "platform/headless/headless.h"

#include "utils/log.h"

#include <utility>

namespace qc::headless {

namespace {
constexpr std::string_view kTarget = "platform::headless";
}

// Invalid UTF-8 is replaced instead of making dump throw, and the indent of -1 keeps the message
// on one line.
std::string dump_json(shell::Json const& value) {
  return value.dump(-1, ' ', false, shell::Json::error_handler_t::replace);
}

shell::WindowResult HeadlessWindow::show() {
  std::lock_guard const lock(m_mutex);
  m_visible = true;
  return {};
}

shell::WindowResult HeadlessWindow::hide() {
  std::lock_guard const lock(m_mutex);
  m_visible = false;
  m_focused = false;
  return {};
}

shell::WindowResult HeadlessWindow::set_focus() {
  std::lock_guard const lock(m_mutex);
  m_focused = true;
  return {};
}

shell::WindowResult HeadlessWindow::unminimize() {
  std::lock_guard const lock(m_mutex);
  m_minimized = false;
  return {};
}

shell::WindowResult HeadlessWindow::minimize() {
  std::lock_guard const lock(m_mutex);
  m_minimized = true;
  m_focused = false;
  return {};
}

shell::WindowResult HeadlessWindow::toggle_maximize() {
  std::lock_guard const lock(m_mutex);
  m_maximized = !m_maximized;
  return {};
}

// The callback is taken out of the member, so a second destroy does not run it again. It is called
// after the lock is released because it may call back into this window, whose methods take the
// same mutex.
shell::WindowResult HeadlessWindow::destroy() {
  std::function<void()> fn;
  {
    std::lock_guard const lock(m_mutex);
    m_visible = false;
    m_focused = false;
    fn = std::exchange(m_on_destroy, nullptr);
  }
  if (fn) fn();
  return {};
}

shell::WindowResult HeadlessWindow::set_theme(std::optional<shell::Theme> theme) {
  std::lock_guard const lock(m_mutex);
  m_theme = theme;
  return {};
}

bool HeadlessWindow::is_maximized() const {
  std::lock_guard const lock(m_mutex);
  return m_maximized;
}

shell::Theme HeadlessWindow::theme() const {
  std::lock_guard const lock(m_mutex);
  // Without a display there is no system theme to follow.
  return m_theme.value_or(shell::Theme::Light);
}

bool HeadlessWindow::is_visible() const {
  std::lock_guard const lock(m_mutex);
  return m_visible;
}

bool HeadlessWindow::is_minimized() const {
  std::lock_guard const lock(m_mutex);
  return m_minimized;
}

bool HeadlessWindow::is_focused() const {
  std::lock_guard const lock(m_mutex);
  return m_focused;
}

void HeadlessWindow::minimize_for_testing() {
  std::lock_guard const lock(m_mutex);
  m_minimized = true;
  m_focused = false;
}

// Returns every queued line at once, an empty list on timeout, and nullopt only when the stream is
// closed and drained, so lines pushed before close still reach the reader.
std::optional<std::vector<std::string>> Subscriber::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  m_cv.wait_for(lock, timeout, [&] { return m_closed || !m_queue.empty(); });
  if (m_closed && m_queue.empty()) return std::nullopt;
  std::vector<std::string> out(std::make_move_iterator(m_queue.begin()), std::make_move_iterator(m_queue.end()));
  m_queue.clear();
  return out;
}

void Subscriber::push(std::string line) {
  {
    std::lock_guard const lock(m_mutex);
    m_queue.push_back(std::move(line));
  }
  m_cv.notify_one();
}

void Subscriber::close() {
  {
    std::lock_guard const lock(m_mutex);
    m_closed = true;
  }
  m_cv.notify_all();
}

// Finds or creates the window's entry, so messages can arrive before anyone subscribes. The caller
// must hold m_mutex.
WindowStreams::PerWindow& WindowStreams::window(std::string_view label) {
  auto it = m_windows.find(label);
  if (it == m_windows.end()) it = m_windows.emplace(std::string(label), PerWindow{}).first;
  return it->second;
}

// Appends a line, discarding the oldest one when the backlog is full, and returns the number of
// drops to log now, or 0. The first drop is reported at once as 1; if five more follow within
// kDropReportInterval they return 0, and the next one after it returns 6. The count is shared by
// all backlogs of the window. The caller must hold m_mutex.
std::uint64_t WindowStreams::queue(PerWindow& w, std::deque<std::string>& backlog, std::string line) {
  std::uint64_t report = 0;
  if (backlog.size() >= kBacklogLimit) {
    backlog.pop_front();
    ++w.dropped;
    auto const now = m_clock.now();
    if (!w.reported || now - *w.reported >= kDropReportInterval) {
      report = std::exchange(w.dropped, 0);
      w.reported = now;
    }
  }
  backlog.push_back(std::move(line));
  return report;
}

// Gives up a page load but remembers its name, so that later messages are refused instead of
// starting a new backlog. The memory is bounded: beyond kGonePagesKept the oldest names are
// forgotten.
void WindowStreams::mark_gone(PerWindow& w, std::map<std::string, PageLoad, std::less<>>::iterator page) {
  page->second.gone = true;
  page->second.backlog.clear();
  page->second.streams.clear();
  w.gone.push_back(page->first);
  while (w.gone.size() > kGonePagesKept) {
    auto const old = w.pages.find(w.gone.front());
    // The page may have subscribed again since it was listed, and a revived load must not be
    // erased.
    if (old != w.pages.end() && old->second.gone) w.pages.erase(old);
    w.gone.pop_front();
  }
}

namespace {
// Called after the stream mutex is released, so logging does not hold up other deliveries.
void report_drops(std::uint64_t report, std::string_view window_label) {
  if (report > 0)
    QC_LOG_WARN(kTarget, "dropped {} message{} for the window `{}`: no event stream reads it", report,
                report == 1 ? "" : "s", window_label);
}
}  // namespace

void WindowStreams::deliver(std::string_view window_label, shell::Json message) {
  std::string line = dump_json(message);
  std::uint64_t report = 0;
  {
    std::lock_guard const lock(m_mutex);
    PerWindow& w = window(window_label);
    if (w.subscribers.empty()) {
      report = queue(w, w.backlog, std::move(line));
    } else {
      // Every subscriber but the last gets a copy, and the last takes the line by move.
      for (std::size_t i = 0; i + 1 < w.subscribers.size(); ++i) w.subscribers[i]->push(line);
      w.subscribers.back()->push(std::move(line));
    }
  }
  report_drops(report, window_label);
}

// Returns false once the page load is given up, so the caller can stop sending. An empty page name
// means the whole window.
bool WindowStreams::deliver_to_page(std::string_view window_label, std::string_view page, shell::Json message) {
  if (page.empty()) {
    deliver(window_label, std::move(message));
    return true;
  }
  std::string line = dump_json(message);
  std::uint64_t report = 0;
  {
    std::lock_guard const lock(m_mutex);
    PerWindow& w = window(window_label);
    auto it = w.pages.find(page);
    // A call may come before the load's stream opens: the load waits for it like a dropped one.
    if (it == w.pages.end()) it = w.pages.emplace(std::string(page), PageLoad{{}, {}, m_clock.now(), false}).first;
    PageLoad& load = it->second;
    if (load.gone) return false;
    if (load.streams.empty()) {
      // No timer watches the pages: a load without a stream is given up by the first message that
      // comes after the grace period. Until then its messages are queued.
      if (m_clock.now() - load.streamless_since >= kPageResumeGrace) {
        mark_gone(w, it);
        return false;
      }
      report = queue(w, load.backlog, std::move(line));
    } else {
      for (std::size_t i = 0; i + 1 < load.streams.size(); ++i) load.streams[i]->push(line);
      load.streams.back()->push(std::move(line));
    }
  }
  report_drops(report, window_label);
  return true;
}

// Replays the window's backlog and then the page's into the new stream. The lock is held
// throughout, so a concurrent message cannot slip in ahead of older ones.
std::shared_ptr<Subscriber> WindowStreams::subscribe(std::string_view window_label, std::string_view page) {
  auto sub = std::make_shared<Subscriber>();
  std::lock_guard const lock(m_mutex);
  PerWindow& w = window(window_label);
  for (auto& line : w.backlog) sub->push(std::move(line));
  w.backlog.clear();
  // The same subscriber joins the window's list and, if a page is named, that page's list, so it
  // receives both kinds of message.
  w.subscribers.push_back(sub);
  if (!page.empty()) {
    auto it = w.pages.find(page);
    if (it == w.pages.end()) it = w.pages.emplace(std::string(page), PageLoad{}).first;
    PageLoad& load = it->second;
    // A load that comes back after it was given up takes new channels; the refused ones stay refused.
    load.gone = false;
    for (auto& line : load.backlog) sub->push(std::move(line));
    load.backlog.clear();
    load.streams.push_back(sub);
  }
  return sub;
}

void WindowStreams::unsubscribe(std::string_view window_label, std::shared_ptr<Subscriber> const& subscriber) {
  std::lock_guard const lock(m_mutex);
  auto const it = m_windows.find(window_label);
  if (it == m_windows.end()) return;
  std::erase(it->second.subscribers, subscriber);
  for (auto& [name, load] : it->second.pages) {
    // The grace period starts when the last stream leaves. The erase count is tested so that pages
    // this subscriber did not belong to keep their own start time.
    if (std::erase(load.streams, subscriber) > 0 && load.streams.empty()) load.streamless_since = m_clock.now();
  }
}

// Gives up all the window's page loads at once, without the grace period. Its subscribers are not
// closed here.
void WindowStreams::window_gone(std::string_view window_label) {
  std::lock_guard const lock(m_mutex);
  auto const it = m_windows.find(window_label);
  if (it == m_windows.end()) return;
  PerWindow& w = it->second;
  for (auto page = w.pages.begin(); page != w.pages.end(); ++page)
    if (!page->second.gone) mark_gone(w, page);
}

// Walking the window lists is enough, because subscribe puts page streams there too.
void WindowStreams::close_all() {
  std::lock_guard const lock(m_mutex);
  for (auto& [label, w] : m_windows)
    for (auto& s : w.subscribers) s->close();
}

// Counts window-wide messages only; the backlogs of single page loads are not included.
std::size_t WindowStreams::backlog(std::string_view window_label) const {
  std::lock_guard const lock(m_mutex);
  auto const it = m_windows.find(window_label);
  return it == m_windows.end() ? 0 : it->second.backlog.size();
}

tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> HeadlessTray::create(std::string) {
  return tl::make_unexpected(std::string("the system tray is not available without a desktop session"));
}

std::shared_ptr<shell::TrayIcon> HeadlessTray::get(std::string_view) const { return nullptr; }

tl::expected<std::optional<std::vector<std::string>>, std::string> HeadlessDialogs::open(
    shell::FileDialogOptions const&) {
  return tl::make_unexpected(std::string("File dialogs are ") + std::string(shell::kNotAvailableWithoutWindow));
}

tl::expected<std::optional<std::string>, std::string> HeadlessDialogs::save(shell::FileDialogOptions const&) {
  return tl::make_unexpected(std::string("File dialogs are ") + std::string(shell::kNotAvailableWithoutWindow));
}

tl::expected<void, std::string> RecordingNotifier::register_identity(std::string_view identifier,
                                                                     std::string_view display_name) {
  std::lock_guard const lock(m_mutex);
  m_identity = Identity{std::string(identifier), std::string(display_name)};
  return {};
}

std::optional<RecordingNotifier::Identity> RecordingNotifier::identity() const {
  std::lock_guard const lock(m_mutex);
  return m_identity;
}

tl::expected<void, std::string> RecordingNotifier::notify(std::string_view title, std::string_view body) {
  std::lock_guard const lock(m_mutex);
  m_notices.push_back({std::string(title), std::string(body)});
  return {};
}

std::vector<RecordingNotifier::Notice> RecordingNotifier::notices() const {
  std::lock_guard const lock(m_mutex);
  return m_notices;
}

void install_headless_facilities(shell::App& app) {
  app.set_tray(std::make_unique<HeadlessTray>());
  app.set_dialogs(std::make_unique<HeadlessDialogs>());
  app.set_notifier(std::make_unique<RecordingNotifier>());
  // The factory keeps a reference to the application, which must therefore outlive it.
  app.set_window_factory(
      [&app](shell::WindowConfig const& config) -> tl::expected<std::shared_ptr<shell::Window>, std::string> {
        return std::static_pointer_cast<shell::Window>(create_window(app, config));
      });
}

std::shared_ptr<HeadlessWindow> create_window(shell::App& app, shell::WindowConfig const& config) {
  auto w = std::make_shared<HeadlessWindow>(config);
  if (config.visible) (void)w->show();
  std::string const label = config.label;
  // The callback captures the label and not the window: a shared_ptr to the window stored inside
  // it would form a cycle. The window leaves the registry last, after the event is sent and its
  // streams are given up.
  w->on_destroy([&app, label] {
    shell::WindowEvent destroyed;
    destroyed.kind = shell::WindowEvent::Kind::Destroyed;
    app.window_event(label, destroyed);
    app.events().forget_window(label);
    app.sink().window_gone(label);
    app.windows().remove(label);
  });
  // Registered after the callback is set, so a window found through the registry already cleans up
  // when destroyed.
  app.windows().add(w);
  return w;
}

}  // namespace qc::headless
