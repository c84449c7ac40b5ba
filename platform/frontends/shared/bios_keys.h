#pragma once
// The keys that type no text, as BIOS key words plain, with Shift and with
// Ctrl: one map for every front end that receives keys by name.
#include <cstdint>

#include "platform/hardware/keyboard.h"

enum class BiosKey {
  kEnter,
  kKeypadEnter,
  kEscape,
  kBackspace,
  kTab,
  kUp,
  kDown,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kPageUp,
  kPageDown,
  kInsert,
  kDelete,
};

struct BiosKeyWords {
  uint16_t plain, shifted, ctrl;
};

// In the order of BiosKey.
inline constexpr BiosKeyWords kBiosKeyWords[] = {
    {KeyChar(13, 0x1C), KeyChar(13, 0x1C), KeyChar(10, 0x1C)},
    {KeyChar(13, 0xE0), KeyChar(13, 0xE0), KeyChar(10, 0xE0)},
    {KeyChar(27, 0x01), KeyChar(27, 0x01), KeyChar(27, 0x01)},
    {KeyChar(8, 0x0E), KeyChar(8, 0x0E), KeyChar(127, 0x0E)},
    {KeyChar(9, 0x0F), KeyExtended(0x0F), KeyExtended(0x94)},
    {KeyExtended(kScanUp), KeyExtended(kScanUp), KeyExtended(0x8D)},
    {KeyExtended(kScanDown), KeyExtended(kScanDown), KeyExtended(0x91)},
    {KeyExtended(kScanLeft), KeyExtended(kScanLeft), KeyExtended(0x73)},
    {KeyExtended(kScanRight), KeyExtended(kScanRight), KeyExtended(0x74)},
    {KeyExtended(kScanHome), KeyExtended(kScanHome), KeyExtended(0x77)},
    {KeyExtended(kScanEnd), KeyExtended(kScanEnd), KeyExtended(0x75)},
    {KeyExtended(kScanPageUp), KeyExtended(kScanPageUp), KeyExtended(0x84)},
    {KeyExtended(kScanPageDown), KeyExtended(kScanPageDown), KeyExtended(0x76)},
    {KeyExtended(kScanInsert), KeyExtended(kScanInsert), KeyExtended(0x92)},
    {KeyExtended(kScanDelete), KeyExtended(kScanDelete), KeyExtended(0x93)},
};

// The word for a key with the given modifiers (Ctrl first, then Shift).
inline uint16_t BiosKeyWord(BiosKey key, bool shift, bool ctrl) {
  const BiosKeyWords& words = kBiosKeyWords[static_cast<int>(key)];
  return ctrl ? words.ctrl : shift ? words.shifted : words.plain;
}
