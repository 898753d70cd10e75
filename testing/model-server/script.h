#pragma once

// What the scripted model server answers. A script is a JSON object; every member is optional:
//
//   reply                 the fixed reply text (default "Hello from the scripted model.")
//   tokens                the reply's pieces as streamed (default: the reply cut before spaces)
//   token_delay_ms        pause between streamed pieces
//   first_token_delay_ms  pause before the first piece
//   health_delay_ms       /health answers 503 "Loading model" this long after start
//   exit_after_ms, exit_code  the server ends by itself this long after start
//   embedding_dim         length of the embedding vectors (default 8)
//   props                 members merged into the /props answer
//   responses             rules tried in order before the defaults:
//     path                the request path the rule is for ("" for any)
//     match               a text the request body must contain
//     times               how often the rule applies (default: always)
//     status, body, content_type   answer this status and body as they stand (204, 3xx…)
//     headers             more answer headers, {"Location": "…"}
//     reply, tokens       another reply for this request
//     raw_chunks          stream these texts, one HTTP chunk each, instead of built events
//     raw_chunks_hex      the same, as hex bytes (to split a UTF-8 character between chunks)
//     chunk_delay_ms      pause between raw chunks
//     stall_after_chunks, stall_ms   stop sending for stall_ms after that many chunks
//     reset_after_chunks  reset the connection (TCP RST) after that many chunks
//     close_after_chunks  close the connection (FIN) after that many chunks, the body unfinished
//     headers_delay_ms    pause this long before the answer's headers go out
//     then_exit           the server ends with this exit code once it has answered

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qc::model_server {

struct Rule {
  std::string path;
  std::string match;
  int times = -1;
  std::optional<int> status;
  std::optional<std::string> body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> reply;
  std::optional<std::vector<std::string>> tokens;
  std::optional<std::vector<std::string>> raw_chunks;
  int chunk_delay_ms = 0;
  int stall_after_chunks = -1;
  int stall_ms = 0;
  int reset_after_chunks = -1;
  int close_after_chunks = -1;
  int headers_delay_ms = 0;
  std::optional<int> then_exit;
};

struct Script {
  std::string reply = "Hello from the scripted model.";
  std::optional<std::vector<std::string>> tokens;
  int token_delay_ms = 0;
  int first_token_delay_ms = 0;
  int health_delay_ms = 0;
  std::optional<int> exit_after_ms;
  int exit_code = 0;
  int embedding_dim = 8;
  nlohmann::json props = nlohmann::json::object();
  std::vector<Rule> responses;
};

[[nodiscard]] tl::expected<Script, std::string> parse_script(std::string_view json_text);

// The reply cut into pieces before each space: "a b c" gives "a", " b", " c".
[[nodiscard]] std::vector<std::string> split_reply(std::string_view reply);

// Bytes from hex text ("e282ac" gives the euro sign's three bytes).
[[nodiscard]] tl::expected<std::string, std::string> hex_bytes(std::string_view hex);

// A deterministic unit vector for a text.
[[nodiscard]] std::vector<double> embedding_for(std::string_view text, int dim);

}  // namespace qc::model_server
