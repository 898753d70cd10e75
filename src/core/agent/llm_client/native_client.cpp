/*
 * Talks to a native llama.cpp server: it reads /props, sends completions and asks for image
 * descriptions. Each call starts a ModelExchange, waits for its head and then reads the body, with
 * failures mapped to LlmClientError. Completions go through send_with_context_retry, which may
 * swap the shared target once for a reloaded session. Later calls then use the new target, because
 * each call takes its own copy of the target when it begins.
 */
#include "core/agent/llm_client/native_client.h"

#include "core/agent/llm_client/completion.h"
#include "core/agent/llm_client/native_wire.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

namespace qc::agent::llm_client {

using runtime::AgentCompletionRequest;
using runtime::AgentCompletionResult;
using runtime::LlmClientError;

namespace {

// Redirects are not followed, so a 302 arrives here as an answer and counts as a failure.
bool is_success(int status) { return status >= 200 && status <= 299; }

std::uint16_t port_of(LlamaTarget const& target) { return static_cast<std::uint16_t>(target.port); }

// Sends and waits for the answer's head: Cancelled when the token fires first, Transport with
// the failure's text when the send fails.
tl::expected<http::Response, LlmClientError> head_of(ModelExchange& exchange, std::stop_token stop) {
  // The two outcomes are kept apart because callers treat a cancelled call differently from a
  // broken connection, for example by not logging it.
  auto head = exchange.wait_head(stop);
  if (head) return *std::move(head);
  if (head.error().cancelled) return tl::make_unexpected(LlmClientError::cancelled());
  return tl::make_unexpected(LlmClientError::transport(head.error().error.message));
}

// The whole answer of /props or of an image description as JSON.
tl::expected<nlohmann::json, LlmClientError> json_answer(ModelExchange& exchange, http::Response const& head,
                                                         std::stop_token stop) {
  // The body is read before the status is checked, since an error status takes its message from
  // the body.
  auto body = exchange.read_all(stop);
  if (!body) {
    // An empty error is how read_all reports a cancelled read.
    if (!body.error()) return tl::make_unexpected(LlmClientError::cancelled());
    return tl::make_unexpected(LlmClientError::transport(*body.error()));
  }
  if (!is_success(head.status))
    return tl::make_unexpected(LlmClientError::http_status(runtime::summarize_error_body(utils::to_utf8_lossy(*body)),
                                                           static_cast<std::uint16_t>(head.status)));
  try {
    // parse throws on malformed text; the catch turns that into an InvalidResponse, so callers
    // only have to look at the expected value.
    return nlohmann::json::parse(*body);
  } catch (nlohmann::json::parse_error const& e) {
    return tl::make_unexpected(LlmClientError::invalid_response(e.what()));
  }
}

// Without an API key no Authorization header is sent at all, rather than one with an empty token.
std::vector<http::Header> auth_headers(std::vector<CompletionHeader> headers, std::string const& api_key) {
  if (!api_key.empty()) headers.push_back({"Authorization", fmt::format("Bearer {}", api_key), true});
  return to_http_headers(headers);
}

}  // namespace

NativeLlamaClient::NativeLlamaClient(http::Client http, LlamaTarget target,
                                     std::optional<runtime::ContextExpander<LlamaTarget>> expander)
    : m_http(std::move(http)), m_target(std::move(target)), m_expander(std::move(expander)) {}

runtime::AgentLlmCapabilities NativeLlamaClient::capabilities() const {
  return {.supports_grammar = true, .supports_json_schema = true};
}

std::string NativeLlamaClient::target_model_id() const { return m_target.get().model_id; }

bool NativeLlamaClient::supports_vision() const { return m_target.get().vision; }

tl::expected<nlohmann::json, LlmClientError> NativeLlamaClient::fetch_props(std::stop_token stop) {
  // A copy, so the URL and the key come from the same target even if an expansion replaces it
  // meanwhile.
  auto const target = m_target.get();
  http::Request request;
  request.method = http::Method::Get;
  request.url = props_url(target);
  request.headers = auth_headers({}, target.api_key);
  auto exchange = ModelExchange::start(m_http, std::move(request), stop);
  auto head = head_of(*exchange, stop);
  if (!head) return tl::make_unexpected(std::move(head).error());
  return json_answer(*exchange, *head, stop);
}

// Any failure to read /props gives false, the plain profile, so a probe never fails the turn.
// Cancellation gives false too, but without a warning.
bool NativeLlamaClient::probe_chat_profile(std::stop_token stop) {
  auto props = fetch_props(stop);
  if (!props) {
    if (props.error().kind() != LlmClientError::Kind::Cancelled)
      QC_LOG_WARN(kLlmClientTarget, "Agent model-profile probe failed; using plain profile: {}",
                  log::redact(runtime::describe_llm_error(props.error())));
    return false;
  }
  return chat_profile_from_props(*props);
}

// Separates a failed request, which is an error, from an answer without a usable window, which is
// an empty optional. The retry below also uses it to see whether the reloaded server answers.
tl::expected<std::optional<std::uint64_t>, LlmClientError> NativeLlamaClient::probe_context_window(
    std::stop_token stop) {
  auto props = fetch_props(stop);
  if (!props) return tl::make_unexpected(std::move(props).error());
  return context_window_from_props(*props);
}

// Sends one completion to the given target and returns as soon as the status is known. On success
// the body is still unread and belongs to the caller; on an error status it is read here to build
// the message. The target is a parameter so that the retry can aim at the new session.
tl::expected<NativeLlamaClient::Exchange, LlmClientError> NativeLlamaClient::send_completion_request(
    LlamaTarget const& target, AgentCompletionRequest const& request, bool stream, std::stop_token stop) {
  http::Request post;
  post.method = http::Method::Post;
  post.url = completion_url(port_of(target));
  post.headers = to_http_headers(completion_headers(stream, target.api_key));
  post.body = CompletionPayload::from_request(request, stream).to_json();
  auto exchange = ModelExchange::start(m_http, std::move(post), stop);
  auto head = head_of(*exchange, stop);
  if (!head) return tl::make_unexpected(std::move(head).error());
  if (is_success(head->status)) return exchange;
  // An error body that cannot be read counts as empty.
  auto body = exchange->read_all(stop);
  // Only a cancelled read ends the call here. After any other read failure the HTTP status is
  // still reported, with an empty text.
  if (!body && !body.error()) return tl::make_unexpected(LlmClientError::cancelled());
  std::string const text = body ? utils::to_utf8_lossy(*body) : std::string();
  return tl::make_unexpected(
      LlmClientError::http_status(runtime::summarize_error_body(text), static_cast<std::uint16_t>(head->status)));
}

// Sends at most twice. For example, a context-size refusal from a session on port 9800 leads to
// one expansion, the target moves to port 9801 and the request goes there; a second refusal is
// returned as it is, with no further expansion.
tl::expected<NativeLlamaClient::Exchange, LlmClientError> NativeLlamaClient::send_with_context_retry(
    AgentCompletionRequest const& request, bool stream, std::stop_token stop) {
  // 1. Send with a copy of the current target.
  auto const first_target = m_target.get();
  auto first = send_completion_request(first_target, request, stream, stop);
  // 2. Only a context-size refusal goes on, and only with an expander.
  if (first || first.error().kind() != LlmClientError::Kind::HttpStatus ||
      !runtime::is_context_size_error(first.error().status(), first.error().text()) || !m_expander || !*m_expander)
    return first;
  // 3. One expansion.
  auto expanded = (*m_expander)(first_target, stop);
  // 4. Its failure.
  if (!expanded) {
    // The expander's error is only a text, so the stop token is what tells a cancelled expansion
    // from a failed one.
    if (stop.stop_requested()) return tl::make_unexpected(LlmClientError::cancelled());
    return tl::make_unexpected(LlmClientError::transport(std::move(expanded).error()));
  }
  // 5. Another backend or model keeps the target.
  if (expanded->provider_mode != first_target.provider_mode ||
      !runtime::model_ids_match(expanded->model_id, first_target.model_id))
    return tl::make_unexpected(LlmClientError::transport(std::string(runtime::kExpansionChangedTarget)));
  // 6. The new session serves every later call.
  m_target.replace(*expanded);
  // 7. Readiness: the reloaded server answers /props before the prompt goes again.
  if (auto ready = probe_context_window(stop); !ready) {
    // Only cancellation ends the call at this point. Any other failure of the probe is logged and
    // the request is sent anyway, so its own answer decides.
    if (ready.error().kind() == LlmClientError::Kind::Cancelled) return tl::make_unexpected(ready.error());
    QC_LOG_WARN(kLlmClientTarget, "Agent context profile refresh failed after expansion: {}",
                log::redact(runtime::describe_llm_error(ready.error())));
  }
  // 8. The same request once more; its answer is final.
  return send_completion_request(m_target.get(), request, stream, stop);
}

tl::expected<AgentCompletionResult, LlmClientError> NativeLlamaClient::complete(AgentCompletionRequest const& request,
                                                                                std::stop_token stop) {
  auto exchange = send_with_context_retry(request, false, stop);
  if (!exchange) return tl::make_unexpected(std::move(exchange).error());
  // The exchange must stay alive until the body has been read, because its destructor stops the
  // transfer; the local variable holds it for that long.
  return read_completion_plain((*exchange)->body(), stop);
}

tl::expected<AgentCompletionResult, LlmClientError> NativeLlamaClient::complete_streaming(
    AgentCompletionRequest const& request, std::stop_token stop, runtime::AgentStreamSink& sink) {
  auto exchange = send_with_context_retry(request, true, stop);
  if (!exchange) return tl::make_unexpected(std::move(exchange).error());
  // The pieces reach the sink while the transfer is still running, so a failure in mid-answer can
  // follow text that has already been delivered.
  return read_completion_stream((*exchange)->body(), sink, stop, request.slot_id);
}

// Goes straight to the chat endpoint without the context retry, so a context-size refusal comes
// back as an ordinary HTTP error.
tl::expected<std::string, LlmClientError> NativeLlamaClient::describe_images(
    std::vector<runtime::AgentVisionImage> const& images, std::string const& prompt, std::stop_token stop) {
  auto const target = m_target.get();
  // Checked before anything is sent: a target without vision costs no request.
  if (!target.vision) return tl::make_unexpected(LlmClientError::invalid_response(std::string(kNotVisionCapable)));
  http::Request post;
  post.method = http::Method::Post;
  post.url = native_chat_url(target);
  post.headers = auth_headers({{"Accept", "application/json", false}, {"Content-Type", "application/json", false}},
                              target.api_key);
  post.body = describe_images_body(target.model_id, images, prompt);
  auto exchange = ModelExchange::start(m_http, std::move(post), stop);
  auto head = head_of(*exchange, stop);
  if (!head) return tl::make_unexpected(std::move(head).error());
  auto answer = json_answer(*exchange, *head, stop);
  if (!answer) return tl::make_unexpected(std::move(answer).error());
  return describe_images_content(*answer);
}

}  // namespace qc::agent::llm_client
