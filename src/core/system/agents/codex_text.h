#pragma once

// The texts of the Codex connection that need no file: the profile, TOML basic strings, the
// version word of `codex --version`, and the scan of config.toml for the fenced block an
// earlier generation wrote (which may only be removed when it holds exactly what was written).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qc::agents {

inline constexpr std::string_view kCodexProfilePrefix = "# Managed by Quorix Chat";
inline constexpr std::string_view kCodexProfileFile = "quorix-chat.config.toml";
inline constexpr std::string_view kCodexBackupName = "config.toml.quorix-chat-backup";
inline constexpr std::string_view kCodexLegacyOpen = "# >>> Quorix Chat (managed) >>>";
inline constexpr std::string_view kCodexLegacyClose = "# <<< Quorix Chat (managed) <<<";

// "..." with \b \t \n \f \r \" \\ and \uXXXX (other controls and U+007F).
[[nodiscard]] std::string toml_basic_string(std::string_view value);

// The profile file's text; `context_length` 0 counts as none.
[[nodiscard]] std::string codex_profile_text(std::string_view base_url, std::string_view model, bool key_in_use,
                                             std::optional<std::uint32_t> context_length);

// Nothing when `text` is a valid TOML document, else "line <n>: <message>".
[[nodiscard]] std::optional<std::string> toml_error_message(std::string_view text);

struct CodexVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
};
// The last white-space separated word of `output`, read as a version ("v0.134.0-alpha" ->
// 0.134.0); nothing when it is none.
[[nodiscard]] std::optional<CodexVersion> parse_codex_version(std::string_view output);
// The gate's refusal text for a version older than 0.134, else nothing.
[[nodiscard]] std::optional<std::string> codex_version_refusal(CodexVersion const& version);

struct LegacyScan {
  enum class Kind { NothingToDo, Removable, Unsafe, InvalidAfter };
  Kind kind = Kind::NothingToDo;
  std::string new_text;  // Removable
  std::string reason;    // Unsafe: why; InvalidAfter: the TOML message of the remaining text
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  bool env_key = false;
};
// The pure part of the repair: what config.toml would become.
[[nodiscard]] LegacyScan scan_legacy_codex_text(std::string_view text);

}  // namespace qc::agents
