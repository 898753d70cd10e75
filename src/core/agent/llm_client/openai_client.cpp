/*
 * Builds chat completion requests for OpenAI-compatible servers, sends them, and sends them again
 * in a changed form when a refusal allows it. A completion passes through run_with_expansion to
 * run_call, which builds a body, sends it and lets decide say whether a failure is final;
 * describe_images runs the same loop without the expansion. What a server has refused is kept in
 * flags of the client, so later calls start out adapted, while the retry counters belong to one
 * call. Each call works on a copy of the target, so a replaced target reaches only the calls that
 * start afterwards.
 */
#include "core/agent/llm_client/openai_client.h"

#include "core/agent/llm_client/chat_stream.h"
#include "core/agent/llm_client/native_wire.h"
#include "utils/log.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <initializer_list>

namespace qc::agent::llm_client {

using runtime::AgentCompletionReasoning;
using runtime::AgentCompletionRequest;
using runtime::AgentCompletionResult;
using runtime::LlmClientError;
using Json = nlohmann::ordered_json;

namespace {

// Counts failed sends of every kind together: decide gives up on the tenth, so nine failures at
// most are followed by another send.
constexpr int kMaxSends = 10;
// In seconds; a longer wait named by the server is cut to this.
constexpr std::uint64_t kLongestRateLimitWait = 20;

bool is_2xx(int status) { return status >= 200 && status <= 299; }

// A 32-bit float as the double its shortest decimal form reads as, so that 0.2f goes out as 0.2.
double shortest(float value) {
  // Plain widening would turn 0.2f into 0.20000000298023224 in the JSON. The buffer has room for
  // the shortest form of any float, and out starts as the widened value, which stays if the digits
  // cannot be read.
  char digits[32];
  auto const written = std::to_chars(std::begin(digits), std::end(digits), value);
  double out = value;
  std::from_chars(digits, written.ptr, out);
  return out;
}

// Changes ASCII letters only, which is enough for the English phrases it is compared with, and
// does not depend on the locale.
std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return std::ranges::any_of(parts, [&](std::string_view p) { return contains(text, p); });
}

// Says "think" or "do not think" in the members each family takes. Mode::Unset adds nothing for
// any family, which leaves the choice to the server.
void add_reasoning(Json& body, OpenAiFamily family, AgentCompletionReasoning const& reasoning) {
  using Mode = AgentCompletionReasoning::Mode;
  switch (family) {
    case OpenAiFamily::LitertLm:
    case OpenAiFamily::Geniex:
      if (reasoning.mode != Mode::Unset)
        body["chat_template_kwargs"] = Json{{"enable_thinking", reasoning.mode == Mode::Enabled}};
      return;
    case OpenAiFamily::Mlx:
    case OpenAiFamily::LocalApiServer:
      // An effort wins over a budget: for Mlx, effort "low" with a budget of 2048 sends
      // reasoning_effort and enable_thinking but no thinking_budget. LocalApiServer gets the
      // effort alone, and nothing at all when none is given or reasoning is disabled.
      if (reasoning.mode == Mode::Enabled) {
        if (reasoning.effort) body["reasoning_effort"] = *reasoning.effort;
        if (family == OpenAiFamily::Mlx) {
          body["enable_thinking"] = true;
          if (!reasoning.effort && reasoning.budget_tokens) body["thinking_budget"] = *reasoning.budget_tokens;
        }
      } else if (reasoning.mode == Mode::Disabled && family == OpenAiFamily::Mlx) {
        body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
        body["enable_thinking"] = false;
      }
      return;
    case OpenAiFamily::Vllm:
      // Only the wish to switch thinking off is sent; Enabled leaves the body as it is.
      if (reasoning.mode == Mode::Disabled) body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
      return;
    case OpenAiFamily::VoduridLocal:
      return;
  }
}

std::string token_limit_name(OpenAiAdaptations const& adaptations) {
  return adaptations.use_max_completion_tokens ? "max_completion_tokens" : "max_tokens";
}

}  // namespace

// Depends only on its arguments, so run_call can build the body anew before every send and a flag
// set by the last refusal takes effect in the next one. Members go out in the order they are added
// here, as Json is the ordered kind.
Json openai_completion_body(OpenAiTarget const& target, AgentCompletionRequest const& request, bool stream,
                            OpenAiAdaptations const& adaptations) {
  Json body = Json::object();
  body["model"] = target.model_id;
  Json messages = Json::array();
  if (request.system_prompt) messages.push_back(Json{{"role", "system"}, {"content", *request.system_prompt}});
  messages.push_back(Json{{"role", "user"}, {"content", request.user_prompt}});
  body["messages"] = std::move(messages);
  body["stream"] = stream;
  // Asks for the token usage at the end of the stream. The member belongs to streamed requests
  // only, so a plain body must not carry it.
  if (stream && !adaptations.stream_options_off) body["stream_options"] = Json{{"include_usage", true}};
  if (!adaptations.sampling_off) {
    body["temperature"] = shortest(request.temperature);
    body["top_p"] = shortest(request.top_p);
  }
  // The penalties do not depend on sampling_off: they go out whenever the request sets them, even
  // after temperature and top_p were dropped.
  if (request.frequency_penalty) body["frequency_penalty"] = shortest(*request.frequency_penalty);
  if (request.presence_penalty) body["presence_penalty"] = shortest(*request.presence_penalty);
  // The limit is sent under one name only, the one the server is known to take so far.
  body[token_limit_name(adaptations)] = request.n_predict;
  if (!request.stop.empty()) body["stop"] = request.stop;
  // The schema needs all three: a target that takes schemas, no earlier refusal, and a schema in
  // the request.
  if (target.json_schema && !adaptations.response_format_off && request.response_schema)
    body["response_format"] = *request.response_schema;
  if (!adaptations.reasoning_fields_off && target.family != OpenAiFamily::VoduridLocal)
    add_reasoning(body, target.family, request.reasoning);
  return body;
}

// Builds the image request: one user message with the images in their given order and the prompt
// after them. It is always a plain request, so it has no stream_options.
Json openai_vision_body(OpenAiTarget const& target, std::vector<runtime::AgentVisionImage> const& images,
                        std::string const& prompt, OpenAiAdaptations const& adaptations) {
  Json content = Json::array();
  for (auto const& image : images)
    content.push_back(
        Json{{"type", "image_url"},
             {"image_url", {{"url", fmt::format("data:{};base64,{}", image.mime_type, image.base64_data)}}}});
  content.push_back(Json{{"type", "text"}, {"text", prompt}});
  Json body = Json::object();
  body["model"] = target.model_id;
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
  body["stream"] = false;
  // The answer may be at most 1024 tokens long, under the same switchable name as in a completion.
  body[token_limit_name(adaptations)] = 1024;
  if (!adaptations.sampling_off) body["temperature"] = 0.2;
  if (target.family == OpenAiFamily::Mlx) body["chat_template_kwargs"] = Json{{"enable_thinking", false}};
  return body;
}

// Picks the first adaptation whose words occur in the refusal and which is not set yet; nothing
// means that no change is left to try. As set flags are passed over, the same text can lead to a
// later branch on the next call. The order therefore matters: a text naming both a schema and
// temperature drops the schema first.
std::optional<OpenAiAdaptation> adaptation_for_refusal(std::string_view summary, bool streamed,
                                                       OpenAiAdaptations const& set) {
  auto const text = lower(summary);
  std::initializer_list<std::string_view> const refusals = {"unsupported", "not supported", "not support", "invalid"};
  // Naming one of these is enough here; no word of refusal is required. "schema" also covers
  // longer words that contain it.
  if (!set.response_format_off &&
      contains_any(text, {"response_format", "json_schema", "structured", "schema", "speculative", "draft"}))
    return OpenAiAdaptation::ResponseFormatOff;
  if (!set.reasoning_fields_off &&
      contains_any(text, {"reasoning_effort", "thinking_budget", "enable_thinking", "chat_template_kwargs"}))
    return OpenAiAdaptation::ReasoningFieldsOff;
  // The new name alone is a sufficient hint, but max_tokens needs "unsupported" beside it:
  // "max_tokens is too large" must not rename the member, while "unsupported parameter:
  // max_tokens" does.
  if (!set.use_max_completion_tokens &&
      (contains(text, "max_completion_tokens") || (contains(text, "max_tokens") && contains(text, "unsupported"))))
    return OpenAiAdaptation::UseMaxCompletionTokens;
  // The parameter's name must come with a word of refusal, as in "temperature must be 1"; a mere
  // mention changes nothing.
  if (!set.sampling_off && (contains(text, "temperature") || contains(text, "top_p")) &&
      contains_any(text, {"unsupported", "not supported", "not support", "invalid", "cannot both", "only one",
                          "cannot be", "must be", "deprecated"}))
    return OpenAiAdaptation::SamplingOff;
  // The remaining two changes concern streaming and cannot help a plain request.
  if (!streamed) return std::nullopt;
  // "stream_options" contains "stream", so it is tested first, and the next test excludes it.
  // Otherwise a complaint about the options would switch off streaming altogether.
  if (!set.stream_options_off && contains(text, "stream_options")) return OpenAiAdaptation::StreamOptionsOff;
  if (!set.streaming_off && !contains(text, "stream_options") && contains(text, "stream") &&
      contains_any(text, refusals))
    return OpenAiAdaptation::StreamingOff;
  return std::nullopt;
}

// A failed send as decide needs it: the error for the caller, and the wait in seconds, which send
// fills in only for status 429 and only if the server named one.
struct OpenAiCompatClient::SendError {
  LlmClientError error;
  std::optional<std::uint64_t> retry_after;
};

// The retry budget of one call. The count covers all failures, while each flag permits its kind of
// retry once.
struct OpenAiCompatClient::Attempts {
  int failed_sends = 0;
  bool rate_limit_retried = false;
  bool gateway_retried = false;
};

OpenAiCompatClient::OpenAiCompatClient(http::Client plain, http::Client streaming, OpenAiTarget target,
                                       std::optional<runtime::ContextExpander<OpenAiTarget>> expander,
                                       utils::Clock& clock)
    : m_plain(std::move(plain)),
      m_streaming(std::move(streaming)),
      m_target(std::move(target)),
      m_expander(std::move(expander)),
      m_clock(clock) {}

// Reads the current target, so the schema answer can change after an expansion has replaced it.
runtime::AgentLlmCapabilities OpenAiCompatClient::capabilities() const {
  return {.supports_grammar = false, .supports_json_schema = m_target.get().json_schema};
}

std::string OpenAiCompatClient::target_model_id() const { return m_target.get().model_id; }

bool OpenAiCompatClient::supports_vision() const { return m_target.get().vision; }

// No request is made: these targets never report the chat profile.
bool OpenAiCompatClient::probe_chat_profile(std::stop_token) { return false; }

// Gives the size stored with the target, if any, without asking the server, so neither waiting nor
// the stop token plays a part.
tl::expected<std::optional<std::uint64_t>, LlmClientError> OpenAiCompatClient::probe_context_window(std::stop_token) {
  return m_target.get().context_window;
}

// The one place that ties an adaptation to its flag. decide claims through this reference, and
// adaptations reads the same members, so a new enumerator needs an entry in both.
OpenAiCompatClient::Flag& OpenAiCompatClient::flag(OpenAiAdaptation adaptation) {
  switch (adaptation) {
    case OpenAiAdaptation::ResponseFormatOff:
      return m_response_format_off;
    case OpenAiAdaptation::ReasoningFieldsOff:
      return m_reasoning_fields_off;
    case OpenAiAdaptation::UseMaxCompletionTokens:
      return m_use_max_completion_tokens;
    case OpenAiAdaptation::SamplingOff:
      return m_sampling_off;
    case OpenAiAdaptation::StreamOptionsOff:
      return m_stream_options_off;
    case OpenAiAdaptation::StreamingOff:
      return m_streaming_off;
  }
  // Reached only by a value outside the enumeration, since every named case returns above.
  return m_streaming_off;
}

// Loads the flags one by one, not as a single step. A flag that another call sets in between may
// be missed in this copy and is seen when the next body is built.
OpenAiAdaptations OpenAiCompatClient::adaptations() const {
  return OpenAiAdaptations{
      .response_format_off = m_response_format_off.set.load(),
      .use_max_completion_tokens = m_use_max_completion_tokens.set.load(),
      .reasoning_fields_off = m_reasoning_fields_off.set.load(),
      .stream_options_off = m_stream_options_off.set.load(),
      .streaming_off = m_streaming_off.set.load(),
      .sampling_off = m_sampling_off.set.load(),
  };
}

// Makes one POST and never retries. Success means a 2xx head whose body is still unread, left to
// the caller to stream or collect; any other outcome becomes a SendError whose kind steers decide.
tl::expected<OpenAiCompatClient::Exchange, OpenAiCompatClient::SendError> OpenAiCompatClient::send(
    OpenAiTarget const& target, Json const& body, bool stream, std::stop_token stop) {
  auto fail = [](LlmClientError error, std::optional<std::uint64_t> retry_after = std::nullopt) {
    return tl::make_unexpected(SendError{std::move(error), retry_after});
  };
  // 1. To the target's own API root: nothing of the request becomes part of the address.
  http::Request post;
  post.method = http::Method::Post;
  post.url = target.base_url + "/chat/completions";
  // 2. The headers; the key only when there is one.
  post.headers = {{"Content-Type", "application/json"}, {"Accept", stream ? "text/event-stream" : "application/json"}};
  // An empty key counts as none, so no bare "Bearer " header goes out.
  if (target.api_key && !target.api_key->empty())
    post.headers.push_back({"Authorization", fmt::format("Bearer {}", *target.api_key)});
  // Invalid UTF-8 in a prompt is replaced by U+FFFD; the default handler would throw out of the
  // call.
  post.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  // 3. The send races the turn's cancellation.
  auto exchange = ModelExchange::start(stream ? m_streaming : m_plain, std::move(post), stop);
  auto head = exchange->wait_head(stop);
  if (!head) {
    // Tested before the error kind, so that a cancelled turn is not reported as a server that is
    // not running.
    if (head.error().cancelled) return fail(LlmClientError::cancelled());
    // 4. A Local API Server that does not answer is not running.
    auto const kind = head.error().error.kind;
    if (target.family == OpenAiFamily::LocalApiServer &&
        (kind == http::ErrorKind::Connect || kind == http::ErrorKind::Timeout))
      return fail(LlmClientError::local_server_not_running());
    return fail(LlmClientError::transport(head.error().error.message));
  }
  if (is_2xx(head->status)) return exchange;
  // 5. A refusal, by its status.
  auto const retry_after = retry_after_seconds(*head);
  auto raw = exchange->read_all(stop);
  if (!raw) {
    // An error without a message stands for cancellation, one with a message for a failed
    // transfer. run_call and describe_images read it the same way.
    if (!raw.error()) return fail(LlmClientError::cancelled());
    return fail(LlmClientError::transport(*raw.error()));
  }
  auto const status = static_cast<std::uint16_t>(head->status);
  std::string const summary = runtime::summarize_error_body(utils::to_utf8_lossy(*raw));
  // Must come before the general status error: as ContextOverflow it leaves decide at once and
  // reaches run_with_expansion, instead of being searched for members to drop.
  if (status == 400 && runtime::is_context_size_error(status, summary))
    return fail(LlmClientError::context_overflow(summary));
  if (status == 401 || status == 403) {
    // Only whether the body is JSON is passed on. Parsing without exceptions yields a discarded
    // value for an empty body or an HTML page, which gives false.
    auto const parsed = nlohmann::json::parse(utils::trim_whitespace(*raw), nullptr, false);
    return fail(LlmClientError::auth_rejected(!parsed.is_discarded()));
  }
  if (status == 404 || status == 503) {
    // A 503 with one of these phrases is final, because decide retries only the HttpStatus kind.
    // Any other 503 falls through to that kind and gets the gateway retry.
    auto const lowered = lower(summary);
    if (contains(lowered, "no running session found") || contains(lowered, "no models are available"))
      return fail(LlmClientError::no_active_session(summary));
  }
  if (status == 429) return fail(LlmClientError::rate_limited(), retry_after);
  return fail(LlmClientError::http_status(summary, status));
}

// Judges a failed send: nothing means "send again", an error means the call ends with it. Before
// asking for another send it may wait, set a flag of the client or turn stream off, so the caller
// must build the body anew.
std::optional<LlmClientError> OpenAiCompatClient::decide(SendError const& failure, bool& stream, Attempts& attempts,
                                                         std::stop_token stop) {
  auto const& error = failure.error;
  // Comes before the count and the retries, as a cancelled call must not wait or send again.
  if (error.kind() == LlmClientError::Kind::Cancelled) return error;
  if (++attempts.failed_sends >= kMaxSends) return error;
  // 1. One wait for a rate limit.
  if (error.kind() == LlmClientError::Kind::RateLimited) {
    if (attempts.rate_limit_retried) return error;
    attempts.rate_limit_retried = true;
    // A named wait of 90 seconds becomes 20, one of 5 stays 5, and without one the wait is 1
    // second.
    auto const seconds = failure.retry_after ? std::min(*failure.retry_after, kLongestRateLimitWait) : 1;
    // A false result means that the stop token cut the wait short, and the call ends as cancelled.
    if (!m_clock.sleep_for(std::chrono::seconds(seconds), stop)) return LlmClientError::cancelled();
    return std::nullopt;
  }
  // From here on only plain status errors count; transport, key, session and context errors end
  // the call at once.
  if (error.kind() != LlmClientError::Kind::HttpStatus) return error;
  auto const status = error.status();
  // 2. One retry after a gateway failure.
  if ((status == 502 || status == 503 || status == 504) && !attempts.gateway_retried) {
    // Set before the wait, so a second 502, 503 or 504 skips this block and ends at the test for
    // 400 below.
    attempts.gateway_retried = true;
    QC_LOG_WARN(kOpenAiClientTarget, "Retrying agent completion after HTTP {}: {}", status, log::redact(error.text()));
    if (!m_clock.sleep_for(std::chrono::seconds(1), stop)) return LlmClientError::cancelled();
    return std::nullopt;
  }
  if (status != 400) return error;
  // 3. A member the server rejected: drop or rename it for the rest of the turn. The flag is
  // claimed indivisibly; one that another call set meanwhile is passed over.
  while (auto const adaptation = adaptation_for_refusal(error.text(), stream, adaptations())) {
    // exchange returns the old value: true means another call set the flag after adaptations() was
    // read. The loop then reads the flags again and looks for the next match. It must end, as each
    // pass finds one more flag set.
    if (flag(*adaptation).set.exchange(true)) continue;
    auto const shown = log::redact(error.text());
    switch (*adaptation) {
      case OpenAiAdaptation::ResponseFormatOff:
        QC_LOG_INFO(kOpenAiClientTarget,
                    "Disabling response_format for this run: the model server rejected the tool-call schema ({})",
                    shown);
        break;
      case OpenAiAdaptation::ReasoningFieldsOff:
        QC_LOG_INFO(kOpenAiClientTarget,
                    "Dropping the reasoning fields for this run: the model server rejected them ({})", shown);
        break;
      case OpenAiAdaptation::UseMaxCompletionTokens:
        QC_LOG_INFO(kOpenAiClientTarget,
                    "Switching to max_completion_tokens for this run: the model server rejected max_tokens ({})",
                    shown);
        break;
      case OpenAiAdaptation::SamplingOff:
        QC_LOG_INFO(kOpenAiClientTarget,
                    "Dropping temperature and top_p for this run: the model server accepts only its own defaults ({})",
                    shown);
        break;
      case OpenAiAdaptation::StreamOptionsOff:
        QC_LOG_INFO(kOpenAiClientTarget, "Dropping stream_options for this run: the model server rejected it ({})",
                    shown);
        break;
      case OpenAiAdaptation::StreamingOff:
        QC_LOG_INFO(kOpenAiClientTarget, "Disabling streaming for this run: the model server rejected it ({})", shown);
        // The call goes on as a plain request, afresh.
        stream = false;
        // The plain request gets a full budget: ten sends and both single retries. With stream now
        // false, adaptation_for_refusal no longer offers StreamingOff, so this reset happens at
        // most once in a call.
        attempts = Attempts{};
        break;
    }
    return std::nullopt;
  }
  // 4. Anything else fails the call.
  return error;
}

// Carries one call through to a result or a final error against one fixed target. A send that
// fails goes to decide; once a 2xx head has arrived, whatever follows is final.
tl::expected<AgentCompletionResult, LlmClientError> OpenAiCompatClient::run_call(OpenAiTarget const& target,
                                                                                 AgentCompletionRequest const& request,
                                                                                 bool stream,
                                                                                 runtime::AgentStreamSink* sink,
                                                                                 std::stop_token stop) {
  Attempts attempts;
  // Streams only if the caller asked, gave a sink, and no earlier refusal switched streaming off.
  // The flag is read once here; after that only decide changes the local value.
  bool streamed = stream && sink != nullptr && !m_streaming_off.set.load();
  while (true) {
    auto const body = openai_completion_body(target, request, streamed, adaptations());
    auto sent = send(target, body, streamed, stop);
    if (sent) {
      auto& exchange = **sent;
      // Nothing is sent again from here, even if the stream breaks off, so this loop does not hand
      // the sink a second answer after a partial one.
      if (streamed) return read_chat_stream(exchange.body(), *sink, stop, m_clock);
      auto raw = exchange.read_all(stop);
      if (!raw) {
        if (!raw.error()) return tl::make_unexpected(LlmClientError::cancelled());
        return tl::make_unexpected(LlmClientError::transport(*raw.error()));
      }
      try {
        // Malformed JSON becomes an InvalidResponse with the parser's message instead of leaving
        // the call as an exception.
        return parse_chat_completion(nlohmann::json::parse(*raw));
      } catch (nlohmann::json::parse_error const& e) {
        return tl::make_unexpected(LlmClientError::invalid_response(e.what()));
      }
    }
    if (auto failed = decide(sent.error(), streamed, attempts, stop)) return tl::make_unexpected(std::move(*failed));
  }
}

// Runs the call and, if the prompt did not fit, asks the expander for a larger context and runs it
// once more. There is no loop: a second overflow goes to the caller.
tl::expected<AgentCompletionResult, LlmClientError> OpenAiCompatClient::run_with_expansion(
    AgentCompletionRequest const& request, bool stream, runtime::AgentStreamSink* sink, std::stop_token stop) {
  // This copy serves the first call and is what the expanded target is compared with further down.
  auto const target = m_target.get();
  auto first = run_call(target, request, stream, sink, stop);
  // An absent expander and an empty one both mean that the first result stands.
  if (first || first.error().kind() != LlmClientError::Kind::ContextOverflow || !m_expander || !*m_expander)
    return first;
  auto expanded = (*m_expander)(target, stop);
  if (!expanded) {
    // A stop during the expansion is reported as cancelled. For any other failure the caller gets
    // the original overflow, and the reason of the expander goes to the log only.
    if (stop.stop_requested()) return tl::make_unexpected(LlmClientError::cancelled());
    QC_LOG_WARN(kOpenAiClientTarget, "Agent context expansion failed: {}", log::redact(expanded.error()));
    return first;
  }
  // The turn must stay with the same family and model. This check comes before the replacement, so
  // a mismatch leaves the stored target unchanged.
  if (expanded->family != target.family || !runtime::model_ids_match(expanded->model_id, target.model_id))
    return tl::make_unexpected(LlmClientError::transport(std::string(runtime::kExpansionChangedTarget)));
  // Stored before the second call, so later calls use the expanded target even if that one fails.
  m_target.replace(*expanded);
  // The whole call once more; its answer is final.
  return run_call(*expanded, request, stream, sink, stop);
}

tl::expected<AgentCompletionResult, LlmClientError> OpenAiCompatClient::complete(AgentCompletionRequest const& request,
                                                                                 std::stop_token stop) {
  return run_with_expansion(request, false, nullptr, stop);
}

// Streaming is a wish, not a promise: if the server refuses it, run_call returns the whole answer
// as its result and does not use the sink.
tl::expected<AgentCompletionResult, LlmClientError> OpenAiCompatClient::complete_streaming(
    AgentCompletionRequest const& request, std::stop_token stop, runtime::AgentStreamSink& sink) {
  return run_with_expansion(request, true, &sink, stop);
}

// Follows the loop of run_call with the image body. An overflow is final here, as no expander is
// asked.
tl::expected<std::string, LlmClientError> OpenAiCompatClient::describe_images(
    std::vector<runtime::AgentVisionImage> const& images, std::string const& prompt, std::stop_token stop) {
  auto const target = m_target.get();
  // Refused before anything is sent, since the target takes no images.
  if (!target.vision)
    return tl::make_unexpected(LlmClientError::invalid_response(std::string(kOpenAiNotVisionCapable)));
  Attempts attempts;
  // decide needs a variable to refer to. It stays false, because the streaming changes are offered
  // only for streamed sends.
  bool stream = false;
  while (true) {
    auto sent = send(target, openai_vision_body(target, images, prompt, adaptations()), false, stop);
    if (sent) {
      auto raw = (*sent)->read_all(stop);
      if (!raw) {
        if (!raw.error()) return tl::make_unexpected(LlmClientError::cancelled());
        return tl::make_unexpected(LlmClientError::transport(*raw.error()));
      }
      try {
        // Blank or missing text is an InvalidResponse, by the same rule as in the native client,
        // and is not retried.
        return describe_images_content(nlohmann::json::parse(*raw));
      } catch (nlohmann::json::parse_error const& e) {
        return tl::make_unexpected(LlmClientError::invalid_response(e.what()));
      }
    }
    if (auto failed = decide(sent.error(), stream, attempts, stop)) return tl::make_unexpected(std::move(*failed));
  }
}

}  // namespace qc::agent::llm_client
