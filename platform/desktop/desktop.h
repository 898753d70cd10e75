#pragma once

// The desktop back-end: GTK 3 windows with a WebKitGTK 4.1 web view each, on the same GLib main
// loop as the headless back-end.
//
//   quorix://localhost/<path>    the application's pages, answered by `serve_page` (the embedded
//                                table, with its content types and the policy header)
//   ipc://localhost/<command>    POST from a page: one command call (docs/ipc.md); admitted only
//                                from the application's own top-level document, refused before
//                                dispatch otherwise
//   artifact://localhost/<id>    answered by `serve_artifact`; such pages get no bridge
//   asset://localhost/<path>     a local file by its percent-encoded absolute path, answered by
//                                `serve_asset` (CORS-enabled: pages import extension modules)
//
// The bridge object (window.__QUORIX__) is injected at document start into the top-level
// document of application pages only. Messages to a page (channel messages, events) are
// evaluated in its main frame. Every web view keeps its storage under one folder (mode 0700).

#include "platform/shell/app.h"
#include "platform/shell/channel.h"
#include "platform/shell/desktop.h"
#include "platform/shell/window.h"

#include <tl/expected.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// GTK and WebKit types, so that users of this header need not include their headers.
typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace qc::desktop {

inline constexpr std::string_view kAppScheme = "quorix";
inline constexpr std::string_view kAppOrigin = "quorix://localhost";
inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kArtifactScheme = "artifact";
inline constexpr std::string_view kAssetScheme = "asset";

// One answer of a scheme handler. `static_body`, when set, is served without a copy (data that
// lives as long as the process, such as the embedded table); `body` otherwise.
struct SchemeResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order; Content-Type among them
  std::string body;
  std::optional<std::span<unsigned char const>> static_body;
};

struct DesktopOptions {
  // Where the web views keep cookies, local storage, IndexedDB and caches; made with mode 0700.
  std::filesystem::path storage_folder;
  // The application scheme: the path of a request (percent escapes decoded, no query).
  std::function<SchemeResponse(std::string_view path)> serve_page;
  // The artifact scheme: the whole request URI.
  std::function<SchemeResponse(std::string_view uri)> serve_artifact;
  // The asset scheme: the requested file's absolute path (percent escapes decoded).
  std::function<SchemeResponse(std::string_view path)> serve_asset;
};

// Whether a display can be opened (GTK initialises on it). Main thread, before any window.
[[nodiscard]] bool display_available();

// The content of the bridge prelude and script for a window.
[[nodiscard]] std::string bridge_script(std::string_view window_label);

// Whether an IPC request may reach the dispatcher: it must come from the application origin and
// from a web view whose top-level document is an application page. The refusal text otherwise.
[[nodiscard]] tl::expected<void, std::string> admit_ipc_request(std::optional<std::string_view> origin_header,
                                                                std::string_view top_document_uri);

class DesktopWindow;
struct WindowSignals;

class Backend final : public shell::MessageSink {
 public:
  // Opens the display (gtk_init_check) and sets up the web context with its schemes and storage.
  [[nodiscard]] static tl::expected<std::unique_ptr<Backend>, std::string> create(DesktopOptions options);
  ~Backend() override;
  Backend(Backend const&) = delete;
  Backend& operator=(Backend const&) = delete;

  // Gives the application its desktop facilities (window factory, tray, dialogs, notifier). The
  // application must outlive nothing here but must be destroyed after its windows.
  void install(shell::App& app);

  // MessageSink: evaluates the message in the window's main frame (any thread).
  void deliver(std::string_view window_label, shell::Json message) override;
  // The same, while the window still shows the page load `page` (its page_load() then); false
  // once another page committed or the window is gone.
  bool deliver_to_page(std::string_view window_label, std::string_view page, shell::Json message) override;

  // Creates a configured window (hidden unless `visible`) and adds it to the application.
  tl::expected<std::shared_ptr<DesktopWindow>, std::string> create_window(shell::WindowConfig const& config);

  [[nodiscard]] std::shared_ptr<DesktopWindow> window(std::string_view label) const;
  [[nodiscard]] std::filesystem::path const& storage_folder() const;
  // IPC requests refused before dispatch so far (for tests and diagnostics).
  [[nodiscard]] std::uint64_t refused_ipc_requests() const;

 private:
  Backend();
  struct Impl;
  std::unique_ptr<Impl> m_impl;
  friend class DesktopWindow;
  friend struct WindowSignals;
};

class DesktopWindow final : public shell::Window {
 public:
  ~DesktopWindow() override;

  [[nodiscard]] std::string const& label() const override { return m_label; }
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
  [[nodiscard]] std::string title() const override;
  [[nodiscard]] shell::Theme theme() const override;
  // The frame's position and the content's size, as the window manager reports them.
  [[nodiscard]] std::optional<shell::WindowGeometry> geometry() const override;
  shell::WindowResult set_geometry(shell::WindowGeometry const& geometry) override;

  [[nodiscard]] GtkWidget* gtk_window() const { return m_window; }
  [[nodiscard]] WebKitWebView* web_view() const { return m_view; }
  // The size the window has now, and its configured minimum.
  [[nodiscard]] std::pair<int, int> size() const;
  [[nodiscard]] std::pair<int, int> min_size() const { return {m_config.min_width, m_config.min_height}; }

  // Loads an application page (a path of the application scheme).
  void load(std::string_view path);
  // The page load the web view shows: a new number for every committed load (any thread).
  [[nodiscard]] std::uint64_t page_load() const { return m_page_load.load(); }

 private:
  friend class Backend;
  friend struct WindowSignals;
  DesktopWindow(Backend& backend, shell::WindowConfig config);
  void build();

  Backend& m_backend;  // owns the web context; outlives its windows
  shell::WindowConfig const m_config;
  std::string const m_label;
  GtkWidget* m_window = nullptr;
  WebKitWebView* m_view = nullptr;
  bool m_minimized = false;
  bool m_maximized = false;
  bool m_focused = false;
  bool m_destroyed = false;
  std::atomic<std::uint64_t> m_page_load{0};
  std::optional<shell::Theme> m_theme;
  // The place last reported (Moved/Resized are raised when it changes).
  std::optional<shell::WindowGeometry> m_reported;
};

// Test and benchmark helpers, main thread only: run the main context until `done` or the limit.
bool iterate_until(std::function<bool()> const& done, int limit_ms);
// Evaluates `script` in the window's main frame and answers its value as JSON text (or the
// exception text as an error); waits by iterating the main context.
tl::expected<std::string, std::string> evaluate_for_testing(DesktopWindow& window, std::string const& script,
                                                            int limit_ms = 20000);
// Runs `body` as the body of an async function in the main frame and answers its awaited value
// as JSON text (a rejection is an error with the exception's text).
tl::expected<std::string, std::string> call_async_for_testing(DesktopWindow& window, std::string const& body,
                                                              int limit_ms = 20000);
// Waits until the window's page has finished loading.
bool wait_loaded_for_testing(DesktopWindow& window, int limit_ms = 20000);
// A snapshot of the visible part of the page: width, height and ARGB32 pixels (premultiplied).
struct Snapshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
};
tl::expected<Snapshot, std::string> snapshot_for_testing(DesktopWindow& window, int limit_ms = 20000);

}  // namespace qc::desktop
