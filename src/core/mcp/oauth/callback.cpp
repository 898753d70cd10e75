#include "core/mcp/oauth/callback.h"

#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace qc::mcp::oauth {

std::string_view oauth_callback_page() {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Quorix Chat</title></head>"
         "<body style=\"font-family:system-ui;display:flex;align-items:center;justify-content:center;"
         "height:100vh;margin:0\"><p>You can close this tab and return to Quorix Chat.</p></body></html>";
}

bool CallbackChannel::try_send(OAuthCallback outcome) {
  {
    std::lock_guard const g(m_lock);
    if (m_closed || m_slot || m_taken) return false;
    m_slot = std::move(outcome);
  }
  m_changed.request_stop();
  return true;
}

void CallbackChannel::close() {
  {
    std::lock_guard const g(m_lock);
    m_closed = true;
  }
  m_changed.request_stop();
}

std::optional<OAuthCallback> CallbackChannel::take() {
  std::lock_guard const g(m_lock);
  if (!m_slot) return std::nullopt;
  m_taken = true;
  return std::exchange(m_slot, std::nullopt);
}

bool CallbackChannel::closed() const {
  std::lock_guard const g(m_lock);
  return m_closed;
}

CallbackResponse handle_oauth_callback(std::string_view path,
                                       std::vector<std::pair<std::string, std::string>> const& query,
                                       CallbackChannel& channel) {
  // 1. Only the exact callback path is ours; everything else (a favicon, "/callback/") is 404.
  if ((path.empty() ? std::string_view("/") : path) != kCallbackPath) return {404, "", ""};
  // 2. A name given twice keeps its last value.
  auto find = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> value;
    for (auto const& [k, v] : query)
      if (k == name) value = v;
    return value;
  };
  // 3. The authorization server's error (RFC 6749 section 4.1.2.1), then 4. the code and state.
  OAuthCallback outcome;
  if (auto error = find("error")) {
    auto description = find("error_description");
    outcome = description ? fmt::format("{}: {}", *error, *description) : *error;
  } else if (auto code = find("code"); !code || code->empty()) {
    outcome = std::string("callback carried no authorization code");
  } else if (auto state = find("state"); !state || state->empty()) {
    outcome = std::string("callback carried no state");
  } else {
    outcome = CallbackCode{*code, *state};
  }
  // 5. Only the first outcome counts; later ones are dropped.
  (void)channel.try_send(std::move(outcome));
  // 6. The same page whatever the outcome.
  return {200, "text/html; charset=utf-8", std::string(oauth_callback_page())};
}

struct CallbackListener::Server {
  httplib::Server http;
};

std::unique_ptr<CallbackListener> CallbackListener::start(std::shared_ptr<CallbackChannel> channel,
                                                          std::string& error) {
  std::unique_ptr<CallbackListener> self(new CallbackListener());
  self->m_server = std::make_unique<Server>();
  self->m_channel = std::move(channel);
  auto& http = self->m_server->http;
  // A handler's exception must never reach the listener's thread.
  http.set_exception_handler([](httplib::Request const&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
  // One request per connection, and a short wait for an idle one: stopping the listener waits
  // for its open connections, and a browser keeps them open otherwise.
  http.set_keep_alive_max_count(1);
  http.set_read_timeout(2, 0);
  CallbackChannel* const ch = self->m_channel.get();
  auto route = [ch](httplib::Request const& req, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> query;
    for (auto const& [k, v] : req.params) query.emplace_back(k, v);
    // httplib keeps repeated names in a multimap (sorted by name, insertion order kept within a
    // name), so the last value of a name is still its last one.
    auto answer = handle_oauth_callback(req.path, query, *ch);
    res.status = answer.status;
    if (answer.content_type.empty())
      res.body.clear();
    else
      res.set_content(answer.body, answer.content_type.c_str());
  };
  http.Get(".*", route);
  http.Post(".*", route);
  http.Put(".*", route);
  http.Patch(".*", route);
  http.Delete(".*", route);
  http.Options(".*", route);
  int const port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    error = fmt::format("cannot bind 127.0.0.1: {}", std::strerror(errno));
    return nullptr;
  }
  self->m_port = static_cast<std::uint16_t>(port);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  self->m_thread = std::thread([server = self->m_server.get(), ch, ended] {
    server->http.listen_after_bind();
    ended->store(true);
    ch->close();
  });
  // httplib's stop() does nothing before the loop runs, so the listener is handed out only once
  // it does: a stop right after the start then still ends it.
  while (!http.is_running() && !ended->load()) std::this_thread::yield();
  return self;
}

void CallbackListener::stop() {
  if (!m_server) return;
  m_server->http.stop();
  if (m_thread.joinable()) m_thread.join();
  m_channel->close();
}

CallbackListener::~CallbackListener() { stop(); }

}  // namespace qc::mcp::oauth
