#pragma once
// The BIOS keyboard buffer. A key is a word: scan code in the high byte,
// character in the low byte (0 for an extended key such as an arrow).
#include <cstdint>

inline constexpr uint16_t KeyChar(uint8_t c, uint8_t scan = 0) {
  return static_cast<uint16_t>(scan << 8 | c);
}
inline constexpr uint16_t KeyExtended(uint8_t scan) {
  return static_cast<uint16_t>(scan << 8);
}

inline constexpr uint8_t kScanUp = 72, kScanDown = 80, kScanLeft = 75, kScanRight = 77;
inline constexpr uint8_t kScanHome = 71, kScanEnd = 79, kScanPageUp = 73, kScanPageDown = 81;
inline constexpr uint8_t kScanInsert = 82, kScanDelete = 83, kScanF1 = 59, kScanF11 = 133;

// The BIOS key of F1-F12 (n = 1-12), plain or with Shift, Ctrl or Alt.
uint16_t FunctionKey(int n, bool shift, bool ctrl, bool alt);

// Keys wait here until the program reads them, 256 at most, enough that typing
// ahead during a fade loses nothing. A key that finds the buffer full is
// dropped with a beep on the speaker, as the BIOS did; false then.
bool KeyboardPush(uint16_t key);
bool KeyboardPop(uint16_t& key);
int KeyboardCount();
void KeyboardClear();
// Ctrl-Break: noted for the console, and a 0000h key as the BIOS stores it.
void KeyboardBreak();
// Until the program takes the break. Safe to ask from any thread.
bool KeyboardBreakPending();
void KeyboardClearBreak();
// Pushes the code page 437 character for a Unicode code point, if it has one.
bool KeyboardPushUnicode(uint32_t code_point);
