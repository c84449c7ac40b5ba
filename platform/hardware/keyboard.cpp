#include "platform/hardware/keyboard.h"

#include <atomic>

#include "platform/hardware/sound.h"
#include "platform/runtime/cp437.h"

namespace {

// The BIOS keeps 15 keys; this buffer is larger so that nothing typed ahead
// while the program is busy gets lost. A key that finds it full is dropped
// with the BIOS's short beep (896 Hz, 1/12 s).
constexpr int kCapacity = 256;
constexpr uint16_t kFullBeepDivisor = 1331;
constexpr int kFullBeepMs = 83;
uint16_t Ring[kCapacity];
int Head = 0, Count = 0;
// Also read by the end watch's thread, to tell whether a break was taken.
std::atomic<bool> BreakPending{false};

bool Peek(uint16_t& key) {
  if (Count == 0) return false;
  key = Ring[Head];
  return true;
}

}  // namespace

uint16_t FunctionKey(int n, bool shift, bool ctrl, bool alt) {
  // F1-F10 are 3Bh-44h (Shift 54h, Ctrl 5Eh, Alt 68h); F11, F12 85h, 86h (+2, +4, +6).
  if (n <= 10) {
    return KeyExtended(static_cast<uint8_t>((alt     ? 0x68
                                             : ctrl  ? 0x5E
                                             : shift ? 0x54
                                                     : 0x3B) +
                                            n - 1));
  }
  return KeyExtended(static_cast<uint8_t>((alt     ? 0x8B
                                           : ctrl  ? 0x89
                                           : shift ? 0x87
                                                   : 0x85) +
                                          n - 11));
}

bool KeyboardPush(uint16_t key) {
  if (Count == kCapacity) {
    SpeakerBeep(kFullBeepDivisor, kFullBeepMs);
    return false;
  }
  Ring[(Head + Count) % kCapacity] = key;
  ++Count;
  return true;
}

bool KeyboardPop(uint16_t& key) {
  if (!Peek(key)) return false;
  Head = (Head + 1) % kCapacity;
  --Count;
  return true;
}

int KeyboardCount() {
  return Count;
}

void KeyboardClear() {
  Head = Count = 0;
}

void KeyboardBreak() {
  BreakPending = true;
  KeyboardPush(0x0000);
}

bool KeyboardBreakPending() {
  return BreakPending;
}

void KeyboardClearBreak() {
  BreakPending = false;
}

bool KeyboardPushUnicode(uint32_t code_point) {
  uint8_t c = 0;
  if (!Cp437FromUnicode(code_point, c)) return false;
  return KeyboardPush(KeyChar(c));
}
