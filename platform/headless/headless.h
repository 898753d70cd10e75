#pragma once

// The headless back-end: no window on screen; the application's pages reach the host over
// loopback HTTP (see server.h), and the windows, tray, dialogs and notifications are records.
// It runs the same GLib main loop as the desktop back-end.

#include "platform/shell/app.h"
#include "platform/shell/channel.h"
#include "platform/shell/desktop.h"
#include "platform/shell/notification_identity.h"
#include "platform/shell/window.h"
#include "utils/clock.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::headless {

// A window that only keeps its state: visible, minimised, focused.
class HeadlessWindow final : public shell::Window {
 public:
  explicit HeadlessWindow(shell::WindowConfig config) : m_config(std::move(config)) {}

  [[nodiscard]] std::string const& label() const override { return m_config.label; }
  shell::WindowResult show() override;
  shell::WindowResult hide() override;
  shell::WindowResult set_focus() override;
  shell::WindowResult unminimize() override;
  shell::WindowResult minimize() override;
  shell::WindowResult toggle_maximize() override;
  shell::WindowResult destroy() override;
  shell::WindowResult set_theme(std::optional<shell::Theme> theme) override;
  [[nodiscard]] bool is_visible() const override;
  [[nodiscard]] bool is_minimized() const override;
  [[nodiscard]] bool is_maximized() const override;
  [[nodiscard]] bool is_focused() const override;
  [[nodiscard]] std::string title() const override { return m_config.title; }
  [[nodiscard]] shell::Theme theme() const override;
  // Called once by destroy() (the back-end removes the window from the application).
  void on_destroy(std::function<void()> fn) { m_on_destroy = std::move(fn); }
  // For tests and the single-instance path: the window as a user left it.
  void minimize_for_testing();

  [[nodiscard]] shell::WindowConfig const& config() const { return m_config; }

 private:
  shell::WindowConfig const m_config;
  mutable std::mutex m_mutex;  // guards the flags
  bool m_visible = false;
  bool m_minimized = false;
  bool m_maximized = false;
  bool m_focused = false;
  std::optional<shell::Theme> m_theme;
  std::function<void()> m_on_destroy;
};

// One reader of a window's messages (an open event stream).
class Subscriber {
 public:
  // Waits up to `timeout` for messages; answers what is queued (possibly nothing), or nullopt
  // once the subscriber is closed.
  std::optional<std::vector<std::string>> wait(std::chrono::milliseconds timeout);
  void push(std::string line);
  void close();

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<std::string> m_queue;  // guarded by m_mutex
  bool m_closed = false;            // guarded by m_mutex
};

// The headless MessageSink: each message for a window goes, as one JSON line, to every open
// stream of that window; while a window has no open stream its messages wait in a bounded
// backlog that the next stream receives first.
//
// Page loads: the bridge names each load of a page (its calls carry the name, and so does its
// event stream). A channel of a load reaches that load's streams only, never the next load of the
// window. While the load has no open stream its messages wait for it; once it has had none for
// kPageResumeGrace (the bridge reopens a dropped stream after a second; a reloaded, navigated or
// closed page never does), or its window is gone, the load is gone and its messages are refused.
//
// A message dropped from a full backlog is counted; the count is reported (a WARN line) at most
// once per kDropReportInterval, and never while the streams' lock is held: the log's lines are
// themselves messages for the windows, so a report made under the lock, or one per drop, would
// come straight back in.
class WindowStreams final : public shell::MessageSink {
 public:
  static constexpr std::size_t kBacklogLimit = 10'000;
  static constexpr std::chrono::seconds kDropReportInterval{10};
  static constexpr std::chrono::seconds kPageResumeGrace{5};
  // Gone loads remembered per window, so that a late message of one is refused at once.
  static constexpr std::size_t kGonePagesKept = 64;

  // `clock` (for the report interval and the resume grace) outlives the streams.
  explicit WindowStreams(utils::Clock& clock = utils::real_clock()) : m_clock(clock) {}

  void deliver(std::string_view window_label, shell::Json message) override;
  bool deliver_to_page(std::string_view window_label, std::string_view page, shell::Json message) override;

  // A stream of the window; with `page`, also the stream of that page load.
  [[nodiscard]] std::shared_ptr<Subscriber> subscribe(std::string_view window_label, std::string_view page = {});
  void unsubscribe(std::string_view window_label, std::shared_ptr<Subscriber> const& subscriber);
  // The window went away: every load of it is gone.
  void window_gone(std::string_view window_label) override;
  // Ends every stream (the server stops).
  void close_all();
  // Messages waiting for a window without a stream.
  [[nodiscard]] std::size_t backlog(std::string_view window_label) const;

 private:
  struct PageLoad {
    std::vector<std::shared_ptr<Subscriber>> streams;
    std::deque<std::string> backlog;           // while it has no stream
    utils::Clock::TimePoint streamless_since;  // when it last had no stream (or was first named)
    bool gone = false;
  };
  struct PerWindow {
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::deque<std::string> backlog;
    std::uint64_t dropped = 0;                        // since the last report
    std::optional<utils::Clock::TimePoint> reported;  // the last report
    std::map<std::string, PageLoad, std::less<>> pages;
    std::deque<std::string> gone;  // the gone loads, oldest first
  };
  PerWindow& window(std::string_view label);
  // Appends to a bounded backlog; answers the drops to report now (0: none).
  std::uint64_t queue(PerWindow& w, std::deque<std::string>& backlog, std::string line);
  void mark_gone(PerWindow& w, std::map<std::string, PageLoad, std::less<>>::iterator page);

  utils::Clock& m_clock;
  mutable std::mutex m_mutex;  // guards m_windows
  std::map<std::string, PerWindow, std::less<>> m_windows;
};

// No tray: a headless session has no tray host.
class HeadlessTray final : public shell::Tray {
 public:
  tl::expected<std::shared_ptr<shell::TrayIcon>, std::string> create(std::string id) override;
  [[nodiscard]] std::shared_ptr<shell::TrayIcon> get(std::string_view id) const override;
};

// Dialogs cannot answer without a window.
class HeadlessDialogs final : public shell::Dialogs {
 public:
  tl::expected<std::optional<std::vector<std::string>>, std::string> open(
      shell::FileDialogOptions const& options) override;
  tl::expected<std::optional<std::string>, std::string> save(shell::FileDialogOptions const& options) override;
};

// Keeps every notification it was asked to show.
class RecordingNotifier final : public shell::Notifier, public shell::NotificationIdentity {
 public:
  struct Notice {
    std::string title;
    std::string body;
  };
  struct Identity {
    std::string identifier;
    std::string display_name;
  };
  tl::expected<void, std::string> register_identity(std::string_view identifier,
                                                    std::string_view display_name) override;
  tl::expected<void, std::string> notify(std::string_view title, std::string_view body) override;
  [[nodiscard]] std::vector<Notice> notices() const;
  [[nodiscard]] std::optional<Identity> identity() const;

 private:
  mutable std::mutex m_mutex;  // guards m_notices and m_identity
  std::vector<Notice> m_notices;
  std::optional<Identity> m_identity;
};

// Gives the application its headless facilities (tray, dialogs, notifier, window factory).
void install_headless_facilities(shell::App& app);

// Creates a configured window (hidden until shown) and adds it to the application.
std::shared_ptr<HeadlessWindow> create_window(shell::App& app, shell::WindowConfig const& config);

// Dumps a JSON value for the wire; invalid UTF-8 in texts is replaced, never an exception.
[[nodiscard]] std::string dump_json(shell::Json const& value);

}  // namespace qc::headless
