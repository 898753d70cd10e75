/*
 * Maps endpoint names to upstream routes and dialects, and adapts what a model server answers to
 * the client that asked. An upstream error passes through unchanged if its shape already fits;
 * otherwise its message and code are picked out and go through error_body, which derives the type
 * from the status. Answers get the requested model id written over the server's own. The route
 * table is constant and nothing is kept between calls.
 */
#include "core-process/api_dialect.h"

#include <fmt/format.h>

#include <array>

namespace qc::core_process {
namespace {

using ojson = nlohmann::ordered_json;

// The dialect given here has to agree with dialect_of, which works from the endpoint name alone
// and does not read this table.
constexpr std::array kForwarded{
    ForwardedRoute{"chat/completions", "/v1/chat/completions", Dialect::OpenAi, true},
    ForwardedRoute{"completions", "/v1/completions", Dialect::OpenAi, true},
    ForwardedRoute{"embeddings", "/v1/embeddings", Dialect::OpenAi, false},
    ForwardedRoute{"responses", "/v1/responses", Dialect::OpenAi, true},
    ForwardedRoute{"messages", "/v1/messages", Dialect::Anthropic, true},
    ForwardedRoute{"messages/count_tokens", "/v1/messages/count_tokens", Dialect::Anthropic, false},
};

// https://docs.anthropic.com/en/api/errors
std::string_view anthropic_type(int status) {
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 413:
      return "request_too_large";
    case 429:
      return "rate_limit_error";
    case 503:
    case 529:
      return "overloaded_error";
    default:
      // Reached by statuses without a case of their own: 502 gives "api_error", 400 and 405 give
      // "invalid_request_error".
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// https://platform.openai.com/docs/guides/error-codes
std::string_view openai_type(int status) {
  if (status == 401) return "authentication_error";
  if (status == 403) return "permission_error";
  if (status >= 500) return "server_error";
  return "invalid_request_error";
}

}  // namespace

std::span<ForwardedRoute const> forwarded_routes() { return kForwarded; }

std::optional<ForwardedRoute> forwarded_route(std::string_view endpoint) {
  for (auto const& r : kForwarded)
    if (r.endpoint == endpoint) return r;
  return std::nullopt;
}

Dialect dialect_of(std::string_view endpoint) {
  // The slash matters: "messages/count_tokens" is Anthropic's, "messagesx" is not.
  return endpoint == "messages" || endpoint.starts_with("messages/") ? Dialect::Anthropic : Dialect::OpenAi;
}

ojson error_body(Dialect dialect, int status, std::string_view code, std::string_view message) {
  // ordered_json writes keys in the order they were first assigned, so the order of these
  // statements is the order in the body.
  ojson inner;
  ojson out;
  if (dialect == Dialect::Anthropic) {
    inner["type"] = anthropic_type(status);
    inner["message"] = message;
    out["type"] = "error";
    out["error"] = std::move(inner);
    return out;
  }
  inner["message"] = message;
  inner["type"] = openai_type(status);
  inner["param"] = nullptr;
  inner["code"] = code;
  out["error"] = std::move(inner);
  return out;
}

std::string upstream_error_in_dialect(Dialect dialect, int status, std::string_view body) {
  // With exceptions off, text that is not JSON gives a discarded value; it is no object, so the
  // shape checks below fail and the fallback message is used.
  auto parsed = ojson::parse(body, nullptr, false);
  bool const anthropic_shape = parsed.is_object() && parsed.value("type", "") == "error" && parsed.contains("error") &&
                               parsed["error"].is_object();
  bool const openai_shape =
      parsed.is_object() && parsed.contains("error") && parsed["error"].is_object() && !parsed.contains("type");
  if (dialect == Dialect::Anthropic && anthropic_shape) return std::string(body);
  if (dialect == Dialect::OpenAi && openai_shape) return std::string(body);
  std::string message;
  // Stays when the upstream code is missing or not a string, as with the number 400.
  std::string code = "upstream_error";
  if (parsed.is_object() && parsed.contains("error")) {
    auto const& e = parsed["error"];
    if (e.is_string()) message = e.get<std::string>();
    if (e.is_object() && e.contains("message") && e["message"].is_string()) message = e["message"].get<std::string>();
    if (e.is_object() && e.contains("code") && e["code"].is_string()) code = e["code"].get<std::string>();
  } else if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    message = parsed["message"].get<std::string>();
  }
  // Also covers a message that was present but empty.
  if (message.empty())
    message = status == 404 || status == 405 || status == 501 ? "The model server does not serve this route."
                                                              : fmt::format("The model server answered {}.", status);
  return error_body(dialect, status, code, message).dump();
}

bool put_requested_model(ojson& answer, std::string const& model) {
  if (!answer.is_object()) return false;
  bool changed = false;
  // Replaces an existing string only: an object without "model", or with one that is not a string,
  // is left alone, and an equal value does not count as a change.
  auto put = [&](ojson& object) {
    auto it = object.find("model");
    if (it == object.end() || !it->is_string() || it->get_ref<std::string const&>() == model) return;
    *it = model;
    changed = true;
  };
  put(answer);
  for (char const* member : {"response", "message"}) {
    auto it = answer.find(member);
    if (it != answer.end() && it->is_object()) put(*it);
  }
  return changed;
}

}  // namespace qc::core_process
