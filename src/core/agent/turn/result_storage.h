#pragma once

// How a batch's results enter the conversation: a long output of a bulky tool is written to a
// file under the working folder and replaced by its head, its tail and a pointer to the file; a
// listing tool's result is reduced to its last lines; every stored text is capped.

#include "core/agent/runtime/session_store.h"
#include "core/agent/tools/tool_call.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qc::agent::turn {

inline constexpr std::size_t kSpillThresholdChars = 4'000;
inline constexpr std::size_t kSpillHeadChars = 2'600;
inline constexpr std::size_t kSpillTailChars = 1'000;
inline constexpr std::size_t kSpillTailLookahead = 250;
inline constexpr std::size_t kCompressedLines = 12;
inline constexpr std::size_t kErrorKeyLineChars = 180;
inline constexpr std::size_t kCompressedChars = 400;
inline constexpr std::string_view kObservationsFolder = ".agent/observations";

// Every character that is not an ASCII letter or digit becomes "-"; the first 48 characters.
[[nodiscard]] std::string sanitize_file_component(std::string_view text);
[[nodiscard]] bool is_spill_eligible(std::string_view tool);
[[nodiscard]] bool is_compressed_tool(std::string_view tool);

struct SpillPlace {
  std::filesystem::path working_dir;
  std::string_view session_id;
  std::uint64_t turn_count = 0;
  std::uint32_t step_index = 0;
  std::size_t position = 0;
};

// "<folder>/<session>-turn<N>-step<S>-<P>-<tool>.txt", relative to the working folder.
[[nodiscard]] std::string spill_relative_path(SpillPlace const& place, std::string_view tool);
// The outcome with a preview summary when its output was written to a spill file; unchanged
// when the tool is not eligible, the output is short, or the file could not be written.
[[nodiscard]] tools::ToolOutcome tool_output_spill(SpillPlace const& place, std::string_view tool,
                                                   tools::ToolOutcome outcome);
// The preview of a spilled summary (head, omitted count, tail, pointer).
[[nodiscard]] std::string spill_preview(std::u32string_view summary, std::string_view relative_path);
[[nodiscard]] std::string compress_listing_result(tools::ToolOutcome const& outcome);
// The text stored for one result: spilled, compressed, capped.
[[nodiscard]] std::string stored_result_text(SpillPlace const& place, std::string_view tool,
                                             tools::ToolOutcome const& outcome);

}  // namespace qc::agent::turn
