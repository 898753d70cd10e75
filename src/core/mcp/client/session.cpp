/*
 * Carries JSON-RPC requests over a Transport and pairs each answer with the caller waiting for it.
 * A caller's thread opens a slot in `pending` under a fresh id, sends, and sleeps on `changed`;
 * the transport's thread hands incoming messages to deliver, which fills the slot and wakes the
 * sleepers. Both sides meet only in Shared, which the transport's handlers hold weakly. initialize
 * has to run first, because it installs those handlers and starts the transport. A close reason,
 * once set, stays and ends waiting and later requests alike.
 */
#include "core/mcp/client/client.h"

#include <fmt/format.h>

#include <condition_variable>

namespace qc::mcp::client {

namespace {

// Stops waiting at the deadline or the stop token, whichever comes first.
template <class Pred>
bool wait_until(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lock, Deadline deadline,
                std::stop_token const& stop, Pred pred) {
  // The result is the predicate's last value, so false does not tell a passed deadline from a
  // requested stop.
  return cv.wait_until(lock, stop, deadline, pred);
}

// Tolerates a malformed error: {"code": -32601, "message": "Method not found"} gives "MCP error
// -32601: Method not found", while a bare string gives "MCP error 0: unknown error".
std::string rpc_error_text(Json const& error) {
  std::string message = "unknown error";
  long long code = 0;
  if (error.is_object()) {
    if (auto m = error.find("message"); m != error.end() && m->is_string()) message = m->get<std::string>();
    if (auto c = error.find("code"); c != error.end() && c->is_number_integer()) code = c->get<long long>();
  }
  return fmt::format("MCP error {}: {}", code, message);
}

}  // namespace

ClientInfo default_client_info() { return ClientInfo{"quorix-mcp-client", std::nullopt, "1.0.0"}; }

Deadline deadline_after(std::chrono::steady_clock::duration timeout) {
  auto const now = std::chrono::steady_clock::now();
  // Compares against the room left before the maximum, because computing now + timeout first could
  // overflow.
  if (timeout > Deadline::max() - now) return Deadline::max();
  return now + timeout;
}

// What the transport's thread and the callers share.
struct Session::Shared {
  std::mutex lock;
  std::condition_variable_any changed;
  std::uint64_t next_id = 1;                             // guarded by lock
  // An empty slot means the request still waits, a filled one that its answer has come; an id
  // without a slot has no one waiting.
  std::map<std::uint64_t, std::optional<Json>> pending;  // guarded by lock
  std::optional<std::string> closed_reason;              // guarded by lock
  std::optional<Json> peer;                              // guarded by lock
  std::function<void(Json const&)> answer_server;        // set once before start
  void deliver(Json message);
  void close_all(std::string reason);
};

// Runs on the transport's thread. A batch is taken apart and each element handled as if it had
// come alone. The lock is taken only for the slot update at the end, since it is not recursive and
// answer_server locks it too.
void Session::Shared::deliver(Json message) {
  if (message.is_array()) {
    for (auto& m : message) deliver(std::move(m));
    return;
  }
  if (!message.is_object()) return;
  auto id = message.find("id");
  // Tested before the id is looked up: the server numbers its own requests, so its id 1 must not
  // fill our slot 1.
  bool const is_request = message.contains("method");
  if (is_request) {
    // A request of the server: we offer no capabilities, so only ping is answered with a result.
    if (id == message.end() || !answer_server) return;  // a notification: nothing to do
    Json reply = {{"jsonrpc", "2.0"}, {"id", *id}};
    if (message["method"] == "ping")
      reply["result"] = Json::object();
    else
      reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    answer_server(reply);
    return;
  }
  // Our ids go out as unsigned numbers, so an answer whose id is a string, null or negative
  // belongs to no slot.
  if (id == message.end() || !id->is_number_unsigned()) return;
  std::lock_guard const guard(lock);
  auto it = pending.find(id->get<std::uint64_t>());
  // The request has already given up and erased its slot; the late answer is dropped.
  if (it == pending.end()) return;
  // The whole message is kept, so that request can tell an error from a result.
  it->second = std::move(message);
  // All requests sleep on one condition variable, so each must wake and check its own slot.
  changed.notify_all();
}

void Session::Shared::close_all(std::string reason) {
  std::lock_guard const guard(lock);
  // The first reason wins; a transport that reports its end after our own close does not replace
  // it.
  if (!closed_reason) closed_reason = std::move(reason);
  changed.notify_all();
}

std::unique_ptr<Session> Session::create(std::unique_ptr<Transport> transport) {
  return std::unique_ptr<Session>(new Session(std::move(transport)));
}

Session::Session(std::unique_ptr<Transport> transport)
    : m_shared(std::make_shared<Shared>()), m_transport(std::move(transport)) {}

// A deadline of now gives the transport's close no time to wait.
Session::~Session() { close(std::chrono::steady_clock::now()); }

// Start, handshake request and closing notification share one deadline: with 10 s in all, a start
// that takes 4 s leaves 6 s for the rest. A failure after the start does not close the session.
tl::expected<void, std::string> Session::initialize(ClientInfo const& info, Deadline deadline, std::stop_token stop) {
  // answer_server is stored inside Shared itself, so a strong pointer in its capture would form a
  // cycle and Shared would never be freed.
  std::weak_ptr<Shared> weak = m_shared;
  Transport* transport = m_transport.get();
  // Answers to the server's requests go out from the transport's thread; a weak reference keeps
  // a late message from touching a session that is gone.
  m_shared->answer_server = [transport, weak](Json const& reply) {
    if (auto shared = weak.lock()) {
      bool closed = false;
      {
        std::lock_guard const guard(shared->lock);
        // Copied out so that the send runs without the lock; a slow send would otherwise hold up
        // deliver and every caller.
        closed = shared->closed_reason.has_value();
      }
      if (!closed) (void)transport->send(reply, deadline_after(std::chrono::seconds(5)), {});
    }
  };
  TransportHandlers handlers;
  handlers.on_message = [weak](Json message) {
    if (auto shared = weak.lock()) shared->deliver(std::move(message));
  };
  handlers.on_closed = [weak](std::string reason) {
    if (auto shared = weak.lock()) shared->close_all(std::move(reason));
  };
  if (auto started = m_transport->start(std::move(handlers), deadline, stop); !started)
    return tl::make_unexpected(started.error());
  m_started = true;

  Json client_info = {{"name", info.name}, {"version", info.version}};
  if (info.title) client_info["title"] = *info.title;
  Json params = {
      {"protocolVersion", kProtocolVersion}, {"capabilities", Json::object()}, {"clientInfo", std::move(client_info)}};
  auto result = request("initialize", std::move(params), deadline, stop);
  if (!result) return tl::make_unexpected(result.error());
  if (!result->is_object()) return tl::make_unexpected(std::string("initialize answered no object"));
  {
    // Stored before the notification goes out, so peer_info has the answer even when that send
    // fails.
    std::lock_guard const guard(m_shared->lock);
    m_shared->peer = *result;
  }
  return notify("notifications/initialized", Json::object(), deadline, stop);
}

tl::expected<Json, std::string> Session::request(std::string_view method, Json params, Deadline deadline,
                                                 std::stop_token stop) {
  std::uint64_t id = 0;
  {
    std::lock_guard const guard(m_shared->lock);
    if (m_shared->closed_reason) return tl::make_unexpected(*m_shared->closed_reason);
    id = m_shared->next_id++;
    // The slot must exist before the send: the answer can arrive before send returns, and deliver
    // drops answers without a slot.
    m_shared->pending.emplace(id, std::nullopt);
  }
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  auto sent = m_transport->send(message, deadline, stop);
  std::unique_lock lock(m_shared->lock);
  if (!sent) {
    // Without this the slot would stay in the map as long as the session lives.
    m_shared->pending.erase(id);
    return tl::make_unexpected(sent.error());
  }
  bool const answered = wait_until(m_shared->changed, lock, deadline, stop, [&] {
    return m_shared->pending[id].has_value() || m_shared->closed_reason.has_value();
  });
  // Only this call erases its slot, so the lookup cannot fail. An answer that is already there
  // wins over a close, a stop or a passed deadline.
  auto slot = m_shared->pending.find(id);
  bool const has_reply = slot->second.has_value();
  Json reply = has_reply ? std::move(*slot->second) : Json();
  // The server is not told when a request gives up; erasing the slot is what makes a late answer
  // harmless here.
  m_shared->pending.erase(slot);
  if (!has_reply) {
    if (m_shared->closed_reason) return tl::make_unexpected(*m_shared->closed_reason);
    if (stop.stop_requested()) return tl::make_unexpected(std::string("request cancelled"));
    (void)answered;
    return tl::make_unexpected(std::string("request timed out"));
  }
  lock.unlock();
  if (auto err = reply.find("error"); err != reply.end()) return tl::make_unexpected(rpc_error_text(*err));
  auto res = reply.find("result");
  if (res == reply.end()) return tl::make_unexpected(std::string("answer without result"));
  return std::move(*res);
}

// Carries no id, so no answer can come back; success means only that the transport took the
// message.
tl::expected<void, std::string> Session::notify(std::string_view method, Json params, Deadline deadline,
                                                std::stop_token stop) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);
  return m_transport->send(message, deadline, stop);
}

// All or nothing: an error on a later page discards the tools gathered so far. The deadline covers
// all pages together.
tl::expected<std::vector<Json>, std::string> Session::list_all_tools(Deadline deadline, std::stop_token stop) {
  std::vector<Json> tools;
  std::optional<std::string> cursor;
  // A server that hands out the same cursor again would page for ever.
  std::vector<std::string> seen;
  for (;;) {
    Json params = Json::object();
    if (cursor) params["cursor"] = *cursor;
    auto page = request("tools/list", std::move(params), deadline, stop);
    if (!page) return tl::make_unexpected(page.error());
    auto list = page->find("tools");
    if (list == page->end() || !list->is_array())
      return tl::make_unexpected(std::string("tools/list answered no tools"));
    for (auto& t : *list) tools.push_back(std::move(t));
    auto next = page->find("nextCursor");
    if (next == page->end() || !next->is_string()) return tools;
    std::string const c = next->get<std::string>();
    // With cursors a, b, a the third page ends in this error, since a is already in `seen`. A
    // server that keeps inventing new cursors is stopped only by the deadline or the stop token.
    if (std::find(seen.begin(), seen.end(), c) != seen.end())
      return tl::make_unexpected(std::string("tools/list repeated a cursor"));
    seen.push_back(c);
    cursor = c;
  }
}

// Returns the result unexamined, so a tool that reports its own failure inside the result still
// counts as a success here.
tl::expected<Json, std::string> Session::call_tool(std::string_view name, Json arguments, Deadline deadline,
                                                   std::stop_token stop) {
  Json params = {{"name", name}};
  if (!arguments.is_null()) params["arguments"] = std::move(arguments);
  return request("tools/call", std::move(params), deadline, stop);
}

// Empty until initialize has stored the server's answer; the caller gets a copy.
std::optional<Json> Session::peer_info() const {
  std::lock_guard const guard(m_shared->lock);
  return m_shared->peer;
}

bool Session::closed() const {
  std::lock_guard const guard(m_shared->lock);
  return m_shared->closed_reason.has_value();
}

bool Session::close(Deadline deadline) {
  // Comes before the transport's close, which may block until the deadline: waiting requests wake
  // at once and new ones are refused meanwhile.
  m_shared->close_all("the MCP session was closed");
  return m_transport->close(deadline);
}

}  // namespace qc::mcp::client
