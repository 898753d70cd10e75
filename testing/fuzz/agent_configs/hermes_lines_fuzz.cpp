// Hermes's line editor never crashes, and an entry of the provider list that is not ours keeps
// its lines through a connect and the undo.

#include "core/system/agents/hermes_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

bool keeps(std::vector<std::vector<std::string>> const& before, std::string const& text) {
  auto const after = qc::agents::split_custom_providers(text).entries;
  auto from = after.begin();
  for (auto const& entry : before) {
    if (qc::agents::is_our_provider_entry(entry)) continue;
    from = std::find(from, after.end(), entry);
    if (from == after.end()) return false;
    ++from;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto const before = qc::agents::split_custom_providers(text);
  qc::agents::HermesValues const values{"http://127.0.0.1:1337/v1", "a: b #c", "quorix", 65536};
  auto const edit = qc::agents::hermes_configure_text(text, values, std::nullopt);
  std::string const undone = qc::agents::hermes_undo_text(edit.text, edit.backup);
  (void)qc::agents::hermes_undo_text(edit.text, std::nullopt);
  if (before.found) {
    if (!keeps(before.entries, edit.text)) std::abort();
    if (!keeps(before.entries, undone)) std::abort();
  }
  return 0;
}
