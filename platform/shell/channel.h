#pragma once

// Channels and the delivery of messages to pages. A page creates a channel for one call and
// passes it as "__CHANNEL__:<id>"; the handler sends messages on it, which reach the calling
// window as {"kind":"channel","id":<id>,"index":<n>,"message":<value>} with `index` counting from
// 0 per channel, strictly in send order, whichever thread sends.

#include "platform/shell/answer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace qc::shell {

// Where messages for pages go. A back-end delivers them to the page of the window (headless: the
// window's event stream; desktop: a script evaluated in the web view). Must be thread-safe and
// must not block for long: it is called with a channel's order lock held.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void deliver(std::string_view window_label, Json message) = 0;
};

class Channel {
 public:
  Channel() = default;

  [[nodiscard]] std::uint64_t id() const;
  [[nodiscard]] std::string const& window_label() const;
  [[nodiscard]] bool valid() const { return m_state != nullptr; }

  // Sends one message; false when the channel is not valid.
  bool send(Json message) const;

  // Messages sent so far.
  [[nodiscard]] std::uint64_t sent() const;

 private:
  friend class Channels;
  struct State;
  explicit Channel(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

// Hands out channels; two opens of the same window and id share one index sequence while either
// is alive.
class Channels {
 public:
  explicit Channels(MessageSink& sink) : m_sink(sink) {}

  [[nodiscard]] Channel open(std::string_view window_label, std::uint64_t id);

 private:
  MessageSink& m_sink;  // owned by the back-end, outlives the application
  std::mutex m_mutex;   // guards m_open
  std::map<std::pair<std::string, std::uint64_t>, std::weak_ptr<Channel::State>> m_open;
};

}  // namespace qc::shell
