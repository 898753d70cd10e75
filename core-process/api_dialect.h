#pragma once

// The API dialects the local API server speaks: OpenAI's (chat completions, completions,
// embeddings, responses, the model list) and Anthropic's (messages and their token count). A
// route's dialect decides the shape of every error it answers, so that each client reads our
// refusals as it reads its own provider's.

#include <nlohmann/json.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qc::core_process {

enum class Dialect { OpenAi, Anthropic };

// A route below the server's prefix that is forwarded to the session serving the model.
struct ForwardedRoute {
  std::string_view endpoint;       // as the inspector names it, e.g. "chat/completions"
  std::string_view upstream_path;  // on the model server, e.g. "/v1/chat/completions"
  Dialect dialect;
  bool streams;  // the client may ask for a streamed answer
};

// Every forwarded route.
[[nodiscard]] std::span<ForwardedRoute const> forwarded_routes();

// The forwarded route of an endpoint; nothing for the others.
[[nodiscard]] std::optional<ForwardedRoute> forwarded_route(std::string_view endpoint);

// Anthropic's routes ("messages" and below it) and, for the rest, OpenAI's.
[[nodiscard]] Dialect dialect_of(std::string_view endpoint);

// One error answer's body in the dialect's shape:
//   OpenAI     {"error": {"message", "type", "param": null, "code"}}
//   Anthropic  {"type": "error", "error": {"type", "message"}}
// The type follows the status (Anthropic's "authentication_error", "not_found_error", …; OpenAI's
// "invalid_request_error", "authentication_error", "server_error"); `code` is OpenAI's only.
[[nodiscard]] nlohmann::ordered_json error_body(Dialect dialect, int status, std::string_view code,
                                                std::string_view message);

// An upstream error body in the dialect's shape: kept when it already has it, else its message
// (or, for a body that is not JSON, a text naming the status) in the dialect's own shape.
[[nodiscard]] std::string upstream_error_in_dialect(Dialect dialect, int status, std::string_view body);

// Sets the model id the client asked for in an answer, or in one event of a streamed answer:
// the top-level "model", and the "model" of a "response" (OpenAI's response events) or a
// "message" (Anthropic's message_start). True when anything changed.
bool put_requested_model(nlohmann::ordered_json& answer, std::string const& model);

}  // namespace qc::core_process
