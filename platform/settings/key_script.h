#pragma once
// The headless front end's key script (VPC_KEYS, VPC_KEYS_FILE): items
// separated by blanks, the key words from the BIOS key-name map.
//   "text"          types the characters (UTF-8, taken as code page 437)
//   x               a single character types itself
//   enter esc bksp tab space up down left right home end pgup pgdn ins del
//   f1 ... f12 ctrl-enter ctrl-a ... ctrl-z ctrl-break
//   char:N          the character with code N;   scan:N  an extended key
//   wait:MS         the next item comes MS milliseconds later
//   idle            the next item waits until the program waits for a key
//   snap:FILE.png   a picture of the screen;     dump:FILE  the machine state
// Words are taken in any case; file names as they are.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class KeyItemKind { kKey, kText, kBreak, kWait, kIdle, kSnap, kDump };

struct KeyItem {
  KeyItemKind kind;
  uint16_t key = 0;      // kKey: the BIOS key word
  uint64_t wait_us = 0;  // kWait
  std::string text;      // kText: UTF-8; kSnap, kDump: the file
};

// Parses a whole script. An item with a bad number or an unknown word makes
// it false, with `why` naming the item and what it should be.
// `text` as a whole number: decimal, or with `c_bases` also 0x... hexadecimal
// and 0... octal as C writes them. False for anything else, or above `max`.
bool WholeNumber(std::string_view text, uint64_t max, uint64_t& number, bool c_bases);

bool ParseKeyScript(std::string_view script, std::vector<KeyItem>& items, std::string& why);

// Reads the key script file at `path`; false with `why` when it cannot be read.
bool ReadKeyScriptFile(const char* path, std::string& script, std::string& why);

// The items as the documentation lists them: what is written, what it does.
struct KeyScriptItemHelp {
  std::string item;
  const char* meaning;
};
std::vector<KeyScriptItemHelp> KeyScriptHelp();
