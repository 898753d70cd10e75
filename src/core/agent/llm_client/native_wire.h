#pragma once

// The native llama.cpp client's readings of the server's /props answer and its image
// description request and answer, apart from sending.

#include "core/agent/llm_client/turn_target.h"
#include "core/agent/runtime/llm_client.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::llm_client {

// "llamacpp", "llamacpp-upstream" or "quorix-prism".
[[nodiscard]] std::string_view llama_backend_name(LlamaTarget const& target);
[[nodiscard]] std::string props_url(LlamaTarget const& target);
[[nodiscard]] std::string native_chat_url(LlamaTarget const& target);

// True when /props describes a Gemma model with the channel chat template.
[[nodiscard]] bool chat_profile_from_props(nlohmann::json const& props);
// The context size /props reports (the nested default generation settings first); nothing for
// 0, a negative, fractional or unreadable value, or none.
[[nodiscard]] std::optional<std::uint64_t> context_window_from_props(nlohmann::json const& props);

inline constexpr std::string_view kNotVisionCapable = "active llama.cpp session is not vision-capable";
inline constexpr std::string_view kNoVisionContent = "vision response did not contain message content";

// The /v1/chat/completions body of an image description, keys in byte order.
[[nodiscard]] std::string describe_images_body(std::string const& model_id,
                                               std::vector<runtime::AgentVisionImage> const& images,
                                               std::string const& prompt);
// The description text of the answer (untrimmed), or InvalidResponse.
[[nodiscard]] tl::expected<std::string, runtime::LlmClientError> describe_images_content(nlohmann::json const& answer);

}  // namespace qc::agent::llm_client
