/*
 * Forwards one streamed delta to the caller's sink and wraps the sink's error text as
 * stream_consumer.
 */
#include "core/agent/runtime/llm_client.h"

namespace qc::agent::runtime {

tl::expected<void, LlmClientError> feed_stream_sink(AgentStreamSink& sink, AgentStreamDelta delta) {
  auto fed = sink(std::move(delta));
  if (!fed) return tl::make_unexpected(LlmClientError::stream_consumer(std::move(fed).error()));
  return {};
}

}  // namespace qc::agent::runtime
