/*
 * Turns chat messages into conversation turns and merges them into a stored session. A JSON
 * message is checked by read_reseed_message, reseed_turn cuts its text to the limit of its role,
 * and reseed_conversation compares the cut turns with the stored ones to choose between appending
 * and replacing. reseed_agent_session puts a load before that and a save after it, so a failed
 * load ends the call before the save is reached.
 */
#include "core/agent/workspace/reseed.h"

#include "core/agent/prompt/prompt_tail.h"

#include <algorithm>
#include <variant>

namespace qc::agent::workspace {

namespace {

using runtime::AgentSessionTurn;

bool is_conversation_turn(AgentSessionTurn const& turn) {
  return std::holds_alternative<AgentSessionTurn::User>(turn.value) ||
         std::holds_alternative<AgentSessionTurn::AssistantReply>(turn.value);
}

}  // namespace

tl::expected<AgentReseedMessage, std::string> read_reseed_message(nlohmann::ordered_json const& j) {
  if (!j.is_object()) return tl::make_unexpected(std::string("invalid type: expected struct AgentReseedMessage"));
  auto role = j.find("role");
  if (role == j.end()) return tl::make_unexpected(std::string("missing field `role`"));
  auto text = j.find("text");
  if (text == j.end()) return tl::make_unexpected(std::string("missing field `text`"));
  if (!text->is_string()) return tl::make_unexpected(std::string("invalid type for field `text`, expected a string"));
  AgentReseedMessage message{ReseedRole::User, text->get<std::string>()};
  // A role that is not a string equals neither name, so it ends in the unknown variant error too;
  // dump() shows it as JSON, for example 3 for a number.
  if (*role == "user")
    message.role = ReseedRole::User;
  else if (*role == "assistant")
    message.role = ReseedRole::Assistant;
  else
    return tl::make_unexpected("unknown variant " + role->dump() + ", expected `user` or `assistant` for field `role`");
  return message;
}

AgentSessionTurn reseed_turn(AgentReseedMessage const& message) {
  if (message.role == ReseedRole::User)
    return {AgentSessionTurn::User{prompt::truncate_chars_marked(message.text, runtime::kMaxUserTurnChars)}};
  return {AgentSessionTurn::AssistantReply{prompt::truncate_chars_marked(message.text, runtime::kMaxReplyTurnChars)}};
}

void reseed_conversation(runtime::AgentSessionState& state, std::vector<AgentReseedMessage> const& messages) {
  // 4. The messages as turns.
  std::vector<AgentSessionTurn> next;
  next.reserve(messages.size());
  for (AgentReseedMessage const& m : messages) next.push_back(reseed_turn(m));
  // 5. The stored conversation without its tool turns.
  std::vector<AgentSessionTurn const*> existing;
  // The pointers spare a copy but point into state.turns, so they must not be followed once it
  // changes; the append loop uses only existing.size().
  for (AgentSessionTurn const& t : state.turns)
    if (is_conversation_turn(t)) existing.push_back(&t);
  // 6. The chat only grew: append what is new.
  bool const grew =
      next.size() >= existing.size() &&
      std::equal(existing.begin(), existing.end(), next.begin(),
                 [](AgentSessionTurn const* stored, AgentSessionTurn const& fresh) { return *stored == fresh; });
  // The size test runs first because std::equal reads existing.size() turns from next. Both sides
  // hold cut texts, so a long message still matches the turn reseed_turn once made of it.
  if (grew) {
    for (std::size_t i = existing.size(); i < next.size(); ++i) prompt::push_conversation_turn(state.turns, next[i]);
    return;
  }
  // 7. Otherwise the messages replace everything, the newest 96 of them.
  std::size_t const keep = std::min(next.size(), runtime::kMaxSessionTurns);
  // With 150 messages keep is 96 and the move starts at index 54, the 55th message; with none keep
  // is 0 and no turn remains.
  state.turns.assign(std::make_move_iterator(next.end() - static_cast<std::ptrdiff_t>(keep)),
                     std::make_move_iterator(next.end()));
}

tl::expected<void, std::string> reseed_agent_session(std::filesystem::path const& data_folder,
                                                     std::string_view session_id,
                                                     std::vector<AgentReseedMessage> const& messages) {
  auto state = runtime::load_agent_session(data_folder, session_id);
  if (!state) return tl::make_unexpected(std::move(state).error());
  reseed_conversation(*state, messages);
  return runtime::save_agent_session(data_folder, *state);
}

}  // namespace qc::agent::workspace
