#include "platform/frontends/terminal/terminal_input.h"

#include <algorithm>
#include <cstring>

#include "platform/hardware/keyboard.h"

namespace {

constexpr uint8_t kEsc = 0x1B;

// Extended keys: the scan code plain, with Ctrl and with Alt (Shift gives the plain one).
struct EditingKey {
  uint8_t plain, ctrl, alt;
};
constexpr EditingKey kUpKey{kScanUp, 0x8D, 0x98}, kDownKey{kScanDown, 0x91, 0xA0},
    kLeftKey{kScanLeft, 0x73, 0x9B}, kRightKey{kScanRight, 0x74, 0x9D},
    kHomeKey{kScanHome, 0x77, 0x97}, kEndKey{kScanEnd, 0x75, 0x9F},
    kPageUpKey{kScanPageUp, 0x84, 0x99}, kPageDownKey{kScanPageDown, 0x76, 0xA1},
    kInsertKey{kScanInsert, 0x92, 0xA2}, kDeleteKey{kScanDelete, 0x93, 0xA3};

// A number of a sequence grows digit by digit up to 9999, far past any key's:
// whatever a caller sends, it never overflows.
constexpr int kMaxParameter = 9999;
void AppendDigit(int& number, uint8_t digit) {
  number = std::min(number * 10 + (digit - '0'), kMaxParameter);
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta); a key
// with any larger one is no key.
constexpr int kMaxModifier = 16;

void PushEditing(const EditingKey& key, int modifier) {
  if (modifier > kMaxModifier) return;
  const int bits = modifier > 1 ? modifier - 1 : 0;
  KeyboardPush(KeyExtended((bits & 4) ? key.ctrl : (bits & 2) ? key.alt : key.plain));
}

void PushFunction(int n, int modifier) {
  if (modifier > kMaxModifier) return;
  const int bits = modifier > 1 ? modifier - 1 : 0;
  KeyboardPush(FunctionKey(n, bits & 1, bits & 4, bits & 2));
}

// The keys that CSI and SS3 sequences both end with a letter: cursor keys,
// Home, End and F1-F4. False for any other final character.
bool PushLetterKey(uint8_t final, int modifier) {
  switch (final) {
    case 'A':
      PushEditing(kUpKey, modifier);
      return true;
    case 'B':
      PushEditing(kDownKey, modifier);
      return true;
    case 'C':
      PushEditing(kRightKey, modifier);
      return true;
    case 'D':
      PushEditing(kLeftKey, modifier);
      return true;
    case 'H':
      PushEditing(kHomeKey, modifier);
      return true;
    case 'F':
      PushEditing(kEndKey, modifier);
      return true;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      PushFunction(final - 'P' + 1, modifier);
      return true;
    default:
      return false;
  }
}

// Alt with a letter or digit gives the key's scan code alone, as the BIOS does.
bool PushAlt(uint8_t c) {
  static const char kRows[3][11] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const uint8_t kFirst[3] = {0x10, 0x1E, 0x2C};
  if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
  for (int row = 0; row < 3; ++row) {
    const char* at = std::strchr(kRows[row], c);
    if (c != 0 && at != nullptr) {
      KeyboardPush(KeyExtended(static_cast<uint8_t>(kFirst[row] + (at - kRows[row]))));
      return true;
    }
  }
  if (c >= '1' && c <= '9') {
    KeyboardPush(KeyExtended(static_cast<uint8_t>(0x78 + c - '1')));
    return true;
  }
  if (c == '0') {
    KeyboardPush(KeyExtended(0x81));
    return true;
  }
  return false;
}

void PushControl(uint8_t c) {
  switch (c) {
    case 0x0D:
      KeyboardPush(KeyChar(13, 0x1C));
      break;
    case 0x0A:  // Ctrl-J, as Ctrl-Enter gives it
      KeyboardPush(KeyChar(10, 0x1C));
      break;
    case 0x08:
    case 0x7F:  // most terminals send DEL for Backspace
      KeyboardPush(KeyChar(8, 0x0E));
      break;
    case 0x09:
      KeyboardPush(KeyChar(9, 0x0F));
      break;
    case 0x00:  // Ctrl-@ (Ctrl-Space)
      KeyboardPush(KeyExtended(0x03));
      break;
    case kEsc:
      KeyboardPush(KeyChar(27, 0x01));
      break;
    case ' ':
      KeyboardPush(KeyChar(' ', 0x39));
      break;
    default:
      KeyboardPush(KeyChar(c));
      break;
  }
}

}  // namespace

bool TerminalInput::TelnetData(uint8_t b) {
  constexpr uint8_t kIac = 0xFF, kSb = 0xFA, kSe = 0xF0, kWill = 0xFB, kDont = 0xFE;
  switch (telnet_state_) {
    case Telnet::kData:
    case Telnet::kAfterCr:
      if (b == kIac) {
        telnet_state_ = Telnet::kCommand;
        return false;
      }
      if (telnet_state_ == Telnet::kAfterCr && (b == 0x00 || b == 0x0A)) {
        telnet_state_ = Telnet::kData;
        return false;
      }
      telnet_state_ = b == 0x0D ? Telnet::kAfterCr : Telnet::kData;
      return true;
    case Telnet::kCommand:
      telnet_state_ = b == kSb                   ? Telnet::kSub
                      : b >= kWill && b <= kDont ? Telnet::kOption
                                                 : Telnet::kData;
      return b == kIac;
    case Telnet::kOption:
      telnet_state_ = Telnet::kData;
      return false;
    case Telnet::kSub:
      if (b == kIac) telnet_state_ = Telnet::kSubCommand;
      return false;
    case Telnet::kSubCommand:
      telnet_state_ = b == kSe ? Telnet::kData : Telnet::kSub;
      return false;
  }
  return false;
}

void TerminalInput::Feed(const uint8_t* bytes, size_t count, uint64_t now_us) {
  for (size_t i = 0; i < count; ++i) {
    if (telnet_ && !TelnetData(bytes[i])) continue;
    if (count_ == sizeof pending_) Drain(true);  // an endless sequence: give up on it
    // The wait runs from the last byte, so a sequence trickling in is kept whole.
    since_us_ = now_us;
    pending_[count_++] = bytes[i];
    Drain(false);
  }
}

void TerminalInput::Tick(uint64_t now_us) {
  if (count_ > 0 && now_us >= DeadlineUs()) Drain(true);
}

uint64_t TerminalInput::DeadlineUs() const {
  return count_ > 0 ? since_us_ + kEscapeTimeoutUs : UINT64_MAX;
}

void TerminalInput::Drain(bool complete) {
  while (count_ > 0) {
    const size_t used = ParseOne(complete);
    if (used == 0) return;
    std::memmove(pending_, pending_ + used, count_ - used);
    count_ -= used;
  }
}

size_t TerminalInput::ParseOne(bool complete) {
  const uint8_t b = pending_[0];
  if (b == kEsc) {
    if (count_ == 1) {
      if (!complete) return 0;
      PushControl(kEsc);
      return 1;
    }
    const uint8_t next = pending_[1];
    if (next == '[') {
      const size_t used = ParseCsi();
      if (used != 0 || !complete) return used;
      PushControl(kEsc);  // an unfinished sequence: Escape, then the rest as typed
      return 1;
    }
    if (next == 'O') {
      const size_t used = ParseSs3(complete);
      if (used != 0) return used;
      if (!complete) return 0;
      PushAlt('o');
      return 2;
    }
    if (next == kEsc) {  // Escape twice, or Escape before a sequence
      PushControl(kEsc);
      return 1;
    }
    if (next >= 0x20 && next < 0x7F && PushAlt(next)) return 2;
    if (next == 0x7F || next == 0x08) {
      KeyboardPush(KeyExtended(0x0E));  // Alt-Backspace
      return 2;
    }
    PushControl(kEsc);
    return 1;
  }
  if (b == 0x03) {
    ++breaks_;
    KeyboardBreak();
    return 1;
  }
  if (b < 0x20 || b == 0x7F) {
    PushControl(b);
    return 1;
  }
  if (b < 0x80) {
    PushControl(b);  // plain characters (the space has its scan code)
    return 1;
  }
  if (cp437_) {
    KeyboardPush(KeyChar(b));
    return 1;
  }
  // UTF-8: a lead byte and its continuation bytes; anything malformed is dropped.
  const size_t length = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (length == 0 || b > 0xF4) return 1;
  uint32_t cp = b & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (i >= count_) return complete ? i : 0;
    if ((pending_[i] & 0xC0) != 0x80) return i;
    cp = cp << 6 | (pending_[i] & 0x3F);
  }
  KeyboardPushUnicode(cp);
  return length;
}

// ESC [ parameters intermediates final.
size_t TerminalInput::ParseCsi() {
  size_t i = 2;
  if (i < count_ && pending_[i] == '[') {
    // The Linux console's F1-F5: ESC [ [ A to E.
    if (i + 1 >= count_) return 0;
    const uint8_t f = pending_[i + 1];
    if (f >= 'A' && f <= 'E') PushFunction(f - 'A' + 1, 1);
    return i + 2;
  }
  int params[4] = {0, 0, 0, 0};
  int param_count = 0;
  bool private_marker = false;
  while (i < count_ && pending_[i] >= 0x30 && pending_[i] <= 0x3F) {
    const uint8_t c = pending_[i++];
    if (c >= '0' && c <= '9') {
      if (param_count == 0) param_count = 1;
      if (param_count <= 4) AppendDigit(params[param_count - 1], c);  // the rest are ignored
    } else if (c == ';') {
      param_count = param_count == 0 ? 2 : param_count + 1;
    } else {
      private_marker = true;
    }
  }
  while (i < count_ && pending_[i] >= 0x20 && pending_[i] <= 0x2F) ++i;
  if (i >= count_) return 0;
  const uint8_t final = pending_[i++];
  if (final < 0x40 || final > 0x7E) return i;  // not a sequence after all: dropped
  if (private_marker) return i;                // reports we never asked for
  const int first = params[0] == 0 ? 1 : params[0];
  const int modifier = params[1];
  if (PushLetterKey(final, modifier)) return i;
  switch (final) {
    case 'K':  // BBS terminals' End
      PushEditing(kEndKey, modifier);
      break;
    case '@':  // and Insert
      PushEditing(kInsertKey, modifier);
      break;
    case 'Z':  // Shift-Tab
      KeyboardPush(KeyExtended(0x0F));
      break;
    case '~':
      switch (first) {
        case 1:
        case 7:
          PushEditing(kHomeKey, modifier);
          break;
        case 2:
          PushEditing(kInsertKey, modifier);
          break;
        case 3:
          PushEditing(kDeleteKey, modifier);
          break;
        case 4:
        case 8:
          PushEditing(kEndKey, modifier);
          break;
        case 5:
          PushEditing(kPageUpKey, modifier);
          break;
        case 6:
          PushEditing(kPageDownKey, modifier);
          break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          PushFunction(first - 10, modifier);
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          PushFunction(first - 11, modifier);
          break;
        case 23:
        case 24:
          PushFunction(first - 12, modifier);
          break;
        default:
          break;
      }
      break;
    default:
      break;  // keys without a PC counterpart
  }
  return i;
}

// ESC O final: cursor and function keys in application mode, the keypad.
size_t TerminalInput::ParseSs3(bool complete) {
  if (count_ < 3) return 0;
  size_t i = 2;
  int modifier = 0;
  while (i < count_ && pending_[i] >= '0' && pending_[i] <= '9')
    AppendDigit(modifier, pending_[i++]);
  if (i >= count_) return complete ? i : 0;
  const uint8_t final = pending_[i++];
  if (PushLetterKey(final, modifier)) return i;
  switch (final) {
    case 'M':
      PushControl(0x0D);
      break;
    default:
      // The keypad in application mode: ESC O p to y are the digits.
      if (final >= 'p' && final <= 'y') {
        PushControl(static_cast<uint8_t>('0' + final - 'p'));
      } else if (final >= 'j' && final <= 'o') {
        PushControl(static_cast<uint8_t>("*+,-./"[final - 'j']));
      } else if (final < 0x40 || final > 0x7E) {
        return 0;  // not SS3 after all
      }
      break;
  }
  return i;
}
