#pragma once

// The JSON file handling the agent integrations share, and the arguments of their configure
// commands.

#include "core/system/agents/config_file.h"

#include <tl/expected.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agents {

struct ConfigureArgs {
  std::string api_url;
  std::optional<std::string> model;
  std::optional<std::string> api_key;
  std::optional<std::uint32_t> context_length;
};

// floor(C / 4), at most 8192.
[[nodiscard]] std::uint32_t output_token_limit(std::uint32_t context_length);
// The key, or `placeholder` when absent or empty.
[[nodiscard]] std::string key_or(ConfigureArgs const& args, std::string_view placeholder);
// The context length when given and not 0.
[[nodiscard]] std::optional<std::uint32_t> context_of(ConfigureArgs const& args);

// Nothing for a missing file; one leading U+FEFF dropped; blank text is an empty object;
// "Could not parse <path>: <error>. Fix or remove the file and try again."
[[nodiscard]] tl::expected<std::optional<Json>, std::string> read_json_file(std::filesystem::path const& path);
// As read_json_file; a missing file is an empty object; a non-object fails with
// "<path> is not a JSON object" followed by `not_object_tail`.
[[nodiscard]] tl::expected<Json, std::string> read_json_object_file(std::filesystem::path const& path,
                                                                    std::string_view not_object_tail = "");
// Pretty form, through write_config_file_creating_parent.
[[nodiscard]] tl::expected<void, std::string> write_json_pretty(std::filesystem::path const& path, Json const& value);
// A missing file is success; "Failed to remove <path>: <error>" (or `verb` in place of
// "Failed to remove").
[[nodiscard]] tl::expected<void, std::string> remove_file_if_exists(std::filesystem::path const& path,
                                                                    std::string_view verb = "Failed to remove");

// A file's text as it is before a connection changes it, for its backup; nothing for a missing
// or unreadable file (the connection then reads no document of the user's from it either).
[[nodiscard]] std::optional<std::string> user_file_text(std::filesystem::path const& path);

// Whether `text`, a file's text as the user wrote it (kept in the file's backup), reads as
// `document`. A disconnect that leaves the document the user had writes their text back, so the
// file returns with its key order, layout and comments rather than in the form written here.
[[nodiscard]] bool text_reads_as(std::string_view text, Json const& document);

// True when the document holds nothing a user could want: only empty objects and arrays, at any
// depth (and, at the top, a "$schema" string). A disconnect deletes such a file.
[[nodiscard]] bool is_vacant_document(Json const& value);

}  // namespace qc::agents
