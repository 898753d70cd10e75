/*
 * Turns one text into an embedding vector by asking a model server on the loopback interface. The
 * registry is searched for a session that serves the embedding model, and that session's port,
 * model id and key shape a single POST. The JSON answer is then reduced to a vector of floats.
 * Failures come back as error texts worded for the model that called the tool, not as HTTP or JSON
 * details the caller has to interpret.
 */
#include "core/agent/tools/docs/session_embedder.h"

#include "core/agent/tools/tool_context.h"
#include "core/agent/tools/web/guarded_http.h"
#include "utils/http_status.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qc::agent::tools::docs {

std::optional<sessions::CoreSession> find_embedding_session(sessions::CoreSessionRegistry const& registry) {
  // The list order is the preference: a match under "llamacpp-upstream" wins over one under "mlx",
  // whatever order the registry holds them in.
  for (std::string_view provider : {"llamacpp-upstream", "llamacpp", "mlx"}) {
    for (sessions::CoreSession const& session : registry.collect(provider)) {
      if (session.is_embedding && sessions::model_ids_match(session.model_id, kEmbeddingModel)) return session;
    }
  }
  return std::nullopt;
}

tl::expected<std::vector<float>, std::string> embed_with_session(sessions::CoreSessionRegistry const& registry,
                                                                 http::Engine& engine, std::string const& text,
                                                                 std::stop_token cancel) {
  auto const session = find_embedding_session(registry);
  if (!session)
    return tl::make_unexpected(std::string(
        "The document index is unavailable: the embedding model is not running. Answer from the conversation, or "
        "tell the user the documents cannot be searched right now; do not retry this tool."));
  http::ClientOptions options;
  options.proxy.mode = http::ProxyMode::Direct;  // a loopback server
  options.redirects = http::Redirects::Keep;
  auto client = http::Client::create(engine, options);
  if (!client)
    return tl::make_unexpected(
        fmt::format("Embedding request failed: {}; do not retry this tool", client.error().message));
  http::Request request;
  request.method = http::Method::Post;
  request.url = fmt::format("http://127.0.0.1:{}/v1/embeddings", session->port);
  request.headers.push_back({"Content-Type", "application/json"});
  // A session without a key sends no Authorization header at all, instead of a Bearer header with
  // nothing after it.
  if (!session->api_key.empty()) request.headers.push_back({"Authorization", "Bearer " + session->api_key});
  nlohmann::ordered_json body;
  // The text goes in as an array of one, which is why the answer is read at index 0 of `data`
  // below.
  body["input"] = nlohmann::ordered_json::array({text});
  body["model"] = session->model_id;
  body["encoding_format"] = "float";
  request.body = body.dump();
  request.timeouts.headers = std::chrono::seconds(30);
  auto response = client->perform(std::move(request), {}, cancel);
  if (!response) {
    // This test comes before the timeout test and asks the token as well as the error kind, so a
    // stopped call reads as cancelled even if the transport reported something else.
    if (cancel.stop_requested() || response.error().kind == http::ErrorKind::Cancelled)
      return tl::make_unexpected(std::string(kToolCallCancelled));
    if (response.error().kind == http::ErrorKind::Timeout)
      return tl::make_unexpected(std::string("Embedding request timed out; do not retry this tool"));
    return tl::make_unexpected(
        fmt::format("Embedding request failed: {}; do not retry this tool", response.error().message));
  }
  if (response->status < 200 || response->status > 299)
    return tl::make_unexpected(fmt::format("Embedding request failed with HTTP {}; do not retry this tool",
                                           http::status_with_reason(response->status)));
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(response->body);
  } catch (nlohmann::json::parse_error const& e) {
    return tl::make_unexpected(fmt::format("Embedding response was not JSON: {}", e.what()));
  }
  nlohmann::json::json_pointer const at("/data/0/embedding");
  std::vector<float> vector;
  // `contains` answers false for a missing step of the pointer, so an answer of another shape
  // leaves the vector empty and ends in the error below, where `at` alone would throw.
  if (parsed.contains(at) && parsed.at(at).is_array()) {
    for (auto const& element : parsed.at(at))
      if (element.is_number()) vector.push_back(element.get<float>());
  }
  if (vector.empty()) return tl::make_unexpected(std::string("Embedding response carried no embedding vector"));
  return vector;
}

}  // namespace qc::agent::tools::docs
