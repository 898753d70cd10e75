/*
 * Turns the raw text of a model's answer into an ordered list of tool calls. parse_tool_calls
 * drives the steps: it splits off the reasoning, cuts out the first balanced JSON value, parses it
 * and converts the array entries one at a time. The first failure ends the work, so one bad entry
 * discards the good calls before it. No state outlives a call, but the located span is a view into
 * the split answer, which must stay alive until parsing is done.
 */
#include "core/agent/prompt/tool_call_parse.h"

#include "utils/json_strict.h"
#include "utils/text.h"

#include <fmt/format.h>

#include <algorithm>

namespace qc::agent::prompt {
namespace {

constexpr std::string_view kChannelMarker = "<|channel>thought\n";
constexpr std::string_view kChannelEnd = "<channel|>";
constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// Shared by the answer itself and by arguments that arrive as a JSON text, so both follow the same
// strictness and the same depth limit.
utils::JsonReadOptions answer_read_options() {
  utils::JsonReadOptions options;
  // A key given twice keeps its last value, as a plain JSON reading of the answer would.
  options.duplicate_keys = utils::JsonDuplicateKeys::KeepLast;
  options.byte_order_mark = utils::JsonByteOrderMark::Reject;
  options.trailing = utils::JsonTrailing::Reject;
  options.max_depth = kToolCallJsonMaxDepth;
  return options;
}

// Makes an owned copy, so a result does not depend on the lifetime of the text it was cut from.
std::string trimmed(std::string_view text) { return std::string(utils::trim_whitespace(text)); }

// The first usable tool name of "tool", "name", "action".
std::optional<std::string> tool_name_of(Json const& call) {
  // A key that is missing, not a string or blank does not end the search: {"tool":"
  // ","name":"reply"} yields "reply".
  for (char const* key : {"tool", "name", "action"}) {
    auto it = call.find(key);
    if (it == call.end() || !it->is_string()) continue;
    std::string_view name = utils::trim_whitespace(it->get_ref<std::string const&>());
    if (!name.empty()) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

ReasoningSplit strip_reasoning_prelude(std::string_view text, bool channel_mode) {
  if (channel_mode) {
    // Only whitespace may stand before the marker. If anything else does, the whole text is the
    // answer and there is no reasoning. Think tags are not looked at in this mode.
    std::string_view start = utils::trim_whitespace_start(text);
    if (start.starts_with(kChannelMarker)) {
      std::string_view rest = start.substr(kChannelMarker.size());
      auto end = rest.find(kChannelEnd);
      if (end != std::string_view::npos)
        return {trimmed(rest.substr(0, end)), trimmed(rest.substr(end + kChannelEnd.size()))};
      // Without an end marker all the rest is reasoning, even if it holds a complete array. The
      // empty answer then fails later as an empty body.
      return {trimmed(rest), std::string()};
    }
    return {std::string(), trimmed(text)};
  }

  // Text outside the think blocks gathers in answer, and the blocks' contents in parts. For
  // a<think>r1</think>b<think>r2 {"x":1} tail the answer becomes ab{"x":1}, the reasoning is r1
  // and r2, and the tail is dropped.
  std::string answer;
  std::vector<std::string> parts;
  std::string_view working = text;
  while (true) {
    auto open = working.find(kThinkOpen);
    if (open == std::string_view::npos) {
      answer.append(working);
      break;
    }
    answer.append(working.substr(0, open));
    std::string_view remainder = working.substr(open + kThinkOpen.size());
    auto close = remainder.find(kThinkClose);
    if (close != std::string_view::npos) {
      std::string part = trimmed(remainder.substr(0, close));
      if (!part.empty()) parts.push_back(std::move(part));
      // Continues behind the closing tag, so working gets shorter on each pass and the loop ends.
      working = remainder.substr(close + kThinkClose.size());
      continue;
    }
    // An unclosed block: the answer may still follow the reasoning inside it.
    auto span = locate_tool_call_json(remainder);
    if (span) {
      // The span points into remainder, so the pointer difference is the length of the reasoning
      // in front of the JSON.
      auto at = static_cast<std::size_t>(span->data() - remainder.data());
      std::string part = trimmed(remainder.substr(0, at));
      if (!part.empty()) parts.push_back(std::move(part));
      answer.append(*span);
    } else {
      parts.push_back(trimmed(remainder));
    }
    break;
  }
  std::string reasoning;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) reasoning += "\n\n";
    reasoning += parts[i];
  }
  return {std::move(reasoning), trimmed(answer)};
}

tl::expected<std::string_view, std::string> locate_tool_call_json(std::string_view text) {
  std::string_view body = utils::trim_whitespace(text);
  if (body.empty()) return tl::make_unexpected(std::string("tool-call body is empty"));
  // npos means no bracket has been met yet. Until then quotes are ignored as well, so a stray
  // quote in the leading prose cannot hide the JSON behind it.
  std::size_t start = std::string_view::npos;
  char open = 0;
  long brackets = 0;
  long braces = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char const c = body[i];
    if (start == std::string_view::npos) {
      if (c != '[' && c != '{') continue;
      start = i;
      open = c;
      (c == '[' ? brackets : braces) = 1;
      continue;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
        ++brackets;
        break;
      case '{':
        ++braces;
        break;
      case ']':
        --brackets;
        // The span ends when the kind of bracket that opened it closes and both counters are zero.
        // Only totals are compared, not nesting order: [{[}]] passes here and is left for the JSON
        // reader to refuse.
        if (open == '[' && brackets == 0 && braces == 0) return body.substr(start, i - start + 1);
        break;
      case '}':
        --braces;
        if (open == '{' && braces == 0 && brackets == 0) return body.substr(start, i - start + 1);
        break;
      default:
        break;
    }
  }
  if (start == std::string_view::npos) return tl::make_unexpected(std::string("tool-call JSON value not found"));
  return tl::make_unexpected(std::string("tool-call JSON value is incomplete"));
}

tl::expected<ToolCallPayload, std::string> parse_one_tool_call(Json const& element, std::size_t position) {
  if (!element.is_object())
    return tl::make_unexpected(fmt::format("tool-call array entry {} must be a JSON object", position));
  auto name = tool_name_of(element);
  if (!name) return tl::make_unexpected(std::string("tool-call must include a non-empty tool name"));

  Json args;
  // "args" wins whenever it is present, whatever its type; "arguments" is consulted only if it is
  // missing.
  auto taken = element.find("args");
  if (taken == element.end()) taken = element.find("arguments");
  if (taken != element.end()) {
    if (taken->is_string()) {
      auto parsed = utils::parse_json_ordered(taken->get_ref<std::string const&>(), answer_read_options());
      if (!parsed)
        return tl::make_unexpected(fmt::format("tool-call arguments must be valid JSON: {}", parsed.error().message));
      args = std::move(*parsed);
    } else {
      args = *taken;
    }
  } else {
    // Loose members beside the name are the arguments, in key order.
    std::vector<std::string> keys;
    for (auto const& [key, value] : element.items())
      if (key != "tool" && key != "name" && key != "action") keys.push_back(key);
    // A call without arguments must say so with an empty object: {"tool":"finish"} fails, while
    // adding "args":{} succeeds.
    if (keys.empty()) return tl::make_unexpected(std::string("tool-call must include args"));
    // Sorting makes the result independent of the order in which the model wrote the members: z
    // before a still gives {"a":2,"z":1}.
    std::sort(keys.begin(), keys.end());
    args = Json::object();
    for (auto const& key : keys) args[key] = element.at(key);
  }
  // One check for the three ways arguments can arrive, so null, a number and the text "[1]" end
  // with the same reason.
  if (!args.is_object()) return tl::make_unexpected(std::string("tool-call args must be a JSON object"));
  return ToolCallPayload{std::move(*name), std::move(args)};
}

tl::expected<ParsedToolCalls, runtime::LlmClientError> parse_tool_calls(std::string_view answer, bool channel_mode) {
  auto fail = [](std::string reason) {
    return tl::make_unexpected(runtime::LlmClientError::invalid_tool_call(std::move(reason)));
  };
  ReasoningSplit split = strip_reasoning_prelude(answer, channel_mode);
  auto span = locate_tool_call_json(split.answer);
  if (!span) return fail(std::move(span.error()));
  auto root = utils::parse_json_ordered(*span, answer_read_options());
  if (!root) return fail(std::move(root.error().message));
  // The scan accepts a lone object too, so a single call without its array gets this clear reason
  // instead of "not found".
  if (!root->is_array()) return fail("tool-call root must be a JSON array");
  if (root->empty()) return fail("tool-call array must contain at least one call");
  ParsedToolCalls result;
  result.calls.reserve(root->size());
  for (std::size_t i = 0; i < root->size(); ++i) {
    auto call = parse_one_tool_call((*root)[i], i);
    if (!call) return fail(std::move(call.error()));
    result.calls.push_back(std::move(*call));
  }
  // Moved only now, after parsing; blank reasoning leaves the optional unset.
  if (!split.reasoning.empty()) result.reasoning = std::move(split.reasoning);
  return result;
}

}  // namespace qc::agent::prompt
