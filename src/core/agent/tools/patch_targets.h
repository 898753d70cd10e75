#pragma once

// The target names of a unified diff as the patch tool reads its file headers, for the path
// policy: every "--- " and "+++ " line counts, also one inside a hunk body, so the policy may
// see more names than the tool touches, never fewer.

#include <optional>
#include <string>
#include <string_view>

namespace qc::agent::tools {

// A position in the lines of a patch text (cut after every line feed).
class PatchLineCursor {
 public:
  explicit PatchLineCursor(std::string_view text) : m_text(text) {}
  // The next line without its line end ("\n" or "\r\n"), or none at the end.
  std::optional<std::string_view> next_line();

 private:
  std::string_view m_text;
  std::size_t m_pos = 0;
};

// The name of one header line's text after its four-character prefix: up to the first tab or
// the end; a name in double quotes without its quotes and with the escapes \" \\ \0 \n \r \t
// resolved (a malformed quoted name is taken as written, without its opening quote).
[[nodiscard]] std::string patch_header_name(std::string_view after_prefix);

// The next target among the lines ahead of the cursor: the header name of the next line that
// starts with "--- " or "+++ ", skipping empty names and "/dev/null"; none at the end.
[[nodiscard]] std::optional<std::string> first_patch_target_path(PatchLineCursor& lines);

}  // namespace qc::agent::tools
