#pragma once
// The dot-matrix scroller over the picture in mode 13h: 8 rows of 80 dots on a
// sine wave, one dot per pixel of an 8x8 ROM font glyph, the text shifting one
// dot column to the left per frame.
#include <cstdint>

#include "platform/runtime/short_string.h"

inline constexpr int kDotRows = 8;      // glyph rows, top to bottom
inline constexpr int kDotColumns = 80;  // dot columns, left to right

struct DotEntry {
  uint16_t ScreenOffset;  // byte offset in the mode-13h frame buffer at A000h
  uint8_t Lit;            // 1 when the dot shows
};

// The text that scrolls: 1 to 255 characters, codes 0-127 (the ROM font's range).
extern ShortString ScrollText;
// Position in ScrollText in pixel columns, 1 to 8 x length - 1.
extern int16_t ScrollPos;
// Row-major, 0-based storage; Dot() counts rows and columns from 1.
extern DotEntry DotTable[kDotRows][kDotColumns];

inline DotEntry& Dot(int row, int column) {
  return DotTable[row - 1][column - 1];
}

// The height of the wave at t: 130 + 30 sin((t + 5) / 10).
double WaveRow(double t);
// Places the 640 dots on the wave and clears their flags; once before the first frame.
void BuildDotTable();
// The glyph pixel at ScrollPos in glyph row `row` (1-8): 1 if set, else 0.
uint8_t FontBit(int16_t row);
// One frame: shifts, samples and draws all eight rows, then advances ScrollPos.
void ScrollerFrame();
