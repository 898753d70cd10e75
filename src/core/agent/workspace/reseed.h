#pragma once

// agent_session_reseed: brings an agent session's own copy of the conversation in line with the
// chat's messages. When the stored user and reply turns are the beginning of the messages, only
// the new messages are appended and the tool turns stay; otherwise the messages replace the
// whole conversation. Loaded tools, loaded skills and the turn counter never change.

#include "core/agent/runtime/session_store.h"

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::workspace {

enum class ReseedRole : std::uint8_t { User, Assistant };

struct AgentReseedMessage {
  ReseedRole role = ReseedRole::User;
  std::string text;
};

// {"role": "user" | "assistant", "text": text}; other keys ignored, both required.
[[nodiscard]] tl::expected<AgentReseedMessage, std::string> read_reseed_message(nlohmann::ordered_json const& j);

// The message as a turn: a `user` turn cut at 8,000 characters, an `assistant_reply` turn at
// 12,000 (the marked cut).
[[nodiscard]] runtime::AgentSessionTurn reseed_turn(AgentReseedMessage const& message);

// Rebuilds the conversation of `state` from the messages (append when the chat only grew, else
// replace with the newest 96 of them).
void reseed_conversation(runtime::AgentSessionState& state, std::vector<AgentReseedMessage> const& messages);

// Loads, rebuilds and saves the session; the caller holds the session's turn lock. Errors: the
// loader's and the saver's texts (the file stays whole).
[[nodiscard]] tl::expected<void, std::string> reseed_agent_session(std::filesystem::path const& data_folder,
                                                                   std::string_view session_id,
                                                                   std::vector<AgentReseedMessage> const& messages);

}  // namespace qc::agent::workspace
