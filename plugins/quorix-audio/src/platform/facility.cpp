/*
 * Looks up a sample format's short name and byte width by its enum value, so both tables must
 * follow SampleFormat's order; at() throws for a value past the last entry.
 */
#include "plugins/quorix-audio/src/platform/facility.h"

#include <array>

namespace qc::audio {

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::array<std::string_view, 12> kNames{"I8",  "I16", "I24", "I32", "I64", "U8",
                                                           "U16", "U24", "U32", "U64", "F32", "F64"};
  return kNames.at(static_cast<std::size_t>(format));
}

std::size_t sample_format_bytes(SampleFormat format) {
  static constexpr std::array<std::size_t, 12> kBytes{1, 2, 3, 4, 8, 1, 2, 3, 4, 8, 4, 8};
  return kBytes.at(static_cast<std::size_t>(format));
}

}  // namespace qc::audio
