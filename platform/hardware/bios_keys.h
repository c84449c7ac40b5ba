#pragma once
// The keys that type no text, as BIOS key words plain, with Shift, with Ctrl
// and with Alt, and their names: one map for every front end that receives
// keys by name (the key script's words, the browser's KeyboardEvent.key).
#include <cstdint>
#include <string_view>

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
  const char* script;  // the key script's word; nullptr: none
  const char* dom;     // KeyboardEvent.key (the keypad's Enter by its code)
};

// In the order of BiosKey.
inline constexpr BiosKeyWords kBiosKeyWords[] = {
    {KeyChar(13, 0x1C), KeyChar(13, 0x1C), KeyChar(10, 0x1C), KeyExtended(0x1C), "enter", "Enter"},
    {KeyChar(13, 0xE0), KeyChar(13, 0xE0), KeyChar(10, 0xE0), KeyExtended(0xA6), nullptr,
     "NumpadEnter"},
    {KeyChar(27, 0x01), KeyChar(27, 0x01), KeyChar(27, 0x01), KeyExtended(0x01), "esc", "Escape"},
    {KeyChar(8, 0x0E), KeyChar(8, 0x0E), KeyChar(127, 0x0E), KeyExtended(0x0E), "bksp",
     "Backspace"},
    {KeyChar(9, 0x0F), KeyExtended(0x0F), KeyExtended(0x94), KeyExtended(0xA5), "tab", "Tab"},
    {KeyExtended(kScanUp), KeyExtended(kScanUp), KeyExtended(0x8D), KeyExtended(0x98), "up",
     "ArrowUp"},
    {KeyExtended(kScanDown), KeyExtended(kScanDown), KeyExtended(0x91), KeyExtended(0xA0), "down",
     "ArrowDown"},
    {KeyExtended(kScanLeft), KeyExtended(kScanLeft), KeyExtended(0x73), KeyExtended(0x9B), "left",
     "ArrowLeft"},
    {KeyExtended(kScanRight), KeyExtended(kScanRight), KeyExtended(0x74), KeyExtended(0x9D),
     "right", "ArrowRight"},
    {KeyExtended(kScanHome), KeyExtended(kScanHome), KeyExtended(0x77), KeyExtended(0x97), "home",
     "Home"},
    {KeyExtended(kScanEnd), KeyExtended(kScanEnd), KeyExtended(0x75), KeyExtended(0x9F), "end",
     "End"},
    {KeyExtended(kScanPageUp), KeyExtended(kScanPageUp), KeyExtended(0x84), KeyExtended(0x99),
     "pgup", "PageUp"},
    {KeyExtended(kScanPageDown), KeyExtended(kScanPageDown), KeyExtended(0x76), KeyExtended(0xA1),
     "pgdn", "PageDown"},
    {KeyExtended(kScanInsert), KeyExtended(kScanInsert), KeyExtended(0x92), KeyExtended(0xA2),
     "ins", "Insert"},
    {KeyExtended(kScanDelete), KeyExtended(kScanDelete), KeyExtended(0x93), KeyExtended(0xA3),
     "del", "Delete"},
};

// The word for a key with the given modifiers (Ctrl first, then Alt, then Shift).
inline uint16_t BiosKeyWord(const BiosKeyWords& words, bool shift, bool ctrl, bool alt = false) {
  return ctrl ? words.ctrl : alt ? words.alt : shift ? words.shifted : words.plain;
}
inline uint16_t BiosKeyWord(BiosKey key, bool shift, bool ctrl, bool alt = false) {
  return BiosKeyWord(kBiosKeyWords[static_cast<int>(key)], shift, ctrl, alt);
}

// The key named `name` in a key script (`script` true) or by the browser;
// nullptr when no key has that name.
inline const BiosKeyWords* BiosKeyNamed(std::string_view name, bool script) {
  for (const BiosKeyWords& words : kBiosKeyWords) {
    const char* own = script ? words.script : words.dom;
    if (own != nullptr && name == own) return &words;
  }
  return nullptr;
}

// Scan codes of keys that type text: with Alt a key gives its scan code alone.
// The letter rows start at Q, A and Z; Alt with 1-9 gives 78h-80h, with 0 81h.
inline constexpr uint8_t kScanQ = 0x10, kScanA = 0x1E, kScanZ = 0x2C, kScanSpace = 0x39;
inline constexpr uint8_t kScanAlt1 = 0x78, kScanAlt0 = 0x81;
// Ctrl-@ (Ctrl-2): the BIOS gives it as the extended key 03h.
inline constexpr uint16_t kCtrlAtWord = KeyExtended(0x03);
