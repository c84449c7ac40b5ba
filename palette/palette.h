#pragma once
// The VGA colour table: single entries through the DAC ports, block loads at
// the start of a retrace, the rotation of the picture's colours and the fades
// over the start-up copy of the text colours.
#include <array>
#include <cstdint>

struct PaletteEntry {
  uint8_t red, green, blue;  // 6-bit intensities, 0-63
};
using Palette = std::array<PaletteEntry, 256>;
static_assert(sizeof(Palette) == 768, "a palette is the BIOS block-load table");

extern std::array<PaletteEntry, 64> SavedPalette;
extern Palette WorkPalette;

void GetDacEntry(uint8_t index, uint8_t& red, uint8_t& green, uint8_t& blue);
void SetDacEntry(uint8_t index, uint8_t red, uint8_t green, uint8_t blue);
void WaitRetraceStart();
void LoadDacBlock(const Palette& palette);
void RotatePalette(Palette& palette, int16_t first, int16_t last, int16_t step);
void CycleWorkPalette();
void CopyPicturePalette();
void SavePalette();
void SetPaletteLevel(uint8_t level);
void FadeToBlack();
void FadeFromBlack();
