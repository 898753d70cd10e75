/*
 * Keeps page listeners and in-process listeners in two maps under one mutex and fans each emit out
 * to those whose event matches. An emit copies the matches while it holds the lock, releases it,
 * then sends to the pages through the sink and calls the in-process listeners on the emitting
 * thread. A listener removed in between can therefore still be reached by an emit already under
 * way.
 */
#include "platform/shell/events.h"

#include <fmt/format.h>

#include <vector>

namespace qc::shell {

// Compares explicit ASCII ranges, so the result does not depend on the locale and any byte of a
// multi-byte character is refused.
bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char const c : name) {
    bool const ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

tl::expected<std::uint64_t, std::string> EventHub::listen(std::string_view event, std::string_view window_label,
                                                          std::uint64_t handler) {
  if (!is_valid_event_name(event))
    return tl::make_unexpected(
        fmt::format("invalid event name `{}`: only letters, digits, '-', '/', ':' and '_' are allowed", event));
  std::lock_guard const lock(m_mutex);
  // Page and in-process listeners draw from the same counter, so an id is not shared between the
  // two maps.
  std::uint64_t const id = m_next_id++;
  m_pages.emplace(id, PageListener{std::string(event), std::string(window_label), handler});
  return id;
}

void EventHub::unlisten(std::string_view event, std::uint64_t listener_id) {
  std::lock_guard const lock(m_mutex);
  auto const it = m_pages.find(listener_id);
  // The event must match too: if id 3 listens to `a`, unlistening `b` with id 3 leaves it in
  // place.
  if (it != m_pages.end() && it->second.event == event) m_pages.erase(it);
}

void EventHub::forget_window(std::string_view window_label) {
  std::lock_guard const lock(m_mutex);
  std::erase_if(m_pages, [&](auto const& e) { return e.second.window == window_label; });
}

void EventHub::emit(std::string_view event, Json const& payload) { deliver(std::nullopt, event, payload); }

void EventHub::emit_to(std::string_view window_label, std::string_view event, Json const& payload) {
  deliver(window_label, event, payload);
}

void EventHub::deliver(std::optional<std::string_view> target, std::string_view event, Json const& payload) {
  struct Out {
    std::string window;
    std::uint64_t id;
  };
  std::vector<Out> pages;
  std::vector<HostListener> hosts;
  {
    std::lock_guard const lock(m_mutex);
    for (auto const& [id, l] : m_pages)
      if (l.event == event && (!target || l.window == *target)) pages.push_back({l.window, id});
    // The target is not consulted: in-process listeners also see events meant for one window and
    // get the target as an argument.
    for (auto const& [id, h] : m_hosts)
      if (h.event.empty() || h.event == event) hosts.push_back(h.fn);
  }
  // Delivered outside the lock: a sink or a host listener may emit or listen in turn.
  for (Out const& o : pages) {
    Json message = Json::object();
    message["kind"] = "event";
    message["event"] = event;
    message["id"] = o.id;
    message["payload"] = payload;
    m_sink.deliver(o.window, std::move(message));
  }
  for (auto const& h : hosts) h(event, target, payload);
}

std::uint64_t EventHub::listen_host(std::string event, HostListener listener) {
  std::lock_guard const lock(m_mutex);
  std::uint64_t const id = m_next_id++;
  m_hosts.emplace(id, Host{std::move(event), std::move(listener)});
  return id;
}

void EventHub::unlisten_host(std::uint64_t id) {
  std::lock_guard const lock(m_mutex);
  m_hosts.erase(id);
}

// Counts page listeners; in-process ones are left out.
std::size_t EventHub::listener_count(std::string_view event) const {
  std::lock_guard const lock(m_mutex);
  std::size_t n = 0;
  for (auto const& [id, l] : m_pages)
    if (l.event == event) ++n;
  return n;
}

}  // namespace qc::shell
