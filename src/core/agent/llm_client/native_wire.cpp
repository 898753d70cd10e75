/*
 * Reads the server's /props body into a profile flag and a context size, and builds and reads the
 * image description exchange. The functions work only on their arguments: they send nothing, share
 * no changing state and need no order of calls. describe_images_content also serves the
 * OpenAI-compatible client, so a change to its rules or its error reaches both clients.
 */
#include "core/agent/llm_client/native_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace qc::agent::llm_client {

namespace {

// A missing or non-string member gives empty text, so the searches in chat_profile_from_props
// simply find nothing. Only A to Z change; the bytes of other UTF-8 characters stay as they are.
std::string lower_text_member(nlohmann::json const& value, char const* name) {
  std::string text;
  if (value.is_object())
    if (auto it = value.find(name); it != value.end() && it->is_string()) text = it->get<std::string>();
  std::ranges::transform(text, text.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return text;
}

}  // namespace

std::string_view llama_backend_name(LlamaTarget const& target) {
  // The remainder keeps the index inside the table for whatever mode the target holds: with three
  // names, mode 5 picks the same entry as mode 2.
  return kLlamaProviders[target.provider_mode % std::size(kLlamaProviders)];
}

std::string props_url(LlamaTarget const& target) { return fmt::format("http://127.0.0.1:{}/props", target.port); }

std::string native_chat_url(LlamaTarget const& target) {
  return fmt::format("http://127.0.0.1:{}/v1/chat/completions", target.port);
}

bool chat_profile_from_props(nlohmann::json const& props) {
  auto const alias = lower_text_member(props, "model_alias");
  auto const tmpl = lower_text_member(props, "chat_template");
  // Both texts are lowered by now, so these patterns must stay in lower case to match.
  return alias.find("gemma") != std::string::npos && tmpl.find("<|channel>thought") != std::string::npos &&
         (tmpl.find("<|turn>") != std::string::npos || tmpl.find("<turn|>") != std::string::npos);
}

std::optional<std::uint64_t> context_window_from_props(nlohmann::json const& props) {
  nlohmann::json const* size = nullptr;
  if (props.is_object()) {
    // A nested n_ctx wins by being present, not by being usable: a nested 0 beside an outer 8192
    // still ends as no value.
    if (auto it = props.find("default_generation_settings"); it != props.end() && it->is_object())
      if (auto n = it->find("n_ctx"); n != it->end()) size = &*n;
    if (size == nullptr)
      if (auto n = props.find("n_ctx"); n != props.end()) size = &*n;
  }
  if (size == nullptr) return std::nullopt;
  std::uint64_t value = 0;
  // is_number_integer is true for unsigned numbers too, so this test comes first; otherwise values
  // above the signed 64-bit range would go through int64_t.
  if (size->is_number_unsigned()) {
    value = size->get<std::uint64_t>();
  } else if (size->is_number_integer()) {
    if (size->get<std::int64_t>() < 0) return std::nullopt;
    value = static_cast<std::uint64_t>(size->get<std::int64_t>());
  } else if (size->is_string()) {
    auto const& text = size->get_ref<std::string const&>();
    auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be the number: "40x" stops at the x and is refused, as are "-1" and a
    // number too large for 64 bits.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;  // negative, fractional or another type
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::string describe_images_body(std::string const& model_id, std::vector<runtime::AgentVisionImage> const& images,
                                 std::string const& prompt) {
  // nlohmann::json keeps object keys sorted by byte order.
  nlohmann::json content = nlohmann::json::array();
  for (auto const& image : images)
    content.push_back({{"image_url", {{"url", fmt::format("data:{};base64,{}", image.mime_type, image.base64_data)}}},
                       {"type", "image_url"}});
  content.push_back({{"text", prompt}, {"type", "text"}});
  nlohmann::json const body = {
      {"chat_template_kwargs", {{"enable_thinking", false}}},
      {"max_tokens", 1024},
      {"messages", nlohmann::json::array({{{"content", std::move(content)}, {"role", "user"}}})},
      {"model", model_id},
      {"reasoning_format", "none"},
      {"stream", false},
      {"temperature", 0.2},
  };
  // With the replace handler, invalid UTF-8 in the prompt becomes U+FFFD; the default handler
  // would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

tl::expected<std::string, runtime::LlmClientError> describe_images_content(nlohmann::json const& answer) {
  static nlohmann::json::json_pointer const kContent("/choices/0/message/content");
  nlohmann::json const* content = nullptr;
  try {
    if (answer.contains(kContent)) content = &answer.at(kContent);
  } catch (nlohmann::json::exception const&) {
    content = nullptr;  // a member on the way is not of the kind the path needs
  }
  if (content != nullptr && content->is_string()) {
    auto const& text = content->get_ref<std::string const&>();
    // Blank text counts as no answer, while accepted text keeps its outer whitespace.
    if (text.find_first_not_of(" \t\r\n\f\v") != std::string::npos) return text;
  }
  return tl::make_unexpected(runtime::LlmClientError::invalid_response(std::string(kNoVisionContent)));
}

}  // namespace qc::agent::llm_client
