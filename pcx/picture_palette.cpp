/*
 * Holds the one shared palette buffer, 768 bytes, zero at start.
 */
#include "pcx/pcx_decoder.h"

std::array<uint8_t, 768> PicturePalette{};
