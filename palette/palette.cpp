/*
 * Colours reach the VGA DAC by two paths: single entries through the ports, and whole 256-entry
 * tables through the BIOS once a retrace begins. WorkPalette is filled from the decoded picture
 * and then turned in place, so CopyPicturePalette has to run after the picture is loaded and
 * before CycleWorkPalette. The fades scale SavedPalette, so SavePalette must run before them.
 */
#include "palette/palette.h"

#include "pcx/pcx_decoder.h"
#include "platform/hardware/ports.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"

std::array<PaletteEntry, 64> SavedPalette{};
Palette WorkPalette{};

void GetDacEntry(uint8_t index, uint8_t& red, uint8_t& green, uint8_t& blue) {
  PortOut(kPortDacReadIndex, index);
  red = PortIn(kPortDacData);
  green = PortIn(kPortDacData);
  blue = PortIn(kPortDacData);
}

void SetDacEntry(uint8_t index, uint8_t red, uint8_t green, uint8_t blue) {
  PortOut(kPortDacWriteIndex, index);
  PortOut(kPortDacData, red);
  PortOut(kPortDacData, green);
  PortOut(kPortDacData, blue);
}

void WaitRetraceStart() {
  // Sits out a retrace already under way, so the return falls at the start of the next one.
  while (PortIn(kPortInputStatus) & kRetraceBit) {
  }
  while (!(PortIn(kPortInputStatus) & kRetraceBit)) {
  }
}

void LoadDacBlock(const Palette& palette) {
  WaitRetraceStart();
  BiosSetDacBlock(0, 256, &palette[0].red);
}

void RotatePalette(Palette& palette, int16_t first, int16_t last, int16_t step) {
  const Palette copy = palette;
  if (first <= last) {
    const int n = last - first + 1;
    // The source index comes from i itself, not from i - first: with first 1
    // and step 1 every colour moves two places.
    for (int i = first; i <= last; ++i) palette[i] = copy[first + (i + step) % n];
  }
  LoadDacBlock(palette);
}

void CycleWorkPalette() {
  // Entries 0 and 255 stay put; between them, 252 takes the colour of 254, and 253 wraps round to
  // that of 1.
  RotatePalette(WorkPalette, 1, 254, 1);
}

void CopyPicturePalette() {
  for (int i = 0; i < 256; ++i) {
    WorkPalette[i] = {PicturePalette[i * 3], PicturePalette[i * 3 + 1], PicturePalette[i * 3 + 2]};
  }
}

void SavePalette() {
  for (int i = 0; i < 64; ++i) {
    GetDacEntry(static_cast<uint8_t>(i), SavedPalette[i].red, SavedPalette[i].green,
                SavedPalette[i].blue);
  }
}

void SetPaletteLevel(uint8_t level) {
  for (int i = 0; i < 64; ++i) {
    const PaletteEntry& e = SavedPalette[i];
    // Multiplying before dividing keeps the precision: 40 at level 32 gives 1280 / 63 = 20, and
    // level 63 gives back the saved value.
    SetDacEntry(static_cast<uint8_t>(i), static_cast<uint8_t>(e.red * level / 63),
                static_cast<uint8_t>(e.green * level / 63),
                static_cast<uint8_t>(e.blue * level / 63));
  }
}

void FadeToBlack() {
  for (int level = 63; level >= 0; --level) SetPaletteLevel(static_cast<uint8_t>(level));
}

void FadeFromBlack() {
  for (int level = 0; level <= 63; ++level) {
    SetPaletteLevel(static_cast<uint8_t>(level));
    DelayMs(20);
  }
}
