#include "appform/effects.h"

#include "palette/palette.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"

namespace {
constexpr uint16_t kFadeStepMs = 20;
constexpr uint16_t kCursorLines6To7 = 0x0607;
constexpr uint16_t kCursorHidden = 0x2000;  // bit 5 of CH
}  // namespace

void ShowScreen(const TextScreen& image) {
  SetPaletteLevel(0);
  MemWrite(kSegmentText, 0, image, kTextScreenBytes);
  // Level 0 is not repeated: the first pause already shows level 1.
  for (int level = 1; level <= 63; ++level) {
    SetPaletteLevel(static_cast<uint8_t>(level));
    DelayMs(kFadeStepMs);
  }
}

void FadeOut() {
  // The pause follows every step, the black one included.
  for (int level = 63; level >= 0; --level) {
    SetPaletteLevel(static_cast<uint8_t>(level));
    DelayMs(kFadeStepMs);
  }
}

void CursorOn() {
  BiosSetCursorShape(kCursorLines6To7);
}

void CursorOff() {
  BiosSetCursorShape(kCursorHidden);
}
