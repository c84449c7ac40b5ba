#include "intro/scroller.h"

#include <cmath>

#include "platform/hardware/vga.h"

ShortString ScrollText = ShortString::From(
    "Call VeXA world HQ: THE NEON VAULT BBS at +1 (212) 555-0147, open 24 hours, 28800 baud ... "
    "Greetings to Quill, Zerotap, Mirex and Saltkid and to the rest of the VeXA team ... Thanks!"
    "                          ");

int16_t ScrollPos = 1;

DotEntry DotTable[kDotRows][kDotColumns];

namespace {

// Lit dots take entries 50-99, inside the range the palette rotation moves.
constexpr uint8_t DotColour(int column) {
  return static_cast<uint8_t>(column % 50 + 50);
}

}  // namespace

double WaveRow(double t) {
  return 130.0 + 30.0 * std::sin((t + 5.0) / 10.0);
}

void BuildDotTable() {
  for (int y = 1; y <= kDotRows; ++y) {
    for (int x = 1; x <= kDotColumns; ++x) {
      // The rows sample the same wave 0.15 radian apart, so a column's dots
      // stretch, flip and crowd together as the wave climbs and falls.
      const long h = std::lround(WaveRow(x + 1.5 * y));
      Dot(y, x).ScreenOffset = static_cast<uint16_t>((h - 1) * 320 + 4 * x - 1);
      Dot(y, x).Lit = 0;
    }
  }
}

uint8_t FontBit(int16_t row) {
  const uint8_t c = ScrollText.At(ScrollPos / 8 + 1);
  const auto address = static_cast<uint16_t>(kRomFontOffset + 8 * c + row - 1);
  const uint8_t g = MemPeek(kSegmentRom, address);
  return (g >> (7 - ScrollPos % 8)) & 1;
}

void ScrollerFrame() {
  // Rows are drawn 1 to 8: where dots share a pixel, the highest-numbered row decides it.
  for (int y = 1; y <= kDotRows; ++y) {
    for (int x = 1; x < kDotColumns; ++x) Dot(y, x).Lit = Dot(y, x + 1).Lit;
    Dot(y, kDotColumns).Lit = FontBit(static_cast<int16_t>(y));
    for (int x = 1; x <= kDotColumns; ++x) {
      const DotEntry& dot = Dot(y, x);
      MemPoke(kSegmentGraphics, dot.ScreenOffset, dot.Lit == 1 ? DotColour(x) : 0);
    }
  }
  // Starting again at 1 skips column 0 of the first character on every pass.
  ++ScrollPos;
  if (ScrollPos == 8 * ScrollText.length) ScrollPos = 1;
}
