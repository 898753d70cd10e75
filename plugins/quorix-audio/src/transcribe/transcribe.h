#pragma once

// One WAV recording to text through an OpenAI-compatible `POST <baseUrl>/audio/transcriptions`
// (in practice a local llama.cpp server): a hand-built multipart body, one exchange, and every
// failure classified into an AudioError.

#include "plugins/quorix-audio/src/commands/errors.h"
#include "plugins/quorix-audio/src/commands/records.h"
#include "utils/http_client.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace qc::audio {

using TranscriptResult = tl::expected<std::string, AudioError>;

// "----quorix-audio-" + seed and seed rotated left by 17, each as 16 lower-case hex digits.
[[nodiscard]] std::string multipart_boundary(std::uint64_t seed);
// The whole request body for `target` and `wav`.
[[nodiscard]] std::string build_transcription_body(TargetFields const& target, std::string const& wav,
                                                   std::string const& boundary);
// baseUrl without its trailing slashes + "/audio/transcriptions".
[[nodiscard]] std::string transcription_url(std::string const& base_url);

// The answer of a status other than 200: the detail text and its classification.
[[nodiscard]] AudioError classify_failure(int status, std::string const& body);
// The text of a 200 answer (the "text" member, trimmed, the prompt's echo removed).
[[nodiscard]] TranscriptResult read_transcript(std::string const& body, std::optional<std::string> const& prompt);

// A client without any proxy, 2 s to connect, `timeout_secs` for the whole request, no redirect
// followed (the key goes nowhere else).
[[nodiscard]] tl::expected<http::Client, AudioError> make_transcription_client(http::Engine& engine,
                                                                               std::uint64_t timeout_secs);

// One exchange; `done` runs once, on the HTTP engine's thread.
// `stop` cancels the exchange (it then fails as unreachable).
void transcribe_segment(http::Client const& client, TargetFields const& target, std::string const& wav,
                        std::uint64_t boundary_seed, std::function<void(TranscriptResult)> done,
                        std::stop_token stop = {});
// The same, waiting for the answer (not on the engine's thread).
[[nodiscard]] TranscriptResult transcribe_segment_blocking(http::Client const& client, TargetFields const& target,
                                                           std::string const& wav, std::uint64_t boundary_seed);

// Files larger than this are refused as unreadable (a segment is at most 15 s, 480 kB; a whole
// recording of an hour at 16 kHz mono is 115 MB).
inline constexpr std::uint64_t kMaxWavFileBytes = 256ull << 20;

struct TranscribeWavArgs {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  std::filesystem::path wavPath;
  std::optional<std::string> language;
  std::optional<std::string> prompt;
  std::uint64_t timeoutSecs = 60;
};

// The transcribe_wav command (blocking).
[[nodiscard]] TranscriptResult transcribe_wav(http::Engine& engine, TranscribeWavArgs const& args);

}  // namespace qc::audio
