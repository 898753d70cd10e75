#pragma once

// One request of a model client in flight. The transfer runs on the HTTP engine's thread; the
// calling thread waits for the answer's head, then for the body piece by piece, each wait on a
// condition that the call's stop token wakes, so a cancelled turn returns at once and ends the
// transfer with it.

#include "core/agent/llm_client/chat_stream.h"
#include "core/agent/llm_client/completion.h"
#include "core/agent/runtime/llm_error.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client {

// The text a body that broke off carries: the step loop reads it as a connection cut in the
// middle of an answer.
inline constexpr std::string_view kBodyReadFailure = "error reading a body from connection";

// The HTTP clients of one turn's model client: a plain one (600-second total limit) and a
// streaming one (10-second connect limit, no total limit). Redirects are not followed: a model
// server is reached only at the address its session or endpoint record names.
[[nodiscard]] http::ClientOptions model_client_options(bool streaming);

// The failure of a send, before the answer's head arrived.
struct SendFailure {
  bool cancelled = false;
  http::Error error;  // when not cancelled
};

class ModelExchange {
 public:
  // Starts `request` on `client`. The transfer ends when `stop` fires or the exchange goes.
  [[nodiscard]] static std::unique_ptr<ModelExchange> start(http::Client const& client, http::Request request,
                                                            std::stop_token stop);
  ~ModelExchange();
  ModelExchange(ModelExchange const&) = delete;
  ModelExchange& operator=(ModelExchange const&) = delete;

  // The answer's status and headers (its body empty), or the failure; Cancelled when `stop`
  // fires first.
  [[nodiscard]] tl::expected<http::Response, SendFailure> wait_head(std::stop_token stop);
  // The body as it arrives.
  [[nodiscard]] ChunkQueue& body() { return m_body; }
  // The whole body. Error: nothing (cancelled) or the read failure's text.
  [[nodiscard]] tl::expected<std::string, std::optional<std::string>> read_all(std::stop_token stop);

 private:
  struct Head {
    std::mutex mutex;
    std::condition_variable_any arrived;
    std::optional<http::Response> response;  // guarded by mutex
    std::optional<http::Error> failure;      // guarded by mutex
  };
  ModelExchange() = default;

  std::shared_ptr<Head> m_head = std::make_shared<Head>();
  ChunkQueue m_body;
  std::stop_source m_transfer_stop;
  std::optional<std::stop_callback<std::function<void()>>> m_forward;
};

// The Retry-After header as a whole number of seconds; other forms are ignored.
[[nodiscard]] std::optional<std::uint64_t> retry_after_seconds(http::Response const& head);

// The headers of a model request in the HTTP client's form (the client logs no header value).
[[nodiscard]] std::vector<http::Header> to_http_headers(std::vector<CompletionHeader> const& headers);

}  // namespace qc::agent::llm_client
