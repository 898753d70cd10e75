#include "platform/shell/channel.h"

namespace qc::shell {

struct Channel::State {
  MessageSink* sink;  // owned by the back-end
  std::string window;
  std::string page;  // empty: the window's channel
  std::uint64_t id;
  std::mutex order;        // held across delivery so that indices reach the page in order
  std::uint64_t next = 0;  // guarded by order
  bool refused = false;    // guarded by order: the page load went away
};

std::uint64_t Channel::id() const { return m_state ? m_state->id : 0; }

std::string const& Channel::window_label() const {
  static std::string const kNone;
  return m_state ? m_state->window : kNone;
}

bool Channel::send(Json message) const {
  if (!m_state) return false;
  std::lock_guard const lock(m_state->order);
  if (m_state->refused) return false;
  // Built for every chunk of a stream: one allocation for the members, the message moved in,
  // and no search for keys that are distinct by construction.
  Json envelope = Json::object();
  auto& members = envelope.get_ref<Json::object_t&>();
  members.reserve(4);
  members.emplace_back("kind", "channel");
  members.emplace_back("id", m_state->id);
  members.emplace_back("index", m_state->next);
  members.emplace_back("message", std::move(message));
  if (m_state->page.empty()) {
    m_state->sink->deliver(m_state->window, std::move(envelope));
  } else if (!m_state->sink->deliver_to_page(m_state->window, m_state->page, std::move(envelope))) {
    m_state->refused = true;
    return false;
  }
  ++m_state->next;
  return true;
}

std::uint64_t Channel::sent() const {
  if (!m_state) return 0;
  std::lock_guard const lock(m_state->order);
  return m_state->next;
}

Channel Channels::open(std::string_view window_label, std::uint64_t id, std::string_view page) {
  std::lock_guard const lock(m_mutex);
  Key key{std::string(window_label), std::string(page), id};
  auto it = m_open.find(key);
  if (it != m_open.end()) {
    if (auto state = it->second.lock()) return Channel(std::move(state));
  }
  // Forget channels that no call holds any more.
  std::erase_if(m_open, [](auto const& entry) { return entry.second.expired(); });
  auto state = std::make_shared<Channel::State>();
  state->sink = &m_sink;
  state->window = std::get<0>(key);
  state->page = std::get<1>(key);
  state->id = id;
  m_open[std::move(key)] = state;
  return Channel(std::move(state));
}

}  // namespace qc::shell
