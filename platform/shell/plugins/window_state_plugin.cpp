// The `window-state` plugin: ".window-state.json" in the data folder keeps, per window label,
// the size, the position and whether the window was maximised. A window gets its place back when
// it is made; its place is saved when it moves or is resized (shortly after, so that a drag
// writes once), when it is asked to close and when it is destroyed.

#include "platform/shell/plugins/plugin_internal.h"
#include "platform/shell/plugins/shell_plugins.h"
#include "utils/file.h"
#include "utils/json_strict.h"
#include "utils/log.h"

#include <glib.h>

#include <map>
#include <mutex>

namespace qc::shell::plugins {

namespace {

constexpr std::string_view kWindowStateTarget = "app_lib::plugin::window_state";
constexpr int kLimit = 100000;

struct Place {
  WindowGeometry geometry;
  bool maximized = false;
};

std::optional<Place> place_of(Json const& j) {
  if (!j.is_object()) return std::nullopt;
  auto number = [&](char const* key, int low) -> std::optional<int> {
    auto const it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    auto const v = it->get<std::int64_t>();
    if (v < low || v > kLimit) return std::nullopt;
    return static_cast<int>(v);
  };
  auto x = number("x", -kLimit), y = number("y", -kLimit), w = number("width", 1), h = number("height", 1);
  if (!x || !y || !w || !h) return std::nullopt;
  Place p{{*x, *y, *w, *h}, false};
  if (auto const m = j.find("maximized"); m != j.end() && m->is_boolean()) p.maximized = m->get<bool>();
  return p;
}

class WindowState : public std::enable_shared_from_this<WindowState> {
 public:
  WindowState(DataFolder data_folder, std::chrono::milliseconds delay)
      : m_data_folder(std::move(data_folder)), m_delay(delay) {}

  void attach(Window& w) {
    if (auto const p = saved(w.label())) {
      if (auto placed = w.set_geometry(p->geometry); !placed)
        QC_LOG_DEBUG(kWindowStateTarget, "window {} keeps its place: {}", w.label(), placed.error());
      if (p->maximized && !w.is_maximized()) (void)w.toggle_maximize();
    }
    std::weak_ptr<WindowState> weak = weak_from_this();
    w.on_event([weak](Window& window, WindowEvent& e) {
      auto self = weak.lock();
      if (!self) return;
      switch (e.kind) {
        case WindowEvent::Kind::Moved:
        case WindowEvent::Kind::Resized:
          if (self->note(window)) self->save_soon();
          break;
        case WindowEvent::Kind::CloseRequested:
        case WindowEvent::Kind::Destroyed:
          // A destroyed window no longer knows its place: what was noted last is written.
          if (e.kind == WindowEvent::Kind::CloseRequested) self->note(window);
          self->save();
          break;
        default:
          break;
      }
    });
  }

  // Takes the window's place as it is now; answers whether anything changed. A maximised window
  // keeps the place it had before.
  bool note(Window& w) {
    auto const g = w.geometry();
    if (!g) return false;
    std::lock_guard const lock(m_mutex);
    load_locked();
    Place& p = m_places[w.label()];
    Place const before = p;
    p.maximized = w.is_maximized();
    if (!p.maximized && g->width > 0 && g->height > 0) p.geometry = *g;
    bool const changed = before.geometry != p.geometry || before.maximized != p.maximized;
    m_dirty = m_dirty || changed;
    return changed;
  }

  void save() {
    std::lock_guard const lock(m_mutex);
    save_locked();
  }

 private:
  std::optional<Place> saved(std::string const& label) {
    std::lock_guard const lock(m_mutex);
    load_locked();
    auto const it = m_places.find(label);
    if (it == m_places.end()) return std::nullopt;
    return it->second;
  }

  std::optional<std::filesystem::path> file() const {
    if (!m_data_folder) return std::nullopt;
    auto folder = m_data_folder();
    if (!folder) return std::nullopt;
    return *folder / std::string(kWindowStateFile);
  }

  // Read once; a missing or broken file is no saved place at all.
  void load_locked() {
    if (m_loaded) return;
    m_loaded = true;
    auto path = file();
    if (!path) return;
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return;
    auto text = utils::read_file(*path);
    if (!text) return;
    auto doc = utils::parse_json_ordered(*text, {.duplicate_keys = utils::JsonDuplicateKeys::KeepLast,
                                                 .byte_order_mark = utils::JsonByteOrderMark::Skip});
    if (!doc || !doc->is_object()) {
      QC_LOG_WARN(kWindowStateTarget, "{} is not readable; the windows start at their default places",
                  kWindowStateFile);
      return;
    }
    for (auto const& [label, value] : doc->items())
      if (auto p = place_of(value)) m_places[label] = *p;
  }

  void save_locked() {
    if (!m_dirty) return;
    auto path = file();
    if (!path) return;
    Json doc = Json::object();
    for (auto const& [label, p] : m_places)
      doc[label] = {{"width", p.geometry.width},
                    {"height", p.geometry.height},
                    {"x", p.geometry.x},
                    {"y", p.geometry.y},
                    {"maximized", p.maximized}};
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (auto written = utils::replace_file(*path, doc.dump(2)); !written) {
      QC_LOG_WARN(kWindowStateTarget, "failed to save {}: {}", kWindowStateFile, written.error().message);
      return;
    }
    m_dirty = false;
  }

  // Writes after the delay on the main context; moves within the delay write once.
  void save_soon() {
    if (m_delay.count() <= 0) {
      save();
      return;
    }
    {
      std::lock_guard const lock(m_mutex);
      if (m_pending) return;
      m_pending = true;
    }
    auto* weak = new std::weak_ptr<WindowState>(weak_from_this());
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(m_delay.count()),
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<WindowState>*>(data)->lock()) {
            std::lock_guard const lock(self->m_mutex);
            self->m_pending = false;
            self->save_locked();
          }
          return G_SOURCE_REMOVE;
        },
        weak, [](gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); });
  }

  DataFolder m_data_folder;
  std::chrono::milliseconds m_delay;
  std::mutex m_mutex;  // guards everything below
  bool m_loaded = false;
  bool m_dirty = false;
  bool m_pending = false;
  std::map<std::string, Place> m_places;
};

}  // namespace

void install_window_state_plugin(App& app, DataFolder data_folder, std::chrono::milliseconds save_delay) {
  auto state = std::make_shared<WindowState>(std::move(data_folder), save_delay);
  // Every window, whoever makes it.
  app.on_window_created([state](Window& w) { state->attach(w); });
  (void)app.plugins().add("window-state", [state](std::string_view, CommandCall&&) { return false; });
}

}  // namespace qc::shell::plugins
