#pragma once

// os.media.transcribe and os.media.youtube: media turned into text or still frames by the
// command-line programs on the user's PATH (whisper-cli or whisper, yt-dlp, ffmpeg). Nothing is
// installed: a missing program ends the call with an install hint. Every file goes under the
// working folder's .agent folder and stays there.

#include "core/agent/tools/tool_bodies.h"
#include "core/agent/tools/tool_call.h"

#include <tl/expected.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::tools::media {

inline constexpr std::chrono::milliseconds kMediaProcessLimit{300000};

// The first candidate, in order, found as an executable regular file in a PATH directory (each
// name tried in every directory before the next name); else "Missing required CLI: `a`, `b` not
// found on PATH; <hint>".
[[nodiscard]] tl::expected<std::filesystem::path, std::string> find_cli_on_path(
    std::vector<std::string> const& candidates, std::optional<std::string> const& path_variable,
    std::string_view install_hint);

// Subtitle text: markup and cue timings dropped, a handful of entities decoded, repeated lines
// kept once per run.
[[nodiscard]] std::string webvtt_to_text(std::string_view vtt);

// "(no stderr output)", the trimmed text, or "[...] " and its last 400 characters.
[[nodiscard]] std::string stderr_tail(std::string_view stderr_bytes);

// The body of both tools: the tool name, its arguments, the working folder, PATH and the
// run's cancellation.
struct MediaRun {
  std::filesystem::path working_folder;
  std::optional<std::string> path_variable;
  std::stop_token cancel;
  std::chrono::milliseconds limit = kMediaProcessLimit;
};
[[nodiscard]] ToolOutcome run_media_tool(std::string_view tool, Json const& args, MediaRun const& run);

void register_media_tools(ToolBodies& bodies);

}  // namespace qc::agent::tools::media
