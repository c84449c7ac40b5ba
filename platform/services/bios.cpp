/*
 * Carries out video services by writing to the shared Vga state; the cursor, palette and DAC calls
 * also bump Vga.changes to mark the picture as altered.
 */
#include "platform/services/bios.h"

#include <cstring>

#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"

void BiosSetVideoMode(uint8_t mode) {
  // Bit 7 is dropped, so 0x83 sets mode 03h.
  VgaSetMode(mode & 0x7F);
  MachineModeChanged();
}

void BiosSetCursorShape(uint16_t shape) {
  Vga.cursor_shape = shape;
  ++Vga.changes;
}

void BiosSetAllPaletteRegisters(const uint8_t* registers) {
  for (int i = 0; i < 16; ++i) Vga.palette_registers[i] = registers[i] & 0x3F;
  Vga.border = registers[16];
  ++Vga.changes;
}

void BiosSetDacBlock(uint16_t first, uint16_t count, const uint8_t* table) {
  for (uint16_t i = 0; i < count; ++i) {
    // The entry number wraps at 256: first 255 with count 2 loads entries 255 and 0.
    const uint8_t entry = static_cast<uint8_t>(first + i);
    for (int c = 0; c < 3; ++c) Vga.dac[entry][c] = table[i * 3 + c] & 0x3F;
  }
  ++Vga.changes;
}

void BiosSetCursorPosition(uint8_t column, uint8_t row) {
  Vga.cursor_column = column;
  Vga.cursor_row = row;
  ++Vga.changes;
}
