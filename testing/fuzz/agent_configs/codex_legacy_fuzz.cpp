// The scan of config.toml never crashes; a removable block leaves valid TOML without markers.

#include "core/system/agents/codex_text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

// Checks the scan's verdict against a plain search for the markers, then checks the text it offers
// as a replacement.
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const scan = qc::agents::scan_legacy_codex_text(text);
  using Kind = qc::agents::LegacyScan::Kind;
  // Either marker alone is enough, so a stray closing marker must also be reported.
  bool const has_marker = text.find(qc::agents::kCodexLegacyOpen) != std::string_view::npos ||
                          text.find(qc::agents::kCodexLegacyClose) != std::string_view::npos;
  // Together these two lines demand that NothingToDo is answered exactly when the text has no
  // marker.
  if (scan.kind == Kind::NothingToDo && has_marker) std::abort();
  if (scan.kind != Kind::NothingToDo && !has_marker) std::abort();
  if (scan.kind == Kind::Removable) {
    if (scan.new_text.find(qc::agents::kCodexLegacyOpen) != std::string::npos) std::abort();
    if (scan.new_text.find(qc::agents::kCodexLegacyClose) != std::string::npos) std::abort();
    if (qc::agents::toml_error_message(scan.new_text)) std::abort();
    // An empty result is allowed, since the block may have been the whole text.
    if (!scan.new_text.empty() && !scan.new_text.ends_with('\n')) std::abort();
  }
  return 0;
}
