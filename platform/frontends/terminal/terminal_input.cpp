#include "platform/frontends/terminal/terminal_input.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <span>

#include "platform/hardware/bios_keys.h"
#include "platform/frontends/terminal/telnet_options.h"
#include "platform/hardware/keyboard.h"
#include "platform/runtime/utf8.h"

namespace {

constexpr uint8_t kEsc = 0x1B, kCtrlC = 0x03;

// A number of a sequence grows digit by digit up to 9999, far past any key's:
// whatever a caller sends, it never overflows.
constexpr int kMaxParameter = 9999;
void AppendDigit(int& number, uint8_t digit) {
  number = std::min(number * 10 + (digit - '0'), kMaxParameter);
}

// xterm's modifier parameter: 1 + (1 Shift, 2 Alt, 4 Ctrl, 8 Meta); a key
// with any larger one is no key.
constexpr int kMaxModifier = 16;

// What a sequence stands for: an editing key, a function key, Shift-Tab, or
// nothing (keys without a PC counterpart, numbers no key has).
struct SequenceKey {
  enum Kind : uint8_t { kNone, kEditing, kFunction, kBackTab };
  Kind kind = kNone;
  BiosKey editing = BiosKey::kEnter;
  int function = 0;  // F1-F12
};
constexpr SequenceKey Editing(BiosKey key) {
  return {SequenceKey::kEditing, key, 0};
}
constexpr SequenceKey Function(int n) {
  return {SequenceKey::kFunction, BiosKey::kEnter, n};
}
constexpr SequenceKey kNoKey{}, kBackTab{SequenceKey::kBackTab};

struct FinalKey {
  uint8_t final;
  SequenceKey key;
};

// The final letters that CSI and SS3 sequences share: cursor keys, Home, End, F1-F4.
constexpr FinalKey kLetterKeys[] = {
    {'A', Editing(BiosKey::kUp)},
    {'B', Editing(BiosKey::kDown)},
    {'C', Editing(BiosKey::kRight)},
    {'D', Editing(BiosKey::kLeft)},
    {'H', Editing(BiosKey::kHome)},
    {'F', Editing(BiosKey::kEnd)},
    {'P', Function(1)},
    {'Q', Function(2)},
    {'R', Function(3)},
    {'S', Function(4)},
};
// CSI's own finals: BBS terminals' End and Insert, and Shift-Tab.
constexpr FinalKey kCsiKeys[] = {
    {'K', Editing(BiosKey::kEnd)},
    {'@', Editing(BiosKey::kInsert)},
    {'Z', kBackTab},
};
// ESC [ n ~ of VT220 and rxvt, by n.
constexpr SequenceKey kTildeKeys[] = {
    kNoKey,
    Editing(BiosKey::kHome),
    Editing(BiosKey::kInsert),
    Editing(BiosKey::kDelete),
    Editing(BiosKey::kEnd),
    Editing(BiosKey::kPageUp),
    Editing(BiosKey::kPageDown),
    Editing(BiosKey::kHome),  // rxvt
    Editing(BiosKey::kEnd),   // rxvt
    kNoKey,
    kNoKey,
    Function(1),
    Function(2),
    Function(3),
    Function(4),
    Function(5),
    kNoKey,
    Function(6),
    Function(7),
    Function(8),
    Function(9),
    Function(10),
    kNoKey,
    Function(11),
    Function(12),
};
// The keypad in application mode: ESC O j to y.
constexpr char kKeypadFirst = 'j';
constexpr char kKeypad[] = "*+,-./0123456789";

SequenceKey FindFinal(std::span<const FinalKey> keys, uint8_t final) {
  for (const FinalKey& k : keys) {
    if (k.final == final) return k.key;
  }
  return kNoKey;
}

void PushKey(const SequenceKey& key, int modifier) {
  if (modifier > kMaxModifier) return;
  const int bits = modifier > 1 ? modifier - 1 : 0;
  const bool shift = bits & 1, alt = bits & 2, ctrl = bits & 4;
  switch (key.kind) {
    case SequenceKey::kEditing:
      KeyboardPush(BiosKeyWord(key.editing, shift, ctrl, alt));
      break;
    case SequenceKey::kFunction:
      KeyboardPush(FunctionKey(key.function, shift, ctrl, alt));
      break;
    case SequenceKey::kBackTab:
      KeyboardPush(BiosKeyWord(BiosKey::kTab, true, false));
      break;
    case SequenceKey::kNone:
      break;
  }
}

// Alt with a letter or digit gives the key's scan code alone, as the BIOS does.
bool PushAlt(uint8_t c) {
  static const char kRows[3][11] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const uint8_t kFirst[3] = {kScanQ, kScanA, kScanZ};
  if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
  for (int row = 0; row < 3; ++row) {
    const char* at = std::strchr(kRows[row], c);
    if (c != 0 && at != nullptr) {
      KeyboardPush(KeyExtended(static_cast<uint8_t>(kFirst[row] + (at - kRows[row]))));
      return true;
    }
  }
  if (c >= '1' && c <= '9') {
    KeyboardPush(KeyExtended(static_cast<uint8_t>(kScanAlt1 + c - '1')));
    return true;
  }
  if (c == '0') {
    KeyboardPush(KeyExtended(kScanAlt0));
    return true;
  }
  return false;
}

void PushControl(uint8_t c) {
  switch (c) {
    case 0x0D:
      KeyboardPush(BiosKeyWord(BiosKey::kEnter, false, false));
      break;
    case 0x0A:  // Ctrl-J, as Ctrl-Enter gives it
      KeyboardPush(BiosKeyWord(BiosKey::kEnter, false, true));
      break;
    case 0x08:
    case 0x7F:  // most terminals send DEL for Backspace
      KeyboardPush(BiosKeyWord(BiosKey::kBackspace, false, false));
      break;
    case 0x09:
      KeyboardPush(BiosKeyWord(BiosKey::kTab, false, false));
      break;
    case 0x00:  // Ctrl-@ (Ctrl-Space)
      KeyboardPush(kCtrlAtWord);
      break;
    case kEsc:
      KeyboardPush(BiosKeyWord(BiosKey::kEscape, false, false));
      break;
    case ' ':
      KeyboardPush(KeyChar(' ', kScanSpace));
      break;
    default:
      KeyboardPush(KeyChar(c));
      break;
  }
}

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}
// The bytes of a sequence before its final one: parameters and intermediates.
bool IsSequenceMiddle(uint8_t c) {
  return c >= 0x20 && c <= 0x3F;
}
bool IsFinal(uint8_t c) {
  return c >= 0x40 && c <= 0x7E;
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
      sub_length_ = 0;
      telnet_verb_ = b;
      return b == kIac;
    case Telnet::kOption:
      telnet_state_ = Telnet::kData;
      if (telnet_options_ != nullptr) telnet_options_->Received(telnet_verb_, b);
      return false;
    case Telnet::kSub:
      if (sub_length_ == kMaxSubnegotiation) {  // no option's: dropped, and this is data again
        telnet_state_ = Telnet::kData;
        return TelnetData(b);
      }
      ++sub_length_;
      if (b == kIac) telnet_state_ = Telnet::kSubCommand;
      return false;
    case Telnet::kSubCommand:  // IAC SE ends it; IAC IAC is a byte of it
      sub_length_ += b != kSe;
      telnet_state_ = b == kSe ? Telnet::kData : Telnet::kSub;
      return false;
  }
  return false;
}

void TerminalInput::Feed(const uint8_t* bytes, size_t count, uint64_t now_us) {
  // A command given up by now takes none of the bytes that come after its
  // wait, whether or not Tick was called in between.
  EndLateTelnetCommand(now_us);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    // The wait runs from the last byte, so a sequence trickling in is kept whole.
    since_us_ = now_us;
    if (telnet_ && !TelnetData(b)) continue;
    if (skipping_) {  // the rest of a sequence too long to keep, up to its final byte
      skipping_ = IsSequenceMiddle(b);
      continue;
    }
    pending_[count_++] = b;
    Drain(false);
    // Only a sequence fills the buffer, and one this long is no key's: it is
    // dropped whole, not typed out.
    if (count_ == sizeof pending_) {
      count_ = 0;
      skipping_ = true;
    }
  }
}

void TerminalInput::Tick(uint64_t now_us) {
  if ((count_ > 0 || skipping_) && now_us >= since_us_ + kEscapeTimeoutUs) {
    skipping_ = false;
    Drain(true);
  }
  EndLateTelnetCommand(now_us);
}

// A client sends a command whole: one left unfinished past its wait is given up.
void TerminalInput::EndLateTelnetCommand(uint64_t now_us) {
  if (InTelnetCommand() && now_us >= since_us_ + kTelnetTimeoutUs) telnet_state_ = Telnet::kData;
}

uint64_t TerminalInput::DeadlineUs() const {
  uint64_t deadline = UINT64_MAX;
  if (count_ > 0 || skipping_) deadline = since_us_ + kEscapeTimeoutUs;
  if (InTelnetCommand()) deadline = std::min(deadline, since_us_ + kTelnetTimeoutUs);
  return deadline;
}

bool TerminalInput::InTelnetCommand() const {
  return telnet_state_ != Telnet::kData && telnet_state_ != Telnet::kAfterCr;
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
    if (next == 'O') return ParseSs3(complete);
    if (next == kEsc) {  // Escape twice, or Escape before a sequence
      PushControl(kEsc);
      return 1;
    }
    if (next >= 0x20 && next < 0x7F && PushAlt(next)) return 2;
    if (next == 0x7F || next == 0x08) {
      KeyboardPush(BiosKeyWord(BiosKey::kBackspace, false, false, true));
      return 2;
    }
    PushControl(kEsc);
    return 1;
  }
  if (b == kCtrlC) {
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
  // UTF-8: a malformed byte types nothing; a sequence cut off waits for the
  // rest, unless the input has paused.
  uint32_t cp = kUtf8Malformed;
  const size_t length = Utf8Decode(pending_, count_, cp);
  if (length == 0) return complete ? count_ : 0;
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
    if (f >= 'A' && f <= 'E') PushKey(Function(f - 'A' + 1), 1);
    return i + 2;
  }
  int params[kMaxParameters] = {};
  int param_count = 0;
  bool private_marker = false;
  while (i < count_ && pending_[i] >= 0x30 && pending_[i] <= 0x3F) {
    const uint8_t c = pending_[i++];
    if (IsDigit(c)) {
      if (param_count == 0) param_count = 1;
      if (param_count <= kMaxParameters) AppendDigit(params[param_count - 1], c);
    } else if (c == ';') {
      param_count = std::min(param_count == 0 ? 2 : param_count + 1, kMaxParameters + 1);
    } else {
      private_marker = true;
    }
  }
  while (i < count_ && pending_[i] >= 0x20 && pending_[i] <= 0x2F) ++i;
  if (i >= count_) return 0;
  const uint8_t final = pending_[i++];
  if (!IsFinal(final)) return i;  // not a sequence after all: dropped
  if (private_marker) return i;   // reports we never asked for
  const int modifier = params[1];
  if (final == '~') {
    const int n = params[0] == 0 ? 1 : params[0];
    if (n < static_cast<int>(std::size(kTildeKeys))) PushKey(kTildeKeys[n], modifier);
    return i;
  }
  const SequenceKey key = FindFinal(kLetterKeys, final);
  PushKey(key.kind != SequenceKey::kNone ? key : FindFinal(kCsiKeys, final), modifier);
  return i;
}

// ESC O final: cursor and function keys in application mode, the keypad.
size_t TerminalInput::ParseSs3(bool complete) {
  size_t i = 2;
  int modifier = 0;
  while (i < count_ && IsDigit(pending_[i])) AppendDigit(modifier, pending_[i++]);
  if (i >= count_) {
    if (!complete) return 0;
    if (i > 2) return i;  // a modifier and no key: dropped
  } else if (const uint8_t final = pending_[i++]; IsFinal(final)) {
    if (final == 'M') {
      PushControl(0x0D);
    } else if (final >= kKeypadFirst && final < kKeypadFirst + std::strlen(kKeypad)) {
      PushControl(static_cast<uint8_t>(kKeypad[final - kKeypadFirst]));
    } else {
      PushKey(FindFinal(kLetterKeys, final), modifier);
    }
    return i;
  }
  // Not SS3 after all: Alt-O, then the rest as typed.
  PushAlt('o');
  return 2;
}
