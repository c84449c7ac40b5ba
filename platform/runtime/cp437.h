#pragma once
// Code page 437, the PC's character set, against Unicode.
#include <cstdint>

// The code point that the screen shows for a character (0-31 and 127 show
// symbols; 0 and 255 show blanks).
uint32_t UnicodeFromCp437(uint8_t c);
// The character for a code point; false when code page 437 has none.
bool Cp437FromUnicode(uint32_t code_point, uint8_t& c);
