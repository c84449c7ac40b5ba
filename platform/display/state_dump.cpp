/*
 * Saves the display state, with the clock, frame count and number of waiting keys, as one raw
 * StateDump, and loads it back. ReadStateDump only fills the caller's struct; RestoreDisplayState
 * then copies the display part into Vga. As the struct's bytes are the file format, writer and
 * reader must agree on its layout.
 */
#include "platform/display/state_dump.h"

#include <cstdio>
#include <cstring>

#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"

bool WriteStateDump(const char* path) {
  // Static because it holds copies of the video memory, which is a lot for the stack.
  static StateDump dump;
  std::memcpy(dump.magic, "VPCDUMP1", 8);
  dump.now_us = MachineNowUs();
  dump.frames = MachineFrameCount();
  dump.cursor_shape = Vga.cursor_shape;
  dump.keys_waiting = static_cast<uint16_t>(KeyboardCount());
  dump.mode = Vga.mode;
  dump.cursor_column = Vga.cursor_column;
  dump.cursor_row = Vga.cursor_row;
  dump.border = Vga.border;
  std::memcpy(dump.palette_registers, Vga.palette_registers, sizeof dump.palette_registers);
  std::memcpy(dump.dac, Vga.dac, sizeof dump.dac);
  std::memcpy(dump.text_memory, Vga.text_memory, sizeof dump.text_memory);
  std::memcpy(dump.linear, Vga.linear, sizeof dump.linear);
  std::memcpy(dump.planes, Vga.planes, sizeof dump.planes);
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  const bool ok = std::fwrite(&dump, sizeof dump, 1, file) == 1;
  // Closes the file even after a failed write.
  return std::fclose(file) == 0 && ok;
}

// On failure dump may already be partly or wholly overwritten, so use it only after true.
bool ReadStateDump(const char* path, StateDump& dump) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return false;
  const bool ok = std::fread(&dump, sizeof dump, 1, file) == 1;
  std::fclose(file);
  return ok && std::memcmp(dump.magic, "VPCDUMP1", 8) == 0;
}

void RestoreDisplayState(const StateDump& dump) {
  Vga.mode = dump.mode;
  Vga.cursor_shape = dump.cursor_shape;
  Vga.cursor_column = dump.cursor_column;
  Vga.cursor_row = dump.cursor_row;
  Vga.border = dump.border;
  std::memcpy(Vga.palette_registers, dump.palette_registers, sizeof dump.palette_registers);
  std::memcpy(Vga.dac, dump.dac, sizeof dump.dac);
  std::memcpy(Vga.text_memory, dump.text_memory, sizeof dump.text_memory);
  std::memcpy(Vga.linear, dump.linear, sizeof dump.linear);
  std::memcpy(Vga.planes, dump.planes, sizeof dump.planes);
  // VisibleBlinks keeps its answer until this counter moves; without the step it could answer for
  // the old screen.
  ++Vga.changes;
}
