#pragma once
// What the scroller's dots show after a number of frames, worked out from the
// text and the ROM font alone, without shifting any flags.
#include <array>
#include <cstdint>

#include "platform/runtime/short_string.h"

// The flag of dot (row, column) after `frames` frames of `text`, started at
// ScrollPos 1 with every flag clear. The flag now in column x was sampled
// 80 - x frames ago.
uint8_t ModelLit(const ShortString& text, int frames, int row, int column);

// The dot pixels of the frame buffer after `frames` frames, given the dot
// table: every other pixel keeps `background`. Rows are drawn 1 to 8.
void ModelScreen(const ShortString& text, int frames, const uint8_t* background,
                 std::array<uint8_t, 0x10000>& screen);

// Palette entry of a lit dot in column x.
uint8_t ModelColour(int column);
