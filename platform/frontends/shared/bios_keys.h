#pragma once
// The keys that type no text, as BIOS key words plain, with Shift, with Ctrl
// and with Alt: one map for every front end that receives keys by name.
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
  uint16_t plain, shifted, ctrl, alt;
};

// In the order of BiosKey.
inline constexpr BiosKeyWords kBiosKeyWords[] = {
    {KeyChar(13, 0x1C), KeyChar(13, 0x1C), KeyChar(10, 0x1C), KeyExtended(0x1C)},
    {KeyChar(13, 0xE0), KeyChar(13, 0xE0), KeyChar(10, 0xE0), KeyExtended(0xA6)},
    {KeyChar(27, 0x01), KeyChar(27, 0x01), KeyChar(27, 0x01), KeyExtended(0x01)},
    {KeyChar(8, 0x0E), KeyChar(8, 0x0E), KeyChar(127, 0x0E), KeyExtended(0x0E)},
    {KeyChar(9, 0x0F), KeyExtended(0x0F), KeyExtended(0x94), KeyExtended(0xA5)},
    {KeyExtended(kScanUp), KeyExtended(kScanUp), KeyExtended(0x8D), KeyExtended(0x98)},
    {KeyExtended(kScanDown), KeyExtended(kScanDown), KeyExtended(0x91), KeyExtended(0xA0)},
    {KeyExtended(kScanLeft), KeyExtended(kScanLeft), KeyExtended(0x73), KeyExtended(0x9B)},
    {KeyExtended(kScanRight), KeyExtended(kScanRight), KeyExtended(0x74), KeyExtended(0x9D)},
    {KeyExtended(kScanHome), KeyExtended(kScanHome), KeyExtended(0x77), KeyExtended(0x97)},
    {KeyExtended(kScanEnd), KeyExtended(kScanEnd), KeyExtended(0x75), KeyExtended(0x9F)},
    {KeyExtended(kScanPageUp), KeyExtended(kScanPageUp), KeyExtended(0x84), KeyExtended(0x99)},
    {KeyExtended(kScanPageDown), KeyExtended(kScanPageDown), KeyExtended(0x76), KeyExtended(0xA1)},
    {KeyExtended(kScanInsert), KeyExtended(kScanInsert), KeyExtended(0x92), KeyExtended(0xA2)},
    {KeyExtended(kScanDelete), KeyExtended(kScanDelete), KeyExtended(0x93), KeyExtended(0xA3)},
};

// The word for a key with the given modifiers (Ctrl first, then Alt, then Shift).
inline uint16_t BiosKeyWord(BiosKey key, bool shift, bool ctrl, bool alt = false) {
  const BiosKeyWords& words = kBiosKeyWords[static_cast<int>(key)];
  return ctrl ? words.ctrl : alt ? words.alt : shift ? words.shifted : words.plain;
}

// Scan codes of keys that type text: with Alt a key gives its scan code alone.
// The letter rows start at Q, A and Z; Alt with 1-9 gives 78h-80h, with 0 81h.
inline constexpr uint8_t kScanQ = 0x10, kScanA = 0x1E, kScanZ = 0x2C, kScanSpace = 0x39;
inline constexpr uint8_t kScanAlt1 = 0x78, kScanAlt0 = 0x81;
// Ctrl-@ (Ctrl-2): the BIOS gives it as the extended key 03h.
inline constexpr uint16_t kCtrlAtWord = KeyExtended(0x03);
