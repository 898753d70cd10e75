#pragma once

// The model client of one turn, built from the turn's target and the host's services: the
// native llama.cpp client for a LlamaTarget, the OpenAI-compatible client for an OpenAiTarget,
// each with the context expander of its kind where one exists (every native target, and MLX).

#include "core/agent/llm_client/turn_target.h"
#include "core/agent/runtime/llm_client.h"
#include "core/context_expansion/context_expansion.h"
#include "core/sessions/mirror.h"
#include "utils/clock.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <memory>
#include <string>

namespace qc::agent::llm_client {

// What the clients use of the host. Every reference and pointer outlives the turn.
struct ModelClientServices {
  http::Engine& http;                                             // the host's HTTP engine
  utils::Clock& clock;                                            // pauses between attempts, the stream's idle limit
  std::shared_ptr<sessions::CoreSessionRegistry const> registry;  // sessions_registry
  // Both set: the context expanders ask the front end for a larger context through them.
  context_expansion::ContextExpansionState* expansion = nullptr;
  context_expansion::EventPort* events = nullptr;
};

// The client of `target`. `request` carries the turn's model id, capabilities and context
// window, with which an MLX expansion resolves its session again. The error names a setting
// the HTTP client refused.
[[nodiscard]] tl::expected<std::shared_ptr<runtime::AgentLlmClient>, std::string> make_agent_llm_client(
    TurnTarget const& target, MlxExpansionRequest const& request, ModelClientServices const& services);

}  // namespace qc::agent::llm_client
