// The patch-list splitter never crashes; a list that splits is written back byte for byte, and
// the YAML writer's text reads back as the same values.

#include "core/system/agents/dsh_patches.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

// The files are read as UTF-8 text; other bytes never reach the splitter.
bool is_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto const c = static_cast<unsigned char>(s[i]);
    std::size_t const n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  if (!is_utf8(text)) return 0;
  auto profile = qc::agents::split_dsh_profile(text, "p.yml");
  if (!profile) return 0;
  if (!profile->rewrite_all && !profile->patches.empty() && qc::agents::dsh_profile_text(*profile) != text)
    std::abort();
  qc::agents::OrderedJson list = qc::agents::OrderedJson::array();
  for (auto& patch : profile->patches) {
    list.push_back(patch.value);
    patch.modified = true;
  }
  auto const reread = qc::agents::yaml_to_json(qc::agents::dsh_profile_text(*profile));
  if (!reread) std::abort();
  auto const got = reread->is_null() ? qc::agents::OrderedJson::array() : *reread;
  auto const replace = qc::agents::OrderedJson::error_handler_t::replace;
  if (got.dump(-1, ' ', false, replace) != list.dump(-1, ' ', false, replace)) std::abort();
  return 0;
}
