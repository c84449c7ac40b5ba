/*
 * Computes every dot straight from the frame number: ModelScreen asks ModelLit for its flag and
 * ModelColour for its entry.
 */
#include "tests/scroller/scroller_model.h"

#include <cstring>

#include "intro/scroller.h"
#include "platform/hardware/vga.h"

// Position 0, the first character's leftmost column, is never sampled: with two characters, frame
// 15 samples 15 and frame 16 wraps to 1.
uint8_t ModelLit(const ShortString& text, int frames, int row, int column) {
  const int sampled_at = frames - (kDotColumns - column);
  if (sampled_at < 1) return 0;
  const int period = 8 * text.length - 1;
  const int pos = (sampled_at - 1) % period + 1;
  const uint8_t c = text.At(pos / 8 + 1);
  return (kRomFont8x8[8 * c + row - 1] >> (7 - pos % 8)) & 1;
}

uint8_t ModelColour(int column) {
  return static_cast<uint8_t>(column <= 49 ? column + 50 : column == 50 ? 50 : column);
}

// From frame 1 on, unlit dots overwrite the background with 0.
void ModelScreen(const ShortString& text, int frames, const uint8_t* background,
                 std::array<uint8_t, 0x10000>& screen) {
  std::memcpy(screen.data(), background, screen.size());
  if (frames < 1) return;
  for (int y = 1; y <= kDotRows; ++y)
    for (int x = 1; x <= kDotColumns; ++x)
      screen[Dot(y, x).ScreenOffset] = ModelLit(text, frames, y, x) ? ModelColour(x) : 0;
}
