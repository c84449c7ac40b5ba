/*
 * Turns the text of a key script into a list of KeyItem. ParseKeyScript cuts the text into items,
 * takes quoted texts and single characters itself and gives longer words to ParseWord, which tries
 * the number prefixes, then the file prefixes, then the plain words, with NamedKey last. The first
 * bad item ends the parse, and its message goes back through `why`. ReadKeyScriptFile only fetches
 * the text.
 */
#include "platform/settings/key_script.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/hardware/bios_keys.h"
#include "platform/hardware/keyboard.h"

namespace {

// A wait longer than this would overflow the virtual clock's microseconds.
constexpr uint64_t kMaxWaitMs = UINT64_MAX / 1000 / 2;

// Both bounds are inclusive; `takes` completes the error message after "takes".
struct NumberItem {
  const char* prefix;
  uint64_t min, max;
  const char* takes;
};

// ParseWord tells these three apart by address, so each must stay one object and not be copied.
const NumberItem kWaitItem = {"wait:", 0, kMaxWaitMs, "a whole number of milliseconds"};
const NumberItem kCharItem = {"char:", 0, 255, "a character code from 0 to 255"};
const NumberItem kScanItem = {"scan:", 1, 255, "a scan code from 1 to 255"};

// F1-F10 have scan codes 59-68, F11 and F12 133 and 134.
uint8_t FunctionKeyScan(int n) {
  // `n` must be 1 to 12, which NamedKey sees to: f10 gives 59 + 9 = 68, f12 gives 133 + 1 = 134.
  return static_cast<uint8_t>(n <= 10 ? kScanF1 + n - 1 : kScanF11 + n - 11);
}

// The word `word` (lower case) as a key, or false.
bool NamedKey(std::string_view word, uint16_t& key) {
  // The key-name map is asked first, so its words win over those below.
  if (const BiosKeyWords* words = BiosKeyNamed(word, true); words != nullptr) {
    key = words->plain;
    return true;
  }
  if (word == "space") {
    key = KeyChar(' ', 0x39);
    return true;
  }
  if (word == "ctrl-enter") {
    key = BiosKeyWord(BiosKey::kEnter, false, true);
    return true;
  }
  if (word.size() == 6 && word.substr(0, 5) == "ctrl-" && word[5] >= 'a' && word[5] <= 'z') {
    // The letter's place in the alphabet is the control code: ctrl-a is 1, ctrl-c 3, ctrl-z 26.
    key = KeyChar(static_cast<uint8_t>(word[5] - 'a' + 1));
    return true;
  }
  // f1 ... f12, without leading zeros or anything after the number.
  if (word.size() >= 2 && word.size() <= 3 && word[0] == 'f' && word[1] != '0') {
    uint64_t n = 0;
    // "f13" fails here on the limit of 12; "f0" and "f01" were stopped by the test above.
    if (WholeNumber(word.substr(1), 12, n, false) && n >= 1) {
      key = KeyExtended(FunctionKeyScan(static_cast<int>(n)));
      return true;
    }
  }
  return false;
}

std::string Quoted(std::string_view token) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on "\"" + string.
  std::string quoted = "\"";
  quoted.append(token).push_back('"');
  return quoted;
}

bool ParseWord(std::string_view token, KeyItem& item, std::string& why) {
  // Words are matched on a lower-case copy; `token` keeps its case for file names and messages.
  std::string lower(token);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view word = lower;
  auto starts = [&](const char* prefix) { return word.substr(0, std::strlen(prefix)) == prefix; };
  for (const NumberItem* n : {&kWaitItem, &kCharItem, &kScanItem}) {
    if (!starts(n->prefix)) continue;
    uint64_t value = 0;
    // Waits are decimal only: "wait:010" is 10 ms, but "char:010" is code 8.
    const bool c_bases = n != &kWaitItem;
    // WholeNumber checks only the upper bound, so the lower one is tested here; it refuses
    // "scan:0".
    if (!WholeNumber(word.substr(std::strlen(n->prefix)), n->max, value, c_bases) ||
        value < n->min) {
      why = "item " + Quoted(token) + ": " + std::string(n->prefix, std::strlen(n->prefix) - 1) +
            " takes " + n->takes;
      return false;
    }
    if (n == &kWaitItem) {
      // Milliseconds become microseconds: "wait:250" stores 250000. kMaxWaitMs keeps the product
      // within 64 bits.
      item = {KeyItemKind::kWait, 0, value * 1000, {}};
    } else if (n == &kCharItem) {
      item = {KeyItemKind::kKey, KeyChar(static_cast<uint8_t>(value)), 0, {}};
    } else {
      item = {KeyItemKind::kKey, KeyExtended(static_cast<uint8_t>(value)), 0, {}};
    }
    return true;
  }
  for (const auto& [prefix, kind] :
       {std::pair{"snap:", KeyItemKind::kSnap}, std::pair{"dump:", KeyItemKind::kDump}}) {
    if (!starts(prefix)) continue;
    // Both prefixes are five characters long, so a token of that size has no file name after it.
    if (token.size() == 5) {
      why = "item " + Quoted(token) + ": " + std::string(prefix, 4) + " takes a file name";
      return false;
    }
    item = {kind, 0, 0, std::string(token.substr(5))};
    return true;
  }
  if (word == "idle") {
    item = {KeyItemKind::kIdle, 0, 0, {}};
  } else if (word == "ctrl-break") {
    item = {KeyItemKind::kBreak, 0, 0, {}};
  } else if (uint16_t key = 0; NamedKey(word, key)) {
    item = {KeyItemKind::kKey, key, 0, {}};
  } else {
    why = "unknown item " + Quoted(token);
    return false;
  }
  return true;
}

bool IsBlank(char c) {
  // The cast is needed because isspace is undefined for negative values, which bytes of UTF-8 can
  // be where char is signed.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

}  // namespace

// `text` as a whole number: decimal, or 0x... hexadecimal and 0... octal as C
// writes them. False for anything else, or above `max`.
bool WholeNumber(std::string_view text, uint64_t max, uint64_t& number, bool c_bases) {
  // "0x41" and "0101" both give 65. A lone "0" stays decimal, and "0x" without digits is read as
  // octal and fails at the x.
  int base = 10;
  if (c_bases && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (c_bases && text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return false;
  // After a failure `number` may hold a partial value; use it only on true.
  number = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    // Catches 8 and 9 in an octal number, such as "08".
    if (digit >= base) return false;
    // Tested before multiplying, so nothing overflows. With max 255 and number 25, digit 5 passes
    // (250 / 10 = 25) and digit 6 does not (249 / 10 = 24). `max` must not be below a digit, or
    // the unsigned subtraction wraps.
    if (number > (max - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
    number = number * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

bool ParseKeyScript(std::string_view script, std::vector<KeyItem>& items, std::string& why) {
  // On false, `items` still holds what came before the bad item.
  items.clear();
  size_t i = 0;
  while (i < script.size()) {
    if (IsBlank(script[i])) {
      ++i;
      continue;
    }
    if (script[i] == '"') {
      // There is no escape: the next quote ends the text, so a text cannot contain one, while
      // blanks and line ends are kept. No blank is needed after it.
      const size_t end = script.find('"', i + 1);
      if (end == std::string_view::npos) {
        why = "unterminated text " + std::string(script.substr(i));
        return false;
      }
      items.push_back({KeyItemKind::kText, 0, 0, std::string(script.substr(i + 1, end - i - 1))});
      i = end + 1;
      continue;
    }
    size_t end = i;
    while (end < script.size() && !IsBlank(script[end])) ++end;
    const std::string_view token = script.substr(i, end - i);
    i = end;
    // This comes before any lower-casing, so "A" stays a capital. The size is in bytes: a
    // character of several UTF-8 bytes goes to ParseWord instead.
    if (token.size() == 1) {  // a single character stands for itself
      items.push_back({KeyItemKind::kKey, KeyChar(static_cast<uint8_t>(token[0])), 0, {}});
      continue;
    }
    KeyItem item{};
    if (!ParseWord(token, item, why)) return false;
    items.push_back(item);
  }
  return true;
}

bool ReadKeyScriptFile(const char* path, std::string& script, std::string& why) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    why = std::string("cannot read ") + path + ": " + std::strerror(errno);
    return false;
  }
  script.clear();
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) script.append(buffer, n);
  // fread returns 0 at the end and on an error alike; ferror tells them apart and must be asked
  // before the file is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) why = std::string("cannot read ") + path;
  return !failed;
}

std::vector<KeyScriptItemHelp> KeyScriptHelp() {
  std::string keys;
  for (const BiosKeyWords& key : kBiosKeyWords) {
    // Map entries without a script word are left out; the blank after each word also parts the
    // last from "space".
    if (key.script != nullptr) keys += std::string(key.script) + ' ';
  }
  keys += "space f1 ... f12";
  return {
      {"\"text\"", "types the characters (UTF-8, taken as code page 437)"},
      {"x", "a single character types itself"},
      {keys, "that key"},
      {"ctrl-enter ctrl-a ... ctrl-z ctrl-break", "control keys"},
      {"char:N", "the character with code N (0 to 255; 0x41 and 0101 as in C)"},
      {"scan:N", "the extended key with scan code N (1 to 255)"},
      {"wait:MS", "the next item comes MS milliseconds (virtual) later"},
      {"idle", "the next item waits until the program waits for a key"},
      {"snap:FILE.png", "a picture of the screen"},
      {"dump:FILE", "the machine state"},
  };
}
