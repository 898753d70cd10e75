#pragma once

// Cutting a streamed body into texts of whole UTF-8 characters. Bytes arrive in pieces that may
// end inside a multi-byte character; such an unfinished tail is held back until the next piece
// completes it, so that no text handed on ever splits a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace qc::core_http {

enum class Utf8State {
  Valid,       // the whole input is well-formed
  Incomplete,  // well-formed up to an unfinished sequence that runs to the end of the input
  Invalid,     // holds a byte sequence that no continuation can make well-formed
};

struct Utf8Scan {
  Utf8State state = Utf8State::Valid;
  std::size_t valid_up_to = 0;  // length of the well-formed prefix
};

// Scans `bytes` up to its first fault.
[[nodiscard]] Utf8Scan scan_utf8(std::string_view bytes);

class Utf8Carry {
 public:
  // Appends a piece and answers the text that can go out now: the whole buffer when it is
  // well-formed; its well-formed prefix when only an unfinished trailing sequence is missing
  // (that tail stays); the whole buffer with U+FFFD for each ill-formed sequence when it holds
  // one. The answer may be empty.
  [[nodiscard]] std::string push(std::string_view piece);
  // The end of the body: what is left, with U+FFFD for an unfinished sequence.
  [[nodiscard]] std::string finish();
  [[nodiscard]] std::size_t pending() const { return m_buffer.size(); }

 private:
  std::string m_buffer;
};

}  // namespace qc::core_http
