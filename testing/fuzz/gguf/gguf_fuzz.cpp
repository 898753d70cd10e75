// libFuzzer target: the GGUF metadata parser over arbitrary bytes. It must answer a value or an
// error for every input, within the input's bounds, without deep recursion or large allocations.

#include "plugins/llamacpp-upstream/gguf_utils.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string_view const bytes(reinterpret_cast<char const*>(data), size);
  qc::llamacpp::MemorySource source(bytes);
  auto parsed = qc::llamacpp::parse_gguf(source);
  if (parsed) (void)qc::llamacpp::to_json(*parsed).dump();
  return 0;
}
