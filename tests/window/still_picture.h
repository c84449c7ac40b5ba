#pragma once
// The still 256-colour picture that still_picture shows in the window and the
// window test expects there: every one of the 256 colours, in a pattern that
// changes with each row and column; after the first key, `changed`: entries
// 1-254 of the colour table rotated by one place, as the show rotates them,
// and a 40x20 block at (100, 50) in entry 0.
#include <cstdint>

inline uint8_t StillIndex(int x, int y, bool changed) {
  if (changed && x >= 100 && x < 140 && y >= 50 && y < 70) return 0;
  return static_cast<uint8_t>(x * 7 + y * 13 + (x / 16) * (y / 16));
}

// DAC entry `index`: 6-bit red, green, blue.
inline void StillDac(int index, bool changed, uint8_t rgb[3]) {
  if (changed && index >= 1 && index <= 254) index = index == 254 ? 1 : index + 1;
  rgb[0] = static_cast<uint8_t>(index % 64);
  rgb[1] = static_cast<uint8_t>((index * 5 + 3) % 64);
  rgb[2] = static_cast<uint8_t>((index * 11 + 7) % 64);
}

// The colour a display shows at picture dot (x, y), as 0xRRGGBB: each 6-bit
// value v becomes v * 255 / 63 rounded, that is (v << 2) | (v >> 4).
inline uint32_t StillColour(int x, int y, bool changed) {
  uint8_t rgb[3];
  StillDac(StillIndex(x, y, changed), changed, rgb);
  uint32_t colour = 0;
  for (uint8_t v : rgb) colour = colour << 8 | static_cast<uint32_t>((v << 2) | (v >> 4));
  return colour;
}
