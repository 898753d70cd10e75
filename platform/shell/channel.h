#pragma once

// Channels and the delivery of messages to pages. A page creates a channel for one call and
// passes it as "__CHANNEL__:<id>"; the handler sends messages on it, which reach the calling
// window as {"kind":"channel","id":<id>,"index":<n>,"message":<value>} with `index` counting from
// 0 per channel, strictly in send order, whichever thread sends.
//
// A channel opened by a call of a known page load belongs to that load: once the back-end says the
// load is gone (the page reloaded, navigated or closed), the channel refuses every further message,
// so that the work feeding it stops instead of running for a page that will never read it.

#include "platform/shell/answer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

namespace qc::shell {

// Where messages for pages go. A back-end delivers them to the page of the window (headless: the
// window's event stream; desktop: a script evaluated in the web view). Must be thread-safe and
// must not block for long: it is called with a channel's order lock held.
class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void deliver(std::string_view window_label, Json message) = 0;
  // Delivers to one page load of the window only; false, and nothing delivered, once that load is
  // gone. A back-end that does not tell loads apart delivers to the window.
  virtual bool deliver_to_page(std::string_view window_label, std::string_view page, Json message) {
    (void)page;
    deliver(window_label, std::move(message));
    return true;
  }
  // The window went away: its page loads are gone.
  virtual void window_gone(std::string_view window_label) { (void)window_label; }
};

class Channel {
 public:
  Channel() = default;

  [[nodiscard]] std::uint64_t id() const;
  [[nodiscard]] std::string const& window_label() const;
  [[nodiscard]] bool valid() const { return m_state != nullptr; }

  // Sends one message; false when the channel is not valid or its page load is gone (and then for
  // every later message too).
  bool send(Json message) const;

  // Messages sent so far.
  [[nodiscard]] std::uint64_t sent() const;

 private:
  friend class Channels;
  struct State;
  explicit Channel(std::shared_ptr<State> state) : m_state(std::move(state)) {}
  std::shared_ptr<State> m_state;
};

// Hands out channels; two opens of the same window, page load and id share one index sequence
// while either is alive. A page numbers its channels from 1 again after a reload, so the same id
// of another load is another channel.
class Channels {
 public:
  explicit Channels(MessageSink& sink) : m_sink(sink) {}

  // `page` empty: a channel of the window (in-process callers, back-ends without page loads).
  [[nodiscard]] Channel open(std::string_view window_label, std::uint64_t id, std::string_view page = {});

 private:
  using Key = std::tuple<std::string, std::string, std::uint64_t>;  // window, page, id
  MessageSink& m_sink;                                              // owned by the back-end, outlives the application
  std::mutex m_mutex;                                               // guards m_open
  std::map<Key, std::weak_ptr<Channel::State>> m_open;
};

}  // namespace qc::shell
