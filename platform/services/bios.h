#pragma once
// Video BIOS services (INT 10h) of the emulated PC.
#include <cstdint>

// AH=00h: set video mode AL. Clears the screen, loads the mode's default colours.
void BiosSetVideoMode(uint8_t mode);
// AH=01h: cursor shape CX; CH bits 0-4 first scan line, bit 5 hides it; CL last line.
void BiosSetCursorShape(uint16_t shape);
// AX=1002h: the 16 attribute palette registers, then the border colour (17 bytes).
void BiosSetAllPaletteRegisters(const uint8_t* registers);
// AX=1012h: load `count` DAC entries from `first`, 3 bytes (6-bit red, green, blue) each.
void BiosSetDacBlock(uint16_t first, uint16_t count, const uint8_t* table);
// AH=02h/03h: the text cursor position, 0-based.
void BiosSetCursorPosition(uint8_t column, uint8_t row);
