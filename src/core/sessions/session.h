#pragma once

// One model session of the core process (one model server each), as the core describes it in
// its snapshot and in the event "session:started", and as the front end receives it.

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qc::sessions {

// Core payloads are held with their members ordered by key.
using Json = nlohmann::json;

inline constexpr std::string_view kDefaultProvider = "llamacpp-upstream";

struct CoreSession {
  std::optional<std::uint32_t> pid;  // process id of the model server
  std::int32_t port = 0;             // its loopback port
  std::string model_id;              // the mirror's key: one session per model id
  std::string model_path;
  bool is_embedding = false;
  std::string api_key;  // bearer key of the model server
  std::optional<std::string> mmproj_path;
  std::string provider{kDefaultProvider};
  std::optional<std::string> execution;
  std::optional<std::string> generation;

  friend bool operator==(CoreSession const&, CoreSession const&) = default;
};

// Decodes a session object. Required: "port" (signed 32-bit) and "model_id" (text). "pid",
// "mmproj_path", "execution" and "generation" may be null; "model_path", "api_key",
// "provider" and "is_embedding" may be absent (defaults) but not null. Other members are
// ignored. The error names the first member that does not fit.
[[nodiscard]] tl::expected<CoreSession, std::string> read_core_session(Json const& value);

// The form the front end receives: pid (or null), port, model_id, model_path, is_embedding,
// api_key, mmproj_path (or null), provider, then execution and generation only when present.
[[nodiscard]] nlohmann::ordered_json to_json(CoreSession const& session);

}  // namespace qc::sessions
