#pragma once

// The record that starts an agent turn, `AgentTurnRequest`, and its strict reader. The front end
// sends it as the `request` argument of `agent_run_turn`; keys are snake_case exactly as listed,
// unknown keys are ignored, a key given twice is an error, a record may also be written as an
// array of its fields in declaration order, and null stands for "absent" only where a field
// allows it. Every reader error names the offending key or value.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::runtime {

enum class AgentAttachmentKind : std::uint8_t { File, Image };

struct AgentAttachment {
  AgentAttachmentKind kind = AgentAttachmentKind::File;
  std::string name;
  std::optional<std::string> media_type;
  std::optional<std::string> path;
  std::optional<std::string> data_url;
  friend bool operator==(AgentAttachment const&, AgentAttachment const&) = default;
};

struct AgentExternalRoot {
  std::string path;
  bool can_edit = true;
  friend bool operator==(AgentExternalRoot const&, AgentExternalRoot const&) = default;
};

struct AgentReasoningRequest {
  bool enabled = false;
  std::optional<std::uint32_t> budget_tokens;
  std::optional<std::string> effort_value;
  bool supports_thinking = false;
  friend bool operator==(AgentReasoningRequest const&, AgentReasoningRequest const&) = default;
};

struct AgentSamplingRequest {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::int32_t> top_k;
  std::optional<float> min_p;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  std::optional<float> repeat_penalty;
  friend bool operator==(AgentSamplingRequest const&, AgentSamplingRequest const&) = default;
};

struct AgentRagRequest {
  std::string thread_collection;
  std::optional<std::string> project_collection;
  std::vector<std::string> attached_file_names;
  friend bool operator==(AgentRagRequest const&, AgentRagRequest const&) = default;
};

struct AgentTurnRequest {
  std::string run_id;
  std::string session_id;
  std::string model_id;
  std::optional<std::string> provider;
  std::vector<std::string> capabilities;
  std::optional<std::uint64_t> context_window;
  std::string user_message;
  std::optional<std::string> selected_skill;
  std::vector<AgentAttachment> attachments;
  std::optional<std::string> working_dir;
  std::vector<AgentExternalRoot> external_roots;
  std::optional<std::uint32_t> max_steps;
  bool auto_approve = false;
  std::optional<AgentReasoningRequest> reasoning;
  std::optional<std::string> assistant_instructions;
  std::optional<AgentSamplingRequest> sampling;
  bool sampling_overridden = false;
  bool web_search = true;
  bool mcp_enabled = true;
  bool auto_approve_mcp = true;
  std::vector<std::string> disabled_mcp_tools;
  std::optional<AgentRagRequest> rag;
  friend bool operator==(AgentTurnRequest const&, AgentTurnRequest const&) = default;
};

// Reads the record from a JSON value (the command's `request` argument).
[[nodiscard]] tl::expected<AgentTurnRequest, std::string> read_agent_turn_request(nlohmann::ordered_json const& value);
// Reads it from JSON text with the strict reader (a key given twice names the key).
[[nodiscard]] tl::expected<AgentTurnRequest, std::string> read_agent_turn_request_text(std::string_view text);

// Non-empty, and only ASCII letters, digits, "-", "." and "_"; otherwise
// "Invalid collection name: '<name>'".
[[nodiscard]] tl::expected<void, std::string> validate_collection_name(std::string_view name);

}  // namespace qc::agent::runtime
