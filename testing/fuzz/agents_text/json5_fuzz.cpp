// libFuzzer target: the JSON5 reader over arbitrary bytes. Every input gets a value or an error
// (no deep recursion, no read past the end), and a value read back from its own JSON text is
// the same value.

#include "utils/json5.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const text(reinterpret_cast<char const*>(data), size);
  auto parsed = qc::utils::parse_json5(text);
  if (!parsed) {
    if (parsed.error().message.empty()) std::abort();
    return 0;
  }
  std::string const dumped = parsed->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto again = qc::utils::parse_json5(dumped);
  if (!again) std::abort();
  if (again->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) != dumped) std::abort();
  return 0;
}
