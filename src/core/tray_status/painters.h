#pragma once

// The painters of the tray's status images. Images are RGBA, 8 bits a channel, rows top to
// bottom, starting fully transparent; "round" is to the nearest integer, halves away from zero.

#include "platform/shell/desktop.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qc::tray_status {

struct Rgb {
  std::uint8_t r, g, b;
};

// A 16-pixel-wide rectangle of `height` rows at (x, y), with rounded corners and a soft edge,
// composited over what the buffer holds. The area must lie inside the buffer.
void paint_rounded_segment(std::vector<unsigned char>& rgba, int image_width, int x, int y, int height, Rgb colour,
                           std::uint8_t opacity);

// The server-state dot: 72 by 72, green when running, grey otherwise.
[[nodiscard]] shell::Image render_status_dot(bool running);

// The memory bar: 480 by 24, 24 segments of which ceil(percent / 100 * 24) are lit.
[[nodiscard]] shell::Image render_ram_bar(std::uint8_t percent);

// The copy glyph of the server address item: 32 by 32, two overlapping segments.
[[nodiscard]] shell::Image render_copy_glyph();

// At most 32 characters (code points): the first 31 and "…" when longer.
[[nodiscard]] std::string truncate_label(std::string_view text);

// "RAM  <used> / <total> GB  ·  <percent>%" (used and total in GiB with one decimal).
[[nodiscard]] std::string ram_text(std::uint64_t used_mb, std::uint64_t total_mb, std::uint8_t percent);

}  // namespace qc::tray_status
