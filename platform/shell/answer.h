#pragma once

// What a command call answers: a JSON value, raw bytes, or an error value. An error value is
// JSON too: a plain error text travels as a JSON string, a coded record (such as a CoreError)
// as the JSON object its owner writes. A call is answered exactly once (see Reply).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qc::shell {

// Arguments and answers keep the member order they were written in.
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

class Answer {
 public:
  enum class Kind : std::uint8_t { Value, Bytes, Error };

  // A success value (JSON null for a handler without a result).
  [[nodiscard]] static Answer value(Json v = nullptr) { return Answer(Kind::Value, std::move(v), {}); }
  // A raw binary success value (delivered as application/octet-stream).
  [[nodiscard]] static Answer bytes(Bytes b) { return Answer(Kind::Bytes, nullptr, std::move(b)); }
  // An error value: a JSON string for an error text, an object for a coded record.
  [[nodiscard]] static Answer error(Json e) { return Answer(Kind::Error, std::move(e), {}); }
  [[nodiscard]] static Answer error_text(std::string message) { return error(Json(std::move(message))); }

  [[nodiscard]] Kind kind() const { return m_kind; }
  [[nodiscard]] bool is_error() const { return m_kind == Kind::Error; }
  // The value or the error value; null for a bytes answer.
  [[nodiscard]] Json const& json() const { return m_json; }
  [[nodiscard]] Bytes const& bytes() const { return m_bytes; }
  // The error text of an error value that is a string, else the JSON dump of the error value.
  [[nodiscard]] std::string error_message() const;

 private:
  Answer(Kind kind, Json j, Bytes b) : m_kind(kind), m_json(std::move(j)), m_bytes(std::move(b)) {}
  Kind m_kind;
  Json m_json;
  Bytes m_bytes;
};

// The reply channel of one call. Copies share one state; the first send() delivers, later ones
// are refused. When the last copy goes away without an answer (a handler that dropped its reply),
// the call is answered with an error so that no caller waits forever.
class Reply {
 public:
  using Sink = std::function<void(Answer)>;

  Reply() = default;
  explicit Reply(Sink sink);

  // Delivers the answer; false (and nothing delivered) when the call was already answered.
  bool send(Answer answer) const;
  [[nodiscard]] bool answered() const;
  [[nodiscard]] bool valid() const { return m_state != nullptr; }

  // Names the command in the error that an unanswered, dropped reply sends.
  void set_command_for_diagnostics(std::string name) const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace qc::shell
