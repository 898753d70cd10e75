#include "core/http/utf8_chunks.h"

#include "utils/text.h"

#include <cstdint>
#include <cstring>

namespace qc::core_http {

namespace {

// Length of the sequence a lead byte starts, and the range its second byte must lie in (which
// rules out overlong forms, surrogates and values above U+10FFFF); 0 for a byte that cannot lead.
struct Lead {
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
};

Lead lead_of(unsigned char b) {
  if (b < 0x80) return {1};
  if (b >= 0xC2 && b <= 0xDF) return {2};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {3};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0};
}

// The first position at or after `pos` that holds a byte above 0x7F, or the end. Streamed text
// is mostly ASCII, so it is passed over eight bytes at a time.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  while (pos + sizeof(std::uint64_t) <= bytes.size()) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + pos, sizeof word);
    if ((word & kHighBits) != 0) break;
    pos += sizeof word;
  }
  while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

Utf8Scan scan_utf8(std::string_view bytes) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
      pos = skip_ascii(bytes, pos);
      continue;
    }
    Lead const lead = lead_of(static_cast<unsigned char>(bytes[pos]));
    if (lead.length == 0) return {Utf8State::Invalid, pos};
    for (std::size_t i = 1; i < lead.length; ++i) {
      if (pos + i >= bytes.size()) return {Utf8State::Incomplete, pos};
      auto const b = static_cast<unsigned char>(bytes[pos + i]);
      unsigned char const low = i == 1 ? lead.low : 0x80;
      unsigned char const high = i == 1 ? lead.high : 0xBF;
      if (b < low || b > high) return {Utf8State::Invalid, pos};
    }
    pos += lead.length;
  }
  return {Utf8State::Valid, pos};
}

std::string Utf8Carry::push(std::string_view piece) {
  m_buffer.append(piece);
  Utf8Scan const scan = scan_utf8(m_buffer);
  std::string out;
  switch (scan.state) {
    case Utf8State::Valid:
      out.swap(m_buffer);
      break;
    case Utf8State::Incomplete:
      out = m_buffer.substr(0, scan.valid_up_to);
      m_buffer.erase(0, scan.valid_up_to);
      break;
    case Utf8State::Invalid:
      out = utils::to_utf8_lossy(m_buffer);
      m_buffer.clear();
      break;
  }
  return out;
}

std::string Utf8Carry::finish() {
  std::string out = utils::to_utf8_lossy(m_buffer);
  m_buffer.clear();
  return out;
}

}  // namespace qc::core_http
