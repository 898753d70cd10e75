/*
 * Turns script text into a Script and supplies the helpers that cut replies, decode hex and make
 * up embedding vectors. parse_script fills a default Script member by member and calls hex_bytes
 * for chunks given as hex; bad JSON, a wrong type or bad hex comes back as an error text and no
 * Script. The helpers keep no state, so the same input gives the same result on each run.
 */
#include "testing/model-server/script.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>

namespace qc::model_server {
namespace {
using json = nlohmann::json;
}

// Digits are taken in pairs, high half first: "41" gives 4 * 16 + 1 = 65, the letter A. Empty text
// gives an empty string.
tl::expected<std::string, std::string> hex_bytes(std::string_view hex) {
  // The even length also keeps hex[i + 1] below in range.
  if (hex.size() % 2 != 0) return tl::make_unexpected(std::string("hex text has an odd length"));
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int const hi = digit(hex[i]);
    int const lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return tl::make_unexpected(fmt::format("not a hex digit in \"{}\"", hex));
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// A space closes the current piece and then opens the next, so the pieces joined give back the
// reply exactly. "a", two spaces and "b" become "a", " " and " b".
std::vector<std::string> split_reply(std::string_view reply) {
  std::vector<std::string> out;
  std::string current;
  for (char c : reply) {
    if (c == ' ' && !current.empty()) {
      out.push_back(current);
      current.clear();
    }
    current += c;
  }
  if (!current.empty()) out.push_back(current);
  return out;
}

// The bytes are folded into a 64-bit state, which is then stirred again before each component is
// drawn from it. Unsigned overflow wraps, so the multiplications are well defined.
std::vector<double> embedding_for(std::string_view text, int dim) {
  if (dim <= 0) dim = 1;
  std::uint64_t h = 1469598103934665603ull;
  // Read as unsigned char so that bytes above 127 are not sign-extended into the upper bits of the
  // state.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::vector<double> v(static_cast<std::size_t>(dim));
  double norm = 0;
  for (auto& x : v) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // The remainder is 0 to 1999, so x runs from -1.0 to 0.999; 1500 gives 0.5.
    x = static_cast<double>(h % 2000) / 1000.0 - 1.0;
    norm += x * x;
  }
  norm = std::sqrt(norm);
  // A vector of zeros is left as it is, since dividing by its length would give NaN.
  if (norm > 0)
    for (auto& x : v) x /= norm;
  return v;
}

tl::expected<Script, std::string> parse_script(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (json::parse_error const& e) {
    return tl::make_unexpected(fmt::format("the script is not JSON: {}", e.what()));
  }
  if (!j.is_object()) return tl::make_unexpected(std::string("the script must be a JSON object"));
  Script s;
  try {
    // value() falls back to the default when the key is absent; a key present with the wrong type
    // throws and ends in the catch below.
    s.reply = j.value("reply", s.reply);
    if (j.contains("tokens")) s.tokens = j["tokens"].get<std::vector<std::string>>();
    s.token_delay_ms = j.value("token_delay_ms", 0);
    s.first_token_delay_ms = j.value("first_token_delay_ms", 0);
    s.health_delay_ms = j.value("health_delay_ms", 0);
    // An explicit null counts as absent here, where get<int>() would throw.
    if (j.contains("exit_after_ms") && !j["exit_after_ms"].is_null()) s.exit_after_ms = j["exit_after_ms"].get<int>();
    s.exit_code = j.value("exit_code", 0);
    s.embedding_dim = j.value("embedding_dim", 8);
    if (j.contains("props")) {
      if (!j["props"].is_object()) return tl::make_unexpected(std::string("\"props\" must be an object"));
      s.props = j["props"];
    }
    if (j.contains("responses")) {
      for (auto const& r : j.at("responses")) {
        Rule rule;
        rule.path = r.value("path", "");
        rule.match = r.value("match", "");
        // -1 sets no limit, while 0 keeps the rule from being picked at all.
        rule.times = r.value("times", -1);
        if (r.contains("status")) rule.status = r["status"].get<int>();
        // A string goes out without its JSON quotes; another value is serialized compactly, so
        // {"e": 1} becomes {"e":1}.
        if (r.contains("body")) rule.body = r["body"].is_string() ? r["body"].get<std::string>() : r["body"].dump();
        rule.content_type = r.value("content_type", rule.content_type);
        if (r.contains("headers"))
          for (auto const& [name, value] : r["headers"].items())
            rule.headers.emplace_back(name, value.get<std::string>());
        if (r.contains("reply")) rule.reply = r["reply"].get<std::string>();
        if (r.contains("tokens")) rule.tokens = r["tokens"].get<std::vector<std::string>>();
        if (r.contains("raw_chunks")) rule.raw_chunks = r["raw_chunks"].get<std::vector<std::string>>();
        // Read after raw_chunks, so the hex form wins when a rule has both.
        if (r.contains("raw_chunks_hex")) {
          std::vector<std::string> chunks;
          for (auto const& h : r["raw_chunks_hex"]) {
            auto bytes = hex_bytes(h.get<std::string>());
            if (!bytes) return tl::make_unexpected(bytes.error());
            chunks.push_back(*bytes);
          }
          rule.raw_chunks = std::move(chunks);
        }
        rule.chunk_delay_ms = r.value("chunk_delay_ms", 0);
        // -1 never equals a chunk index, which leaves the stall off; 0 means before the first
        // chunk. The reset and close counts work the same way.
        rule.stall_after_chunks = r.value("stall_after_chunks", -1);
        rule.stall_ms = r.value("stall_ms", 0);
        rule.reset_after_chunks = r.value("reset_after_chunks", -1);
        rule.close_after_chunks = r.value("close_after_chunks", -1);
        rule.headers_delay_ms = r.value("headers_delay_ms", 0);
        if (r.contains("then_exit")) rule.then_exit = r["then_exit"].get<int>();
        s.responses.push_back(std::move(rule));
      }
    }
  } catch (json::exception const& e) {
    return tl::make_unexpected(fmt::format("a script member has the wrong type: {}", e.what()));
  }
  return s;
}

}  // namespace qc::model_server
