#pragma once
// The PCX picture loader: sets the picture's video mode and colours and
// decodes it into video memory.
#include <array>
#include <cstdint>

#include "platform/runtime/short_string.h"

// The decoded picture's 256 colours as 6-bit values (red, green, blue each).
extern std::array<uint8_t, 768> PicturePalette;

void LoadPcxPicture(const ShortString& name);
