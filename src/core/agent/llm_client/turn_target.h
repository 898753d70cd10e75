#pragma once

// Where an agent turn's model is reached: the provider and model id of the turn resolve, through
// the mirror of the core's sessions or the running Local API Server's endpoint, to the target of
// the native llama.cpp client or of the OpenAI-compatible client. Addresses come only from the
// mirror and the endpoint record, never from the request.

#include "core/agent/runtime/llm_error.h"
#include "core/agent/runtime/request.h"
#include "core/context_expansion/context_expansion.h"
#include "core/server/commands.h"
#include "core/sessions/mirror.h"
#include "core/state/app_state.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qc::agent::llm_client {

// The native llama.cpp providers, by provider mode.
inline constexpr std::string_view kLlamaProviders[] = {"llamacpp", "llamacpp-upstream", "quorix-prism"};

struct LlamaTarget {
  std::string api_key;
  std::string model_id;
  std::uint32_t port = 0;
  bool vision = false;             // the session has a multimodal projector
  std::uint8_t provider_mode = 0;  // index into kLlamaProviders
  friend bool operator==(LlamaTarget const&, LlamaTarget const&) = default;
};

// Which kind of OpenAI-compatible server an OpenAiTarget is.
enum class OpenAiFamily : std::uint8_t {
  Mlx = 0,
  LocalApiServer = 1,
  Vllm = 2,  // "vllm", "sglang", "tensorrt-llm"
  VoduridLocal = 3,
  LitertLm = 4,
  Geniex = 5,
};

struct OpenAiTarget {
  std::optional<std::uint64_t> context_window;
  std::string base_url;  // without a trailing slash
  std::string model_id;
  std::optional<std::string> api_key;  // absent when the source key is empty
  bool vision = false;
  bool json_schema = false;
  OpenAiFamily family = OpenAiFamily::Vllm;
  friend bool operator==(OpenAiTarget const&, OpenAiTarget const&) = default;
};

using TurnTarget = std::variant<LlamaTarget, OpenAiTarget>;

inline constexpr std::string_view kProviderUnsupported =
    "AGENT_PROVIDER_UNSUPPORTED: This provider cannot run agent turns.";
inline constexpr std::string_view kLocalServerRequired =
    "AGENT_LOCAL_SERVER_REQUIRED: Start the Local API Server to run agent turns on a cloud model.";
inline constexpr std::string_view kVisionModelRequired =
    "AGENT_VISION_MODEL_REQUIRED: Select a vision-capable model before sending images";

[[nodiscard]] LlamaTarget core_session_to_llama_target(sessions::CoreSession const& session,
                                                       std::uint8_t provider_mode);
// family Vllm, no vision, no JSON schema.
[[nodiscard]] OpenAiTarget core_session_to_openai_target(sessions::CoreSession const& session,
                                                         std::optional<std::uint64_t> context_window);

[[nodiscard]] bool has_vision_capability(std::vector<std::string> const& capabilities);

// The session of `model_id` for the native provider of `provider_mode`, or NoActiveSession.
[[nodiscard]] tl::expected<LlamaTarget, runtime::LlmClientError> resolve_llama_target(
    sessions::CoreSessionRegistry const& registry, std::string_view model_id, std::uint8_t provider_mode);

// The first chat session (by model id) of the "mlx" provider whose id matches `model_id`.
[[nodiscard]] tl::expected<OpenAiTarget, std::string> resolve_mlx_target(sessions::CoreSessionRegistry const& registry,
                                                                         std::string_view model_id,
                                                                         std::vector<std::string> const& capabilities,
                                                                         std::optional<std::uint64_t> context_window);

// What the provider table needs besides the request.
struct TargetSources {
  std::shared_ptr<sessions::CoreSessionRegistry const> registry;
  std::optional<server::PublicServerEndpoint> local_api_server;  // copied from its record
};
[[nodiscard]] TargetSources target_sources(state::AppState const& app_state);

// The provider table.
[[nodiscard]] tl::expected<TurnTarget, std::string> resolve_turn_target(TargetSources const& sources,
                                                                        std::optional<std::string> const& provider,
                                                                        std::string_view model_id,
                                                                        std::vector<std::string> const& capabilities,
                                                                        std::optional<std::uint64_t> context_window);
[[nodiscard]] tl::expected<TurnTarget, std::string> resolve_turn_target(state::AppState const& app_state,
                                                                        runtime::AgentTurnRequest const& request);

[[nodiscard]] bool target_supports_vision(TurnTarget const& target);
// The turn may not send images to a model that cannot see them.
[[nodiscard]] tl::expected<void, std::string> check_turn_vision(
    std::vector<runtime::AgentAttachment> const& attachments, TurnTarget const& target);

// The request fields an mlx expansion resolves again with.
struct MlxExpansionRequest {
  std::string model_id;
  std::vector<std::string> capabilities;
  std::optional<std::uint64_t> context_window;
};

// Asks the front end to reload the mlx model with a larger context, then resolves its session
// again (its port may have changed).
[[nodiscard]] tl::expected<OpenAiTarget, std::string> expand_mlx_context(
    context_expansion::ContextExpansionState& expansion, context_expansion::EventPort& events,
    sessions::CoreSessionRegistry const& registry, MlxExpansionRequest const& request, OpenAiTarget const& current,
    std::stop_token stop);

// The native expander: asks the front end to reload the model under the target's backend with a
// larger context, then resolves the native session of the same backend and model again.
[[nodiscard]] tl::expected<LlamaTarget, std::string> expand_llama_context(
    context_expansion::ContextExpansionState& expansion, context_expansion::EventPort& events,
    sessions::CoreSessionRegistry const& registry, LlamaTarget const& current, std::stop_token stop);

}  // namespace qc::agent::llm_client
