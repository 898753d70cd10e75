/*
 * Draws the tray's small images pixel by pixel into RGBA buffers and formats its label texts. The
 * memory bar and the copy glyph lay rounded segments over a zeroed buffer, while the status dot
 * writes its pixels directly. Nothing is kept between calls.
 */
#include "core/tray_status/painters.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace qc::tray_status {

namespace {

int round_half_away(float v) { return static_cast<int>(std::lround(v)); }

std::uint8_t clamp_byte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

shell::Image blank(int w, int h) {
  shell::Image img;
  img.width = w;
  img.height = h;
  img.rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0);
  return img;
}

}  // namespace

void paint_rounded_segment(std::vector<unsigned char>& rgba, int image_width, int x, int y, int height, Rgb colour,
                           std::uint8_t opacity) {
  for (int r = 0; r < height; ++r) {
    for (int c = 0; c < 16; ++c) {
      // Distance is measured to an inner rectangle inset 3 pixels from each edge: up to 2 is
      // solid, then coverage falls to 0 at 3, so the outermost rows and columns stay untouched.
      // Near a corner, r = 1 and c = 1 give d = 2.83 and k = 0.17, and opacity 255 yields s = 44.
      int const dy = r - std::min(height - 4, std::max(r, 3));
      int const dx = c - std::min(12, std::max(c, 3));
      float const d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      float k;
      if (d <= 2.0F)
        k = 1.0F;
      else if (d <= 3.0F)
        k = 3.0F - d;
      else
        continue;
      int const s = std::clamp(round_half_away(k * static_cast<float>(opacity)), 0, 255);
      // Skipping zero coverage also keeps O above 0 for the division in channel.
      if (s == 0) continue;
      std::size_t const at =
          (static_cast<std::size_t>(y + r) * static_cast<std::size_t>(image_width) + static_cast<std::size_t>(x + c)) *
          4;
      float const S = static_cast<float>(s) / 255.0F;
      float const D = static_cast<float>(rgba[at + 3]) / 255.0F;
      float const O = S + D * (1.0F - S);
      auto channel = [&](unsigned char old, std::uint8_t fresh) {
        // Colours are stored unpremultiplied, so the blended sum is divided by the resulting
        // alpha. Over an empty pixel D is 0 and O equals S, which leaves the fresh colour
        // unchanged.
        float v = ((1.0F - S) * (static_cast<float>(old) / 255.0F) * D + (static_cast<float>(fresh) / 255.0F) * S) / O;
        v = std::clamp(v, 0.0F, 1.0F);
        return clamp_byte(round_half_away(v * 255.0F));
      };
      rgba[at + 0] = channel(rgba[at + 0], colour.r);
      rgba[at + 1] = channel(rgba[at + 1], colour.g);
      rgba[at + 2] = channel(rgba[at + 2], colour.b);
      rgba[at + 3] = clamp_byte(round_half_away(std::min(O, 1.0F) * 255.0F));
    }
  }
}

shell::Image render_status_dot(bool running) {
  shell::Image img = blank(72, 72);
  Rgb const colour = running ? Rgb{34, 197, 94} : Rgb{107, 114, 128};
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 72; ++x) {
      float const dx = static_cast<float>(x) - 35.5F;
      float const dy = static_cast<float>(y) - 35.5F;
      float const d = std::sqrt(dx * dx + dy * dy);
      int alpha;
      // Full alpha up to 14.5, then a one-pixel ramp down to 0: d = 15 gives 127.5, rounded to
      // 128.
      if (d <= 14.5F)
        alpha = 255;
      else if (d <= 15.5F)
        alpha = std::clamp(round_half_away((1.0F - (d - 14.5F)) * 255.0F), 0, 255);
      else
        continue;
      auto* p = &img.rgba[(static_cast<std::size_t>(y) * 72 + static_cast<std::size_t>(x)) * 4];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
      p[3] = static_cast<unsigned char>(alpha);
    }
  return img;
}

shell::Image render_ram_bar(std::uint8_t percent) {
  shell::Image img = blank(480, 24);
  float const p = static_cast<float>(std::min<int>(percent, 100)) / 100.0F;
  // Rounding up lights a segment for any use above zero: 1 percent gives 0.24, hence one segment,
  // and 50 gives 12.
  int const lit = p == 0.0F ? 0 : std::min(24, static_cast<int>(std::ceil(p * 24.0F)));
  for (int i = 0; i < 24; ++i) {
    if (i < lit) {
      // Dividing by 23 makes t reach exactly 1 on the last segment, so the gradient ends at (236,
      // 72, 153).
      float const t = static_cast<float>(i) / 23.0F;
      auto cut = [](float v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0F, 255.0F)); };
      Rgb const c{cut(59.0F + 177.0F * t), cut(130.0F - 58.0F * t), cut(246.0F - 93.0F * t)};
      paint_rounded_segment(img.rgba, 480, 2 + 20 * i, 0, 24, c, 255);
    } else {
      paint_rounded_segment(img.rgba, 480, 2 + 20 * i, 0, 24, Rgb{75, 85, 99}, 90);
    }
  }
  return img;
}

shell::Image render_copy_glyph() {
  shell::Image img = blank(32, 32);
  paint_rounded_segment(img.rgba, 32, 10, 2, 20, Rgb{156, 163, 175}, 170);
  paint_rounded_segment(img.rgba, 32, 4, 8, 20, Rgb{156, 163, 175}, 235);
  return img;
}

std::string truncate_label(std::string_view text) {
  // Code points are counted by their lead bytes.
  std::size_t count = 0;
  std::size_t cut = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto const b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) == 0x80) continue;
    // This is the start of the 32nd code point, used only if a 33rd follows. Cutting at a lead
    // byte never splits a UTF-8 sequence.
    if (count == 31) cut = i;
    ++count;
  }
  if (count <= 32) return std::string(text);
  return std::string(text.substr(0, cut)) + "\u2026";
}

std::string ram_text(std::uint64_t used_mb, std::uint64_t total_mb, std::uint8_t percent) {
  return fmt::format("RAM  {:.1f} / {:.1f} GB  \u00b7  {}%", static_cast<double>(used_mb) / 1024.0,
                     static_cast<double>(total_mb) / 1024.0, percent);
}

}  // namespace qc::tray_status
