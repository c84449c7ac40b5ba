#pragma once
// The still 256-colour picture that still_picture shows in the window and the
// window test expects there: every one of the 256 colours, in a pattern that
// changes with each row and column.
#include <cstdint>

inline uint8_t StillIndex(int x, int y) {
  return static_cast<uint8_t>(x * 7 + y * 13 + (x / 16) * (y / 16));
}

// DAC entry `index`: 6-bit red, green, blue.
inline void StillDac(int index, uint8_t rgb[3]) {
  rgb[0] = static_cast<uint8_t>(index % 64);
  rgb[1] = static_cast<uint8_t>((index * 5 + 3) % 64);
  rgb[2] = static_cast<uint8_t>((index * 11 + 7) % 64);
}

// The colour a display shows for that entry, as 0xRRGGBB: each 6-bit value v
// becomes v * 255 / 63 rounded, that is (v << 2) | (v >> 4).
inline uint32_t StillColour(int x, int y) {
  uint8_t rgb[3];
  StillDac(StillIndex(x, y), rgb);
  uint32_t colour = 0;
  for (uint8_t v : rgb) colour = colour << 8 | static_cast<uint32_t>((v << 2) | (v >> 4));
  return colour;
}
