#pragma once

// The query embedding of a turn's document bridge: the first running embedding session of the
// local providers whose model is "sentence-transformer-mini", asked over its loopback port.

#include "core/sessions/mirror.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qc::agent::tools::docs {

inline constexpr std::string_view kEmbeddingModel = "sentence-transformer-mini";

// "llamacpp-upstream", "llamacpp", then "mlx", each provider's embedding sessions by model id;
// the first whose model id matches kEmbeddingModel by model_ids_match.
[[nodiscard]] std::optional<sessions::CoreSession> find_embedding_session(
    sessions::CoreSessionRegistry const& registry);

// POST /v1/embeddings {"input": [text], "model": id, "encoding_format": "float"}; the request and
// the response head within 30 s, raced against the cancellation. The failures are the tools'
// texts ("The document index is unavailable: …", "Embedding request timed out; …", …).
[[nodiscard]] tl::expected<std::vector<float>, std::string> embed_with_session(
    sessions::CoreSessionRegistry const& registry, http::Engine& engine, std::string const& text,
    std::stop_token cancel);

}  // namespace qc::agent::tools::docs
