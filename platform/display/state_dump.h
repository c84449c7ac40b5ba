#pragma once
// A snapshot of the emulated PC's state, written by the headless front end
// for tests to read back.
#include <cstdint>

struct StateDump {
  char magic[8];  // "VPCDUMP1"
  uint64_t now_us;
  uint32_t frames;
  uint16_t cursor_shape;
  uint16_t keys_waiting;  // keys left in the keyboard buffer
  uint8_t mode, cursor_column, cursor_row, border;
  uint8_t palette_registers[16];
  uint8_t dac[256][3];
  uint8_t text_memory[0x8000];
  uint8_t linear[0x10000];
  uint8_t planes[4][0x10000];
};

bool WriteStateDump(const char* path);
bool ReadStateDump(const char* path, StateDump& dump);
// Puts a dump's display state (mode, cursor, colours, video memory) back into
// the VGA, so that the renderer draws it again.
void RestoreDisplayState(const StateDump& dump);
