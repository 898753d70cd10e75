#pragma once

// Replacing one settings file of the data folder whole, in the four steps whose failures the
// owners report with their own texts: a fresh "<name>.<uuid>.tmp" beside the target is created,
// written, flushed to disk and closed, then moved over the target in one step (the folder is
// flushed too, so the move itself is durable). After a failure of the write, the flush or the
// move the temporary file is removed, so a failed replace leaves the old file and nothing else.

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::policy {

enum class ReplaceStep : std::uint8_t { Create, Write, Sync, Commit };

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::Create;
  std::string error;  // the operating system's text
};

// Called before each step; a text makes that step fail with it (tests reach every failing step
// this way). Absent: every step runs.
using ReplaceStepHook = std::function<std::optional<std::string>(ReplaceStep)>;

// Moves `from` over `to` in one step and flushes the folder of `to`; the operating system's text
// on failure, `from` then left in place.
[[nodiscard]] tl::expected<void, std::string> move_file_replace(std::filesystem::path const& from,
                                                                std::filesystem::path const& to);

// Replaces `folder`/`name` with `bytes`. The folder must exist.
[[nodiscard]] tl::expected<void, ReplaceFailure> replace_through_temp(std::filesystem::path const& folder,
                                                                      std::string_view name, std::string_view bytes,
                                                                      ReplaceStepHook const& hook = {});

}  // namespace qc::agent::policy
