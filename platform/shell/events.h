#pragma once

// Named events to pages and to in-process listeners. A page listens through the `event` plugin
// (plugin:event|listen with {event, handler}); each emit reaches every listener of that event name
// as {"kind":"event","event":<name>,"id":<listener id>,"payload":<value>}. emit() goes to the
// listeners of every window, emit_to() to those of one window.

#include "platform/shell/answer.h"
#include "platform/shell/channel.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qc::shell {

// True for a usable event name: not empty, only ASCII letters, digits, '-', '/', ':' and '_'.
[[nodiscard]] bool is_valid_event_name(std::string_view name);

class EventHub {
 public:
  // Called for every emit with the event, the target window (none for emit()) and the payload.
  using HostListener =
      std::function<void(std::string_view event, std::optional<std::string_view> target, Json const& payload)>;

  explicit EventHub(MessageSink& sink) : m_sink(sink) {}

  // A page's listener; answers its listener id. `handler` is the page's channel id for it.
  [[nodiscard]] tl::expected<std::uint64_t, std::string> listen(std::string_view event, std::string_view window_label,
                                                                std::uint64_t handler);
  // Removes a page listener; unknown ids are ignored.
  void unlisten(std::string_view event, std::uint64_t listener_id);
  // Removes every page listener of a window (its page went away).
  void forget_window(std::string_view window_label);

  void emit(std::string_view event, Json const& payload);
  void emit_to(std::string_view window_label, std::string_view event, Json const& payload);

  // In-process listener of one event name, or of every event when `event` is empty.
  std::uint64_t listen_host(std::string event, HostListener listener);
  void unlisten_host(std::uint64_t id);

  [[nodiscard]] std::size_t listener_count(std::string_view event) const;

 private:
  struct PageListener {
    std::string event;
    std::string window;
    std::uint64_t handler;
  };
  struct Host {
    std::string event;
    HostListener fn;
  };
  void deliver(std::optional<std::string_view> target, std::string_view event, Json const& payload);

  MessageSink& m_sink;         // owned by the back-end
  mutable std::mutex m_mutex;  // guards the maps and the id counter
  std::uint64_t m_next_id = 1;
  std::map<std::uint64_t, PageListener> m_pages;
  std::map<std::uint64_t, Host> m_hosts;
};

}  // namespace qc::shell
