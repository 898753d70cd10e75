/*
 * Runs the application's windows on GTK and WebKitGTK, serves their custom URI schemes and carries
 * messages between page and app. An IPC request is admitted, parsed and handed to the app, whose
 * answer is posted to the main loop and finishes the request there; messages to the page travel as
 * evaluated script. The backend's Impl is the shared state through which scheme callbacks, signal
 * handlers and windows reach the app, the options and the label map. The calls must come in the
 * order create, install, create_window. Window operations hop to the main thread, and the mutex
 * covers only the label map.
 */
#include "platform/desktop/desktop.h"

#include "platform/desktop/facilities.h"
#include "platform/shell/page_path.h"
#include "platform/shell/payload.h"
#include "utils/log.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

namespace qc::desktop {

namespace {

constexpr std::string_view kTarget = "platform::desktop";
constexpr std::string_view kIpcRefusal = "requests from another origin are refused";

// Invalid UTF-8 is replaced, because the default error handling would throw, here often from
// inside a C callback or a main-loop task.
std::string dump(shell::Json const& value) { return value.dump(-1, ' ', false, shell::Json::error_handler_t::replace); }

// The path of a URI (percent escapes decoded), without query and fragment; "/" when empty.
std::string decoded_path(char const* uri) {
  // This default stands when the URI does not parse, when its path is empty, and when unescaping
  // fails, as it does for an encoded NUL.
  std::string path = "/";
  // The flag keeps the escapes through parsing, so the path is decoded exactly once below. Decoded
  // twice, %2525 would end as % instead of %25.
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_PATH, nullptr)) {
    char const* p = g_uri_get_path(parsed);
    if (p && *p) {
      if (char* unescaped = g_uri_unescape_string(p, nullptr)) {
        path = unescaped;
        g_free(unescaped);
      }
    }
    g_uri_unref(parsed);
  }
  return path;
}

// Whether one of the query's "&"-separated parts is `flag`.
bool has_query_flag(char const* uri, std::string_view flag) {
  bool found = false;
  // The query stays encoded while it is split, so an escaped %26 inside a part does not act as a
  // separator.
  if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED_QUERY, nullptr)) {
    if (char const* q = g_uri_get_query(parsed)) {
      std::string_view rest(q);
      while (!found) {
        // For "a=1&raw=1" the first round compares "a=1" and the second "raw=1". Without a further
        // "&", substr takes the rest, so the last part is compared before the loop ends. The match
        // is exact: "raw=10" is not "raw=1".
        std::size_t const amp = rest.find('&');
        found = rest.substr(0, amp) == flag;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
      }
    }
    g_uri_unref(parsed);
  }
  return found;
}

// Answers a scheme request, which may happen only once per request. The stream and response
// references made here are dropped at the end, since WebKit holds its own for as long as it needs
// them.
void finish(WebKitURISchemeRequest* request, SchemeResponse response) {
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (response.static_body) {
    length = static_cast<gint64>(response.static_body->size());
    // The static body is wrapped without a copy and without a release function, so its bytes must
    // stay valid while WebKit reads the stream, which can go on after this function returns.
    stream = g_memory_input_stream_new_from_data(response.static_body->data(), length, nullptr);
  } else {
    length = static_cast<gint64>(response.body.size());
    // This body dies with the parameter at the end of the function, so g_bytes_new copies it.
    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
  }
  WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto const& [name, value] : response.headers) {
    // The content type is set on the response itself as well as in the header list. The name is
    // compared without regard to case.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
      webkit_uri_scheme_response_set_content_type(r, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
}

// The page's origin and the IPC scheme differ, so the page could not read the answer without the
// allow-origin header. no-store keeps answers out of caches.
SchemeResponse ipc_response(int status, std::string content_type, std::string body) {
  SchemeResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(content_type)},
               {"Access-Control-Allow-Origin", std::string(kAppOrigin)},
               {"Cache-Control", "no-store"}};
  r.body = std::move(body);
  return r;
}

// The message is sent as a JSON text, quotes included, so the page can parse a refusal like any
// other JSON answer.
SchemeResponse ipc_error(int status, std::string const& message) {
  return ipc_response(status, "application/json", dump(shell::Json(message)));
}

// Collects the body in pieces of up to 64 KiB. A request without a body gives an empty string.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string out;
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return out;
  char buf[64 * 1024];
  for (;;) {
    gssize const n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(body);
  return out;
}

// Either setting is enough for dark: a theme named "Foo-dark" counts even when the preference flag
// is off. Without GTK settings, which means without a display, the answer is light.
bool system_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
  bool dark = prefer_dark;
  if (theme_name) {
    std::string const name(theme_name);
    // g_object_get hands out a copy of a string property, which the caller has to free.
    g_free(theme_name);
    if (name.find("dark") != std::string::npos || name.find("Dark") != std::string::npos) dark = true;
  }
  return dark;
}

}  // namespace

// Both conditions must hold: the sender's Origin is the application's, and so is the page at the
// top of the view. The function looks only at its two arguments, so it can be checked without a
// web view.
tl::expected<void, std::string> admit_ipc_request(std::optional<std::string_view> origin_header,
                                                  std::string_view top_document_uri) {
  // The web process sets Origin on every POST; a frame of another origin (the artifact preview,
  // a remote page) carries its own, and a top-level document that navigated away is no longer an
  // application page.
  if (!origin_header || *origin_header != kAppOrigin) return tl::make_unexpected(std::string(kIpcRefusal));
  std::string const prefix = std::string(kAppOrigin) + "/";
  if (!top_document_uri.starts_with(prefix)) return tl::make_unexpected(std::string(kIpcRefusal));
  return {};
}

bool display_available() {
  // GTK is initialised by the first call and the result is kept for later ones. create calls this
  // before its other GTK and WebKit work, which depends on it.
  static bool const ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// WebKit and GTK hold this object's address as callback data. It must therefore stay in one place,
// and it has to outlive the scheme registrations and the theme handlers.
struct Backend::Impl {
  DesktopOptions options;
  WebKitWebContext* context = nullptr;
  // Null until install. Callbacks and methods that need the app test it first.
  shell::App* app = nullptr;
  mutable std::mutex mutex;  // guards windows
  // The pointers are weak, so the map never keeps a window alive, and a label that is present can
  // still give null.
  std::map<std::string, std::weak_ptr<DesktopWindow>, std::less<>> windows;
  std::atomic<std::uint64_t> refused{0};
  gulong theme_handler = 0;
  gulong theme_name_handler = 0;

  // The result is a strong pointer, so the window cannot vanish while the caller uses it after the
  // lock is released.
  std::shared_ptr<DesktopWindow> find(std::string_view label) const {
    std::lock_guard const lock(mutex);
    auto const it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.lock();
  }

  // Maps the view that sent a request back to its window. A closed window has a null view and so
  // cannot match the live view passed in.
  std::shared_ptr<DesktopWindow> find_view(WebKitWebView* view) const {
    std::lock_guard const lock(mutex);
    for (auto const& [label, weak] : windows)
      if (auto w = weak.lock(); w && w->web_view() == view) return w;
    return nullptr;
  }

  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // The callback receives the decoded path alone; query and fragment are dropped here.
    std::string const path = decoded_path(webkit_uri_scheme_request_get_uri(request));
    SchemeResponse response;
    if (self->options.serve_page) {
      response = self->options.serve_page(path);
    } else {
      response.status = 404;
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      response.body = "not found";
    }
    finish(request, std::move(response));
  }

  static void on_artifact_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    SchemeResponse response;
    if (self->options.serve_artifact) {
      // Unlike the page and asset callbacks, this one receives the full URI, still encoded and
      // with its query.
      response = self->options.serve_artifact(webkit_uri_scheme_request_get_uri(request));
    } else {
      response.status = 404;
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      response.body = "artifact not found";
    }
    finish(request, std::move(response));
  }

  static void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // asset://localhost/%2Fhome%2F… decodes to "//home/…": the file's path follows the first "/".
    std::string path = decoded_path(webkit_uri_scheme_request_get_uri(request));
    // "//home/u/a.png" becomes "/home/u/a.png", while a path with a single leading slash stays as
    // it is.
    if (path.starts_with("//")) path.erase(0, 1);
    // Only the application's own pages read local files: an artifact page (a model's HTML) is
    // refused here.
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    // The test uses the document at the top of the view, not the frame that asked. A request
    // without a view, or a view without a URI, is refused, and the refusal comes before
    // serve_asset is reached.
    char const* top = view ? webkit_web_view_get_uri(view) : nullptr;
    bool const from_app = top && std::string_view(top).starts_with(std::string(kAppOrigin) + "/");
    SchemeResponse response;
    if (!from_app) {
      response.status = 403;
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      response.body = "assets are served to the application's pages only";
    } else if (self->options.serve_asset) {
      response = self->options.serve_asset(path);
    } else {
      response.status = 404;
      response.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      response.body = "asset not found";
    }
    finish(request, std::move(response));
  }

  static void on_ipc_scheme(WebKitURISchemeRequest* request, gpointer data) {
    static_cast<Impl*>(data)->handle_ipc(request);
  }

  // Turns one page request into a command call. The order matters: window, origin, top document
  // and method are checked before the body is read or a command is named. Each path either
  // finishes the request at once or leaves that to the reply.
  void handle_ipc(WebKitURISchemeRequest* request) {
    // A missing method counts as GET and so ends in the 405 answer below.
    std::string_view const method =
        webkit_uri_scheme_request_get_http_method(request) ? webkit_uri_scheme_request_get_http_method(request) : "GET";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    char const* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto window = view ? find_view(view) : nullptr;
    char const* top = view ? webkit_web_view_get_uri(view) : nullptr;

    // Counts, logs and answers a refusal. The lambda captures by reference, which holds because it
    // is used only while handle_ipc runs.
    auto refuse = [&](int status, std::string const& message) {
      refused.fetch_add(1);
      QC_LOG_WARN(kTarget, "IPC request refused before dispatch: {} (origin {}, window {})", message,
                  origin ? origin : "none", window ? window->label() : std::string("unknown"));
      finish(request, ipc_error(status, message));
    };

    if (!window || !app) return refuse(403, std::string(kIpcRefusal));
    // A missing Origin is passed as nullopt and a missing document URI as an empty text; admission
    // fails for both.
    auto admitted = admit_ipc_request(origin ? std::optional<std::string_view>(origin) : std::nullopt, top ? top : "");
    if (!admitted) return refuse(403, admitted.error());
    if (method != "POST") return refuse(405, "IPC calls use POST");

    char const* uri = webkit_uri_scheme_request_get_uri(request);
    std::string path = decoded_path(uri);
    shell::CommandCall call;
    // The command is the path without its leading slash: "/open" calls "open", and "/" gives an
    // empty name.
    call.name = path.size() > 1 ? path.substr(1) : std::string();
    // The caller's label comes from the window found for the view, not from anything in the
    // request, so a page cannot speak for another window.
    call.caller = shell::CallerInfo{window->label(), std::string(kAppOrigin)};
    // Records which page load made the call. deliver_to_page compares this number later, so
    // messages for load 3 are dropped once load 4 has been committed.
    call.caller.page = std::to_string(window->page_load());
    std::string body = read_body(request);
    // With this flag the body reaches the command as plain bytes; otherwise it is parsed as the
    // call's arguments.
    if (has_query_flag(uri, "raw=1")) {
      call.payload = shell::Bytes(body.begin(), body.end());
    } else {
      auto args = shell::parse_call_arguments(call.name, body);
      if (!args) {
        // Bad arguments are answered directly rather than through refuse, so they do not add to
        // the refused count.
        finish(request, ipc_error(400, args.error()));
        return;
      }
      call.payload = std::move(*args);
    }

    bool const errors_in_body = has_query_flag(uri, shell::kErrorsInBodyFlag);
    // The answer may come long after this callback has returned. This reference keeps the request
    // alive until then and is given back after finish in the posted task.
    g_object_ref(request);
    shell::MainLoop* loop = &app->main_loop();
    call.reply = shell::Reply([request, loop, errors_in_body](shell::Answer answer) {
      // Answers may come from any thread; the web view takes them on the main thread.
      loop->post([request, errors_in_body, answer = std::move(answer)] {
        switch (answer.kind()) {
          case shell::Answer::Kind::Value:
            finish(request, ipc_response(200, "application/json", dump(answer.json())));
            break;
          case shell::Answer::Kind::Bytes:
            finish(request, ipc_response(200, "application/octet-stream",
                                         std::string(answer.bytes().begin(), answer.bytes().end())));
            break;
          case shell::Answer::Kind::Error:
            // A page that asked for errors in the body gets status 200 and recognises the error by
            // its content type. Without the flag the same JSON comes with status 400.
            finish(request, errors_in_body
                                ? ipc_response(200, std::string(shell::kErrorAnswerContentType), dump(answer.json()))
                                : ipc_response(400, "application/json", dump(answer.json())));
            break;
        }
        g_object_unref(request);
      });
    });
    app->invoke(std::move(call));
  }

  static void on_theme_changed(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->app) return;
    shell::Theme const theme = system_prefers_dark() ? shell::Theme::Dark : shell::Theme::Light;
    // The windows are collected under the lock and notified after it is released. An event handler
    // that looked up or created a window would otherwise lock the same mutex again and hang.
    std::vector<std::shared_ptr<DesktopWindow>> all;
    {
      std::lock_guard const lock(self->mutex);
      for (auto const& [label, weak] : self->windows)
        if (auto w = weak.lock()) all.push_back(std::move(w));
    }
    for (auto const& w : all) {
      shell::WindowEvent event;
      event.kind = shell::WindowEvent::Kind::ThemeChanged;
      event.theme = theme;
      self->app->window_event(w->label(), event);
    }
  }
};

Backend::Backend() : m_impl(std::make_unique<Impl>()) {}

// The theme handlers carry Impl's address and the settings object outlives this backend, so they
// are disconnected first. The context goes next, while Impl still exists, because its scheme
// callbacks point there too.
Backend::~Backend() {
  if (!m_impl) return;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    if (m_impl->theme_handler) g_signal_handler_disconnect(settings, m_impl->theme_handler);
    if (m_impl->theme_name_handler) g_signal_handler_disconnect(settings, m_impl->theme_name_handler);
  }
  if (m_impl->context) g_object_unref(m_impl->context);
}

// Builds a backend, or explains why it cannot. The display and the storage folder are settled
// before any WebKit object is made, so those failures leave nothing to undo.
tl::expected<std::unique_ptr<Backend>, std::string> Backend::create(DesktopOptions options) {
  if (!display_available()) return tl::make_unexpected(std::string("no display to open windows on"));
  if (options.storage_folder.empty()) return tl::make_unexpected(std::string("no folder for the web view's storage"));
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is no
  // error.
  std::filesystem::create_directories(options.storage_folder, ec);
  if (ec)
    return tl::make_unexpected("cannot create the web view's storage folder " + options.storage_folder.string() + ": " +
                               ec.message());
  // Cookies, local storage and IndexedDB of the page: the user's alone.
  if (::chmod(options.storage_folder.c_str(), 0700) != 0)
    return tl::make_unexpected("cannot restrict the web view's storage folder " + options.storage_folder.string());

  std::unique_ptr<Backend> backend(new Backend());
  // This reference, handed out below as callback data, stays valid after the return: moving the
  // unique_ptr does not move the Impl.
  Impl& impl = *backend->m_impl;
  impl.options = std::move(options);
  // Both folders lie inside the storage folder, so its 0700 mode closes them to other users as
  // well.
  std::string const data = (impl.options.storage_folder / "data").string();
  std::string const cache = (impl.options.storage_folder / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                      "base-cache-directory", cache.c_str(), nullptr);
  impl.context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl.context);
  // Secure schemes are not blocked as mixed content, and CORS-enabled ones can be fetched across
  // origins. The artifact scheme below is registered as secure only.
  for (std::string_view scheme : {kAppScheme, kIpcScheme, kAssetScheme}) {
    // WebKit wants a NUL-terminated text, which a string_view does not promise, hence the copy.
    std::string const s(scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, s.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, s.c_str());
  }
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kArtifactScheme).c_str());
  webkit_web_context_register_uri_scheme(impl.context, std::string(kAppScheme).c_str(), &Impl::on_app_scheme, &impl,
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl.context, std::string(kIpcScheme).c_str(), &Impl::on_ipc_scheme, &impl,
                                         nullptr);
  webkit_web_context_register_uri_scheme(impl.context, std::string(kArtifactScheme).c_str(), &Impl::on_artifact_scheme,
                                         &impl, nullptr);
  webkit_web_context_register_uri_scheme(impl.context, std::string(kAssetScheme).c_str(), &Impl::on_asset_scheme, &impl,
                                         nullptr);

  // If there are no settings, the handler ids stay 0 and the destructor skips them.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    impl.theme_handler = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                          G_CALLBACK(&Impl::on_theme_changed), &impl);
    impl.theme_name_handler =
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&Impl::on_theme_changed), &impl);
  }
  return backend;
}

// Connects the backend to the app. From here on windows can be created, and the app asks for them
// through a factory that captures this object, so the backend must outlive the factory's use.
void Backend::install(shell::App& app) {
  m_impl->app = &app;
  app.set_window_factory(
      [this](shell::WindowConfig const& config) -> tl::expected<std::shared_ptr<shell::Window>, std::string> {
        auto w = create_window(config);
        if (!w) return tl::make_unexpected(std::move(w).error());
        return std::static_pointer_cast<shell::Window>(*w);
      });
  install_desktop_facilities(app);
}

void Backend::deliver(std::string_view window_label, shell::Json message) {
  shell::App* app = m_impl->app;
  // Before install there is no loop to post to, and the message is dropped silently.
  if (!app) return;
  // The first half of the expression makes the script do nothing in a page without the bridge. The
  // message is JSON and can stand directly as the argument.
  std::string script = "window.__QUORIX__&&window.__QUORIX__.__deliver(" + dump(message) + ");";
  // Posted in send order, so the page sees channel messages and events in the order they left.
  app->main_loop().post([impl = m_impl.get(), label = std::string(window_label), script = std::move(script)] {
    // The window is looked up again when the task runs, since it may have been closed after the
    // message was posted.
    auto w = impl->find(label);
    if (!w || !w->web_view()) return;
    webkit_web_view_evaluate_javascript(w->web_view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

// False means that the message was refused: no app, no such window, or another page. True means
// only that it was queued; it can still be dropped if the page changes before the task runs.
bool Backend::deliver_to_page(std::string_view window_label, std::string_view page, shell::Json message) {
  shell::App* app = m_impl->app;
  if (!app) return false;
  auto const w = m_impl->find(window_label);
  // With page "3" and a window already at load 4, the message is refused here.
  if (!w || std::to_string(w->page_load()) != page) return false;
  std::string script = "window.__QUORIX__&&window.__QUORIX__.__deliver(" + dump(message) + ");";
  app->main_loop().post(
      [impl = m_impl.get(), label = std::string(window_label), page = std::string(page), script = std::move(script)] {
        auto w = impl->find(label);
        // The page may have changed since the message was accepted: it is not the new page's.
        if (!w || !w->web_view() || std::to_string(w->page_load()) != page) return;
        webkit_web_view_evaluate_javascript(w->web_view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
      });
  return true;
}

// Creates and registers a window from any thread. The label must be free among the app's windows,
// as events, messages and lookups all go by label.
tl::expected<std::shared_ptr<DesktopWindow>, std::string> Backend::create_window(shell::WindowConfig const& config) {
  shell::App* app = m_impl->app;
  if (!app) return tl::make_unexpected(std::string("the desktop back-end is not installed"));
  if (app->windows().get(config.label))
    return tl::make_unexpected("a window with the label `" + config.label + "` already exists");
  std::shared_ptr<DesktopWindow> w(new DesktopWindow(*this, config));
  // The constructor makes no GTK calls; build does, on the main thread. Waiting for it is what
  // allows w to be captured by reference.
  shell::invoke_and_wait(app->main_loop(), [&] { w->build(); });
  {
    std::lock_guard const lock(m_impl->mutex);
    // Assignment also replaces an expired entry left under the same label.
    m_impl->windows[config.label] = w;
  }
  app->windows().add(w);
  // The window is shown last, when both lists hold it. The result of show is ignored, and the
  // window is returned either way.
  if (config.visible) (void)w->show();
  return w;
}

std::shared_ptr<DesktopWindow> Backend::window(std::string_view label) const { return m_impl->find(label); }

std::filesystem::path const& Backend::storage_folder() const { return m_impl->options.storage_folder; }

std::uint64_t Backend::refused_ipc_requests() const { return m_impl->refused.load(); }

// ---- windows ----

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
void on_destroyed(GtkWidget*, gpointer data);
gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data);
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data);
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data);
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

}  // namespace

// The label is copied from m_config because the parameter has been moved from by then. m_config
// must therefore be declared before m_label in the class.
DesktopWindow::DesktopWindow(Backend& backend, shell::WindowConfig config)
    : m_backend(backend), m_config(std::move(config)), m_label(m_config.label) {}

DesktopWindow::~DesktopWindow() {
  if (m_window && !m_destroyed) {
    // The handlers go first: destroying the widget would otherwise run on_destroyed on an object
    // that is already being torn down.
    g_signal_handlers_disconnect_by_data(m_window, this);
    gtk_widget_destroy(m_window);
  }
}

// Holds what the GTK callbacks do. The on_* functions after it cast the data pointer back to the
// window and give GTK the return value it expects.
struct WindowSignals {
  static gboolean deleted(DesktopWindow* w) {
    shell::App* app = w->m_backend.m_impl->app;
    // FALSE lets GTK go on and destroy the window, which then arrives at destroyed. With no app,
    // nobody can object to the close.
    if (!app) return FALSE;
    shell::WindowEvent event;
    event.kind = shell::WindowEvent::Kind::CloseRequested;
    // TRUE keeps the window: a handler prevented the close.
    return app->window_event(w->m_label, event) ? TRUE : FALSE;
  }
  static void destroyed(DesktopWindow* w) {
    Backend::Impl& impl = *w->m_backend.m_impl;
    // Keeps the window alive until this handler is done, whoever drops it from the lists.
    auto self = impl.find(w->m_label);
    // The pointers are cleared before the app is told, so a handler that calls the window at this
    // point gets the "is closed" result instead of touching a dead widget.
    w->m_destroyed = true;
    w->m_window = nullptr;
    w->m_view = nullptr;
    if (shell::App* app = impl.app) {
      shell::WindowEvent event;
      event.kind = shell::WindowEvent::Kind::Destroyed;
      // The event goes out while the app still lists the label; only then are its listeners
      // forgotten and the window removed.
      app->window_event(w->m_label, event);
      app->events().forget_window(w->m_label);
      app->windows().remove(w->m_label);
    }
    // Locked only after the calls into the app, whose handlers may look up windows. Because self
    // was declared earlier, it is released after the lock, so a last reference never runs the
    // window's destructor with the mutex held.
    std::lock_guard const lock(impl.mutex);
    impl.windows.erase(w->m_label);
  }
  // A new page replaced the old one: the old load's channels refuse from now on.
  static void committed(DesktopWindow* w) { w->m_page_load.fetch_add(1); }
  static void state(DesktopWindow* w, GdkEventWindowState* e) {
    w->m_minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->m_maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  }
  // A move or resize of the window: one event for each of the two that changed.
  static void configured(DesktopWindow* w) {
    auto const now = w->geometry();
    if (!now) return;
    // Nothing has been reported the first time, so both events are sent. Later, going from 100,100
    // at 800x600 to 120,100 at 800x600 sends only Moved, and an unchanged geometry sends nothing.
    std::optional<shell::WindowGeometry> const before = w->m_reported;
    // Stored before the events are sent, so a handler that moves the window again is compared with
    // this geometry and not with the old one.
    w->m_reported = now;
    shell::App* app = w->m_backend.m_impl->app;
    if (!app) return;
    if (!before || before->x != now->x || before->y != now->y) {
      shell::WindowEvent event;
      event.kind = shell::WindowEvent::Kind::Moved;
      app->window_event(w->m_label, event);
    }
    if (!before || before->width != now->width || before->height != now->height) {
      shell::WindowEvent event;
      event.kind = shell::WindowEvent::Kind::Resized;
      app->window_event(w->m_label, event);
    }
  }
  static void focus(DesktopWindow* w, bool in) {
    // Set before the event, so a handler that asks is_focused gets the new state.
    w->m_focused = in;
    if (shell::App* app = w->m_backend.m_impl->app) {
      shell::WindowEvent event;
      event.kind = in ? shell::WindowEvent::Kind::Focused : shell::WindowEvent::Kind::Unfocused;
      event.focused = in;
      app->window_event(w->m_label, event);
    }
  }
};

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return WindowSignals::deleted(static_cast<DesktopWindow*>(data));
}
void on_destroyed(GtkWidget*, gpointer data) { WindowSignals::destroyed(static_cast<DesktopWindow*>(data)); }
gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  WindowSignals::state(static_cast<DesktopWindow*>(data), event);
  // FALSE leaves the event to GTK's own handling, as in the focus and configure callbacks below.
  return FALSE;
}
gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowSignals::focus(static_cast<DesktopWindow*>(data), true);
  return FALSE;
}
gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowSignals::focus(static_cast<DesktopWindow*>(data), false);
  return FALSE;
}
gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  WindowSignals::configured(static_cast<DesktopWindow*>(data));
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // The page number rises only at commit, when the new document replaces the old. A navigation
  // that fails before that leaves the current page's calls valid.
  if (event == WEBKIT_LOAD_COMMITTED) WindowSignals::committed(static_cast<DesktopWindow*>(data));
}

}  // namespace

// Makes the widgets and starts the first load; it must run on the main thread. The signals are
// connected before the load, so the first commit is counted too.
void DesktopWindow::build() {
  Backend::Impl& impl = *m_backend.m_impl;
  m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(m_window), m_config.title.c_str());
  // The size applies only when both sides are positive; otherwise GTK picks one. For the minimum,
  // one positive side is enough.
  if (m_config.width > 0 && m_config.height > 0)
    gtk_window_set_default_size(GTK_WINDOW(m_window), m_config.width, m_config.height);
  if (m_config.min_width > 0 || m_config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = m_config.min_width;
    hints.min_height = m_config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(m_window), m_config.resizable ? TRUE : FALSE);
  if (m_config.center) gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_CENTER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The script runs before the page's own scripts, only in the top frame and only for addresses
  // that match the allow list. A framed or foreign page therefore gets no bridge from it.
  std::string const script = bridge_script(m_label);
  std::string const allow_pattern = std::string(kAppOrigin) + "/*";
  // The list ends with a null pointer, and allow_pattern has to live until the script object has
  // been made.
  char const* allow[] = {allow_pattern.c_str(), nullptr};
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  // The context and the content manager can be set only while the view is being constructed, so
  // they are passed as properties here.
  m_view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(m_window), GTK_WIDGET(m_view));
  // Only the view is shown. The top-level window stays hidden until show is called.
  gtk_widget_show(GTK_WIDGET(m_view));
  g_signal_connect(m_view, "load-changed", G_CALLBACK(on_load_changed), this);

  g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroyed), this);
  g_signal_connect(m_window, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(m_window, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(m_window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);

  load(m_config.url);
}

// Loads a page of the application's own origin; the caller gives just the path. There is no hop to
// the main thread here, so the caller must already be on it. After a close it does nothing.
void DesktopWindow::load(std::string_view path) {
  if (!m_view) return;
  std::string const uri = std::string(kAppOrigin) + shell::window_page_path(path);
  webkit_web_view_load_uri(m_view, uri.c_str());
}

namespace {

// Window operations run on the main thread, whichever thread asks.
shell::WindowResult on_main(shell::App* app, std::function<shell::WindowResult()> const& fn) {
  shell::WindowResult result;
  if (!app) return fn();
  shell::invoke_and_wait(app->main_loop(), [&] { result = fn(); });
  return result;
}

shell::WindowResult gone(std::string const& label) {
  return tl::make_unexpected("the window `" + label + "` is closed");
}

}  // namespace

// The window pointer is tested inside the posted function, as in the operations that follow. It is
// cleared on the main thread, so a test made before the hop could be out of date.
shell::WindowResult DesktopWindow::show() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    gtk_widget_show(m_window);
    return {};
  });
}

shell::WindowResult DesktopWindow::hide() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    gtk_widget_hide(m_window);
    return {};
  });
}

shell::WindowResult DesktopWindow::set_focus() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    // Presenting also shows a hidden window and restores a minimised one. The window manager
    // decides about the focus, so m_focused changes with the focus events and not here.
    gtk_window_present(GTK_WINDOW(m_window));
    return {};
  });
}

shell::WindowResult DesktopWindow::unminimize() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    gtk_window_deiconify(GTK_WINDOW(m_window));
    return {};
  });
}

shell::WindowResult DesktopWindow::minimize() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    // This is a request to the window manager. is_minimized changes once the window-state event
    // arrives.
    gtk_window_iconify(GTK_WINDOW(m_window));
    return {};
  });
}

shell::WindowResult DesktopWindow::toggle_maximize() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    if (gtk_window_is_maximized(GTK_WINDOW(m_window)))
      gtk_window_unmaximize(GTK_WINDOW(m_window));
    else
      gtk_window_maximize(GTK_WINDOW(m_window));
    return {};
  });
}

// Closes without asking: no close request is sent, so no handler can prevent it. A window that is
// already closed counts as success, unlike in the other operations.
shell::WindowResult DesktopWindow::destroy() {
  return on_main(m_backend.m_impl->app, [this]() -> shell::WindowResult {
    if (!m_window) return {};
    // The destroy signal runs during this call and takes the window off the lists, so nothing of
    // this object is read afterwards.
    gtk_widget_destroy(m_window);
    return {};
  });
}

shell::WindowResult DesktopWindow::set_theme(std::optional<shell::Theme> theme) {
  m_theme = theme;
  return {};
}

bool DesktopWindow::is_visible() const { return m_window && gtk_widget_get_visible(m_window); }
// Answers from the last window-state event, whereas is_maximized asks GTK directly.
bool DesktopWindow::is_minimized() const { return m_minimized; }
bool DesktopWindow::is_maximized() const { return m_window && gtk_window_is_maximized(GTK_WINDOW(m_window)); }
bool DesktopWindow::is_focused() const { return m_focused; }

// A closed window answers with the title from its configuration.
std::string DesktopWindow::title() const {
  if (!m_window) return m_config.title;
  char const* t = gtk_window_get_title(GTK_WINDOW(m_window));
  return t ? t : "";
}

// A theme set on the window wins. Without one, the system's setting is read afresh on each call.
shell::Theme DesktopWindow::theme() const {
  if (m_theme) return *m_theme;
  return system_prefers_dark() ? shell::Theme::Dark : shell::Theme::Light;
}

// Gives nothing once the window is closed, which is also how configured knows that it has nothing
// to report.
std::optional<shell::WindowGeometry> DesktopWindow::geometry() const {
  if (!m_window) return std::nullopt;
  shell::WindowGeometry g;
  gtk_window_get_position(GTK_WINDOW(m_window), &g.x, &g.y);
  gtk_window_get_size(GTK_WINDOW(m_window), &g.width, &g.height);
  return g;
}

shell::WindowResult DesktopWindow::set_geometry(shell::WindowGeometry const& geometry) {
  return on_main(m_backend.m_impl->app, [this, geometry]() -> shell::WindowResult {
    if (!m_window) return gone(m_label);
    // An explicit place replaces the centring of the configuration; the minimum size still holds.
    gtk_window_set_position(GTK_WINDOW(m_window), GTK_WIN_POS_NONE);
    // With a minimum width of 400, a request for 300 becomes 400.
    int const width = std::max(geometry.width, m_config.min_width);
    int const height = std::max(geometry.height, m_config.min_height);
    // If a side is still zero or negative, the size is left alone and the window is only moved.
    if (width > 0 && height > 0) {
      // The default size serves a window that has not been shown yet, the resize one that is on
      // screen.
      gtk_window_set_default_size(GTK_WINDOW(m_window), width, height);
      gtk_window_resize(GTK_WINDOW(m_window), width, height);
    }
    gtk_window_move(GTK_WINDOW(m_window), geometry.x, geometry.y);
    return {};
  });
}

std::pair<int, int> DesktopWindow::size() const {
  if (!m_window) return {0, 0};
  int w = 0;
  int h = 0;
  gtk_window_get_size(GTK_WINDOW(m_window), &w, &h);
  return {w, h};
}

// ---- test helpers ----

bool iterate_until(std::function<bool()> const& done, int limit_ms) {
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // The condition is tested before the clock, so one that already holds succeeds even with a limit
  // of 0. The loop drives GTK's default context and therefore belongs on the main thread.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    // With nothing pending it sleeps for a millisecond instead of spinning.
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

namespace {

struct EvalState {
  bool done = false;
  tl::expected<std::string, std::string> result = tl::make_unexpected(std::string("not finished"));
};

// Stores the script's value as JSON text: 42 gives 42, and the text a gives "a" with its quotes. A
// value without a JSON form, such as undefined, gives null. The result is written before done is
// set.
void on_evaluated(GObject* source, GAsyncResult* res, gpointer data) {
  auto* state = static_cast<EvalState*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!value) {
    state->result = tl::make_unexpected(std::string(error ? error->message : "evaluation failed"));
    if (error) g_error_free(error);
  } else {
    char* json = jsc_value_to_json(value, 0);
    state->result = std::string(json ? json : "null");
    g_free(json);
    g_object_unref(value);
  }
  state->done = true;
}

}  // namespace

tl::expected<std::string, std::string> evaluate_for_testing(DesktopWindow& window, std::string const& script,
                                                            int limit_ms) {
  if (!window.web_view()) return tl::make_unexpected(std::string("no web view"));
  auto state = std::make_shared<EvalState>();
  // The state outlives a timed-out wait: the callback still writes into it.
  auto* raw = new std::shared_ptr<EvalState>(state);
  webkit_web_view_evaluate_javascript(
      window.web_view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<EvalState>*>(data);
        on_evaluated(source, res, holder->get());
        delete holder;
      },
      raw);
  if (!iterate_until([&] { return state->done; }, limit_ms)) return tl::make_unexpected(std::string("timed out"));
  return state->result;
}

// Runs the text as the body of an async function, so it may use await and return. The result is
// what the promise settles to, and a rejection arrives as the error.
tl::expected<std::string, std::string> call_async_for_testing(DesktopWindow& window, std::string const& body,
                                                              int limit_ms) {
  if (!window.web_view()) return tl::make_unexpected(std::string("no web view"));
  auto state = std::make_shared<EvalState>();
  auto* raw = new std::shared_ptr<EvalState>(state);
  webkit_web_view_call_async_javascript_function(
      window.web_view(), body.data(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* holder = static_cast<std::shared_ptr<EvalState>*>(data);
        EvalState* s = holder->get();
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (!value) {
          s->result = tl::make_unexpected(std::string(error ? error->message : "evaluation failed"));
          if (error) g_error_free(error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          s->result = std::string(json ? json : "null");
          g_free(json);
          g_object_unref(value);
        }
        s->done = true;
        delete holder;
      },
      raw);
  if (!iterate_until([&] { return state->done; }, limit_ms)) return tl::make_unexpected(std::string("timed out"));
  return state->result;
}

bool wait_loaded_for_testing(DesktopWindow& window, int limit_ms) {
  return iterate_until(
      [&] {
        // Not loading is insufficient on its own, since that also holds before a load has begun;
        // the progress must have reached 1 too. A closed window never satisfies the test, so the
        // wait runs to its limit.
        return window.web_view() && !webkit_web_view_is_loading(window.web_view()) &&
               webkit_web_view_get_estimated_load_progress(window.web_view()) >= 1.0;
      },
      limit_ms);
}

tl::expected<Snapshot, std::string> snapshot_for_testing(DesktopWindow& window, int limit_ms) {
  if (!window.web_view()) return tl::make_unexpected(std::string("no web view"));
  struct State {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
  };
  auto* state = new State();
  webkit_web_view_get_snapshot(
      window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &error);
        if (error) {
          s->error = error->message;
          g_error_free(error);
        }
        s->done = true;
      },
      state);
  if (!iterate_until([&] { return state->done; }, limit_ms)) return tl::make_unexpected(std::string("timed out"));
  // Ownership is taken only now: until the callback has run, it still needs the state behind the
  // raw pointer.
  std::unique_ptr<State> owned(state);
  if (!owned->surface) return tl::make_unexpected(owned->error.empty() ? std::string("no snapshot") : owned->error);
  cairo_surface_t* image =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, cairo_image_surface_get_width(owned->surface),
                                 cairo_image_surface_get_height(owned->surface));
  // The snapshot may be any surface type: paint it onto an image surface to read its pixels.
  cairo_t* cr = cairo_create(image);
  cairo_set_source_surface(cr, owned->surface, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  // Pending drawing must reach memory before the pixels are read directly.
  cairo_surface_flush(image);
  Snapshot snap;
  snap.width = cairo_image_surface_get_width(image);
  snap.height = cairo_image_surface_get_height(image);
  // A row in memory may be padded, so the rows are copied one at a time. At width 3 each copy
  // takes 12 bytes, from y * stride in the surface to element y * 3 in the pixels.
  int const stride = cairo_image_surface_get_stride(image);
  unsigned char const* data = cairo_image_surface_get_data(image);
  snap.pixels.resize(static_cast<std::size_t>(snap.width) * static_cast<std::size_t>(snap.height));
  for (int y = 0; y < snap.height; ++y)
    std::memcpy(&snap.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(snap.width)], data + y * stride,
                static_cast<std::size_t>(snap.width) * 4);
  // The pixels have been copied by now, so both surfaces can go.
  cairo_surface_destroy(image);
  cairo_surface_destroy(owned->surface);
  return snap;
}

}  // namespace qc::desktop
