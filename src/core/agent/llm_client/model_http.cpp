/*
 * Bridges the HTTP engine's callbacks to a caller that waits. start hands the engine handlers that
 * fill a shared head and a chunk queue; the caller takes the head with wait_head and then reads
 * the body, piece by piece or with read_all. A failure goes to the head if it came before the
 * answer, and in either case to the body queue.
 */
#include "core/agent/llm_client/model_http.h"

#include <fmt/format.h>

#include <charconv>
#include <chrono>

namespace qc::agent::llm_client {

using namespace std::chrono_literals;

http::ClientOptions model_client_options(bool streaming) {
  http::ClientOptions options;
  options.redirects = http::Redirects::Keep;
  if (streaming)
    options.timeouts.connect = 10s;
  else
    options.timeouts.total = 600s;
  return options;
}

std::unique_ptr<ModelExchange> ModelExchange::start(http::Client const& client, http::Request request,
                                                    std::stop_token stop) {
  std::unique_ptr<ModelExchange> exchange(new ModelExchange());
  auto& self = *exchange;
  // The transfer has its own stop: the call's token ends it, and so does the exchange going
  // before the body has ended (a reader that stopped early).
  self.m_forward.emplace(stop,
                         std::function<void()>([source = self.m_transfer_stop]() mutable { source.request_stop(); }));
  http::BodyHandlers handlers;
  // The handlers hold the head by shared pointer, so a callback that runs after the exchange is
  // gone still has valid state to write to.
  handlers.on_response = [head = self.m_head](http::Response const& response) {
    {
      std::lock_guard const lock(head->mutex);
      head->response = response;
    }
    head->arrived.notify_all();
    return http::Flow::Continue;
  };
  handlers.on_data = [body = self.m_body](std::string_view piece) mutable {
    body.push(std::string(piece));
    return http::Flow::Continue;
  };
  auto on_complete = [head = self.m_head, body = self.m_body](http::Result result) mutable {
    if (result) {
      {
        std::lock_guard const lock(head->mutex);
        // Fills the head from the final result when no response callback has set it; otherwise
        // wait_head would never wake for that answer.
        if (!head->response) head->response = *result;
      }
      head->arrived.notify_all();
      body.close();
      return;
    }
    bool body_started = false;
    {
      std::lock_guard const lock(head->mutex);
      // Whether a head arrived decides the text: before it, the plain error; after it, the
      // kBodyReadFailure prefix that marks an answer cut in the middle.
      body_started = head->response.has_value();
      if (!body_started) head->failure = result.error();
    }
    head->arrived.notify_all();
    body.fail(body_started ? fmt::format("{}: {}", kBodyReadFailure, result.error().message) : result.error().message);
  };
  (void)client.start(std::move(request), std::move(handlers), std::move(on_complete), self.m_transfer_stop.get_token());
  return exchange;
}

ModelExchange::~ModelExchange() {
  // Destroying the callback first waits for one that is running on another thread, so the
  // forwarding is over before the transfer is stopped here.
  m_forward.reset();
  m_transfer_stop.request_stop();
}

tl::expected<http::Response, SendFailure> ModelExchange::wait_head(std::stop_token stop) {
  auto& head = *m_head;
  std::unique_lock lock(head.mutex);
  head.arrived.wait(lock, stop, [&] { return head.response.has_value() || head.failure.has_value(); });
  // The stop is looked at before the result, so a cancelled call reports Cancelled even if the
  // head arrived at the same moment.
  if (stop.stop_requested()) return tl::make_unexpected(SendFailure{true, {}});
  if (head.failure) return tl::make_unexpected(SendFailure{false, *head.failure});
  return *head.response;
}

tl::expected<std::string, std::optional<std::string>> ModelExchange::read_all(std::stop_token stop) {
  std::string whole;
  while (true) {
    auto next = m_body.wait(stop);
    switch (next.kind) {
      case ChunkWait::Kind::Chunk:
        whole += next.data;
        break;
      case ChunkWait::Kind::End:
        return whole;
      case ChunkWait::Kind::Cancelled:
        return tl::make_unexpected(std::nullopt);
      case ChunkWait::Kind::Failed:
      case ChunkWait::Kind::TimedOut:
        // Text in the error means that the read failed; an empty optional, as above, means
        // cancelled. Callers rely on that difference, and the partial body is dropped.
        return tl::make_unexpected(std::optional<std::string>(std::move(next.data)));
    }
  }
}

std::optional<std::uint64_t> retry_after_seconds(http::Response const& head) {
  auto const value = head.header("Retry-After");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t seconds = 0;
  auto const [end, error] = std::from_chars(value->data(), value->data() + value->size(), seconds);
  // The number must fill the whole value: "120" gives 120, while "120s", a date, a negative number
  // or one too large for 64 bits gives nothing.
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return seconds;
}

std::vector<http::Header> to_http_headers(std::vector<CompletionHeader> const& headers) {
  std::vector<http::Header> out;
  out.reserve(headers.size());
  for (auto const& h : headers) out.push_back({h.name, h.value});
  return out;
}

}  // namespace qc::agent::llm_client
