// Terminal keys to BIOS key words: the sequences of common terminals, UTF-8,
// control characters, the Escape timeout and sequences split over reads.
#include "platform/frontends/terminal/terminal_input.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/hardware/keyboard.h"

namespace {

// Byte strings go into a TerminalInput and the 16-bit key words that come out of the keyboard
// queue are compared with those expected. The queue and its break flag live outside the parser and
// outlast a test, so they are cleared before input whose result would otherwise mix with old keys.
// Time is an argument in microseconds, which lets a test step to just before, onto or past a
// deadline without sleeping. Tables of cases run through helpers that feed a fresh parser and then
// tick it past the Escape timeout; other tests drive Feed and Tick themselves.
constexpr uint64_t kLater = TerminalInput::kEscapeTimeoutUs + 1;
constexpr uint64_t kTelnetLater = TerminalInput::kTelnetTimeoutUs + 1;

// Pops until the queue is empty, so a second call returns only keys stored since the first.
std::vector<uint16_t> Keys() {
  std::vector<uint16_t> keys;
  for (uint16_t k = 0; KeyboardPop(k);) keys.push_back(k);
  return keys;
}

// The closing Tick is what turns an Escape or a cut sequence at the end of the bytes into keys;
// without it they would still be pending when the queue is read.
std::vector<uint16_t> Parse(const std::string& bytes) {
  KeyboardClear();
  KeyboardClearBreak();
  TerminalInput input;
  input.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
  input.Tick(kLater);
  return Keys();
}

// An empty keys list means that the bytes must produce nothing. The byte strings built straight
// from literals end at the first NUL, so a zero byte cannot be tested that way.
struct Case {
  const char* what;
  std::string bytes;
  std::vector<uint16_t> keys;
};

// Keep these above the tables, which copy their values while being built at start-up.
const uint16_t kUp = KeyExtended(kScanUp), kDown = KeyExtended(kScanDown),
               kLeft = KeyExtended(kScanLeft), kRight = KeyExtended(kScanRight),
               kHome = KeyExtended(kScanHome), kEnd = KeyExtended(kScanEnd),
               kPgUp = KeyExtended(kScanPageUp), kPgDn = KeyExtended(kScanPageDown),
               kIns = KeyExtended(kScanInsert), kDel = KeyExtended(kScanDelete),
               kEsc = KeyChar(27, 0x01), kEnter = KeyChar(13, 0x1C), kBksp = KeyChar(8, 0x0E);
// The scan codes run in two ranges: F(1) is 3Bh and F(10) is 44h, then F(11) is 85h and F(12) is
// 86h.
uint16_t F(int n) {
  return KeyExtended(static_cast<uint8_t>(n <= 10 ? 0x3A + n : 0x85 + n - 11));
}

// In the modified keys the number after the semicolon is 1 plus Shift 1, Alt 2 and Ctrl 4: 5 is
// Ctrl, so ESC [ 1;5A gives 8Dh, while 2 is Shift, which leaves Right as it is. The Alt literals
// are broken after \x1b because a hex escape takes every hex digit that follows, so an "a" or "1"
// written directly behind it would become part of the number.
const Case kCases[] = {
    {"xterm arrows", "\x1b[A\x1b[B\x1b[C\x1b[D", {kUp, kDown, kRight, kLeft}},
    {"application-mode arrows", "\x1bOA\x1bOB\x1bOC\x1bOD", {kUp, kDown, kRight, kLeft}},
    {"xterm Home End", "\x1b[H\x1b[F\x1bOH\x1bOF", {kHome, kEnd, kHome, kEnd}},
    {"VT220 editing keys",
     "\x1b[1~\x1b[2~\x1b[3~\x1b[4~\x1b[5~\x1b[6~",
     {kHome, kIns, kDel, kEnd, kPgUp, kPgDn}},
    {"rxvt Home End", "\x1b[7~\x1b[8~", {kHome, kEnd}},
    {"xterm F1-F4", "\x1bOP\x1bOQ\x1bOR\x1bOS", {F(1), F(2), F(3), F(4)}},
    {"VT220 F1-F5", "\x1b[11~\x1b[12~\x1b[13~\x1b[14~\x1b[15~", {F(1), F(2), F(3), F(4), F(5)}},
    {"linux console F1-F5", "\x1b[[A\x1b[[B\x1b[[C\x1b[[D\x1b[[E", {F(1), F(2), F(3), F(4), F(5)}},
    {"F6-F12",
     "\x1b[17~\x1b[18~\x1b[19~\x1b[20~\x1b[21~\x1b[23~\x1b[24~",
     {F(6), F(7), F(8), F(9), F(10), F(11), F(12)}},
    {"modified keys",
     "\x1b[1;5A\x1b[1;3B\x1b[1;2C\x1b[3;5~\x1b[1;2P\x1b[15;5~",
     {KeyExtended(0x8D), KeyExtended(0xA0), kRight, KeyExtended(0x93), KeyExtended(0x54),
      KeyExtended(0x62)}},
    {"Shift-Tab", "\x1b[Z", {KeyExtended(0x0F)}},
    {"Enter, Backspace (BS and DEL), Tab",
     "\r\x08\x7f\t",
     {kEnter, kBksp, kBksp, KeyChar(9, 0x0F)}},
    {"Ctrl-J and Ctrl letters", "\n\x01\x1a", {KeyChar(10, 0x1C), KeyChar(1), KeyChar(26)}},
    {"plain text", "Az 9", {KeyChar('A'), KeyChar('z'), KeyChar(' ', 0x39), KeyChar('9')}},
    {"UTF-8 to code page 437",
     "\xc3\xa9\xe2\x96\x91\xc3\x9f",
     {KeyChar(0x82), KeyChar(0xB0), KeyChar(0xE1)}},
    {"UTF-8 without a code page 437 character", "\xe2\x82\xac!", {KeyChar('!')}},
    {"malformed UTF-8 dropped", "\x80\xc3x\xff", {KeyChar('x')}},
    {"Alt letters and digits",
     "\x1b"
     "a\x1bX\x1b"
     "1\x1b"
     "0",
     {KeyExtended(0x1E), KeyExtended(0x2D), KeyExtended(0x78), KeyExtended(0x81)}},
    {"Escape twice", "\x1b\x1b", {kEsc, kEsc}},
    {"Escape before a sequence", "\x1b\x1b[A", {kEsc, kUp}},
    {"unknown sequences dropped", "\x1b[200~\x1b[?1;2c\x1b[I", {}},
    {"keypad in application mode", "\x1bOM\x1bOp\x1bOy", {kEnter, KeyChar('0'), KeyChar('9')}},
};

TEST(TerminalInput, SequencesOfCommonTerminals) {
  for (const Case& c : kCases) EXPECT_EQ(Parse(c.bytes), c.keys) << c.what;
}

// Each byte comes a quarter of the timeout after the one before, with a Tick in between. The last
// byte of ESC [ 1;5A arrives five quarters after its Escape, so the case passes only if the wait
// is counted anew from the latest byte.
TEST(TerminalInput, SequencesSplitOverReadsWithinTheTimeout) {
  for (const Case& c : kCases) {
    KeyboardClear();
    TerminalInput input;
    uint64_t t = 0;
    for (char b : c.bytes) {
      input.Feed(reinterpret_cast<const uint8_t*>(&b), 1, t);
      t += TerminalInput::kEscapeTimeoutUs / 4;
      input.Tick(t);
    }
    // Settles a trailing Escape, as in the "Escape twice" case, which no later byte would resolve.
    input.Tick(t + kLater);
    EXPECT_EQ(Keys(), c.keys) << c.what;
  }
}

TEST(TerminalInput, LoneEscapeWaitsForItsTimeout) {
  KeyboardClear();
  TerminalInput input;
  const uint8_t esc = 0x1B;
  input.Feed(&esc, 1, 1000);
  // The deadline is an absolute time on the caller's clock, not a remaining wait.
  EXPECT_EQ(input.DeadlineUs(), 1000 + TerminalInput::kEscapeTimeoutUs);
  input.Tick(1000 + TerminalInput::kEscapeTimeoutUs - 1);
  EXPECT_EQ(KeyboardCount(), 0) << "the rest of a sequence may still come";
  // The deadline itself already counts as expired; one microsecond earlier it does not.
  input.Tick(1000 + TerminalInput::kEscapeTimeoutUs);
  EXPECT_EQ(Keys(), std::vector<uint16_t>{kEsc});
  // UINT64_MAX stands for nothing pending, so a caller taking the minimum of several deadlines
  // needs no special case.
  EXPECT_EQ(input.DeadlineUs(), UINT64_MAX);
  // A sequence cut short is Escape and then its characters.
  const std::string cut = "\x1b[1;";
  // The clock goes back to 0 here, which works because nothing is pending from before.
  input.Feed(reinterpret_cast<const uint8_t*>(cut.data()), cut.size(), 0);
  input.Tick(kLater);
  EXPECT_EQ(Keys(), (std::vector<uint16_t>{kEsc, KeyChar('['), KeyChar('1'), KeyChar(';')}));
}

TEST(TerminalInput, CtrlCIsCtrlBreak) {
  KeyboardClear();
  // The flag must be down first, or a break left by an earlier test would satisfy the check below.
  KeyboardClearBreak();
  TerminalInput input;
  const uint8_t ctrl_c = 0x03;
  input.Feed(&ctrl_c, 1, 0);
  // No Tick comes before these checks: Ctrl-C has to act within Feed. It shows in three places,
  // the pending flag, the parser's own count and a key word in the queue.
  EXPECT_TRUE(KeyboardBreakPending());
  EXPECT_EQ(input.Breaks(), 1u);
  EXPECT_EQ(Keys(), std::vector<uint16_t>{0x0000}) << "the BIOS stores a 0000h key";
  KeyboardClearBreak();
}

// What a caller may send on purpose: numbers of any length, any number of
// parameters. Each sequence is a key or nothing, and the key after it comes.
const Case kHostileCases[] = {
    {"a fifth and later parameter", "\x1b[;;;;;;;99999~x", {kHome, KeyChar('x')}},
    {"a first parameter past any key", "\x1b[99999999999999~x", {KeyChar('x')}},
    {"a modifier past any key", "\x1b[1;99999999999Ax", {KeyChar('x')}},
    {"the parameters past the modifier ignored",
     "\x1b[1;5;99999;99999;99999;99999A",
     {KeyExtended(0x8D)}},
    {"the largest modifier", "\x1b[1;16D\x1b[1;17D", {KeyExtended(0x73)}},
    {"an application-mode modifier past any key", "\x1bO444444444444Ax", {KeyChar('x')}},
    {"an application-mode modifier", "\x1bO5A", {KeyExtended(0x8D)}},
    {"Alt with the editing keys",
     "\x1b[1;3A\x1b[3;3~\x1b[6;3~",
     {KeyExtended(0x98), KeyExtended(0xA3), KeyExtended(0xA1)}},
};

// An empty first parameter counts as 1, which is why ESC [ ;;;;;;;99999~ is Home. Modifier 16 is 1
// plus all four modifier bits and still gives Ctrl-Left, 73h; 17 is past the range and its
// sequence gives no key.
TEST(TerminalInput, NumbersAndParametersOfAnySize) {
  for (const Case& c : kHostileCases) EXPECT_EQ(Parse(c.bytes), c.keys) << c.what;
  // 4 to 61 empty parameters before a long number: a key while the sequence
  // is of a length a key may have, dropped whole past it.
  for (int n = 4; n <= 61; ++n) {
    // The length is n + 8: two bytes of introducer, n semicolons and the six of "99999~", so the
    // loop covers 12 to 69 bytes. It tests both sides of the limit only while kMaxSequence lies
    // within that range.
    const std::string sequence = "\x1b[" + std::string(static_cast<size_t>(n), ';') + "99999~";
    const std::vector<uint16_t> keys = sequence.size() <= TerminalInput::kMaxSequence
                                           ? std::vector<uint16_t>{kHome, KeyChar('x')}
                                           : std::vector<uint16_t>{KeyChar('x')};
    // The added x shows that the parser is back to plain text straight after the sequence, whether
    // it was a key or dropped.
    EXPECT_EQ(Parse(sequence + "x"), keys) << n << " semicolons";
  }
}

// The runs of 100 and 200 must stay longer than kMaxSequence, or these become ordinary sequences:
// the one of empty parameters would then be Home. The byte that ends an overlong sequence goes
// with it, even a carriage return, so Enter is not among the expected keys.
const Case kTooLongCases[] = {
    {"CSI", "\x1b[" + std::string(200, '1') + "Ax", {KeyChar('x')}},
    {"CSI of empty parameters", "\x1b[" + std::string(100, ';') + "~x", {KeyChar('x')}},
    {"CSI ended by a control character", "\x1b[" + std::string(100, '2') + "\ry", {KeyChar('y')}},
    {"SS3", "\x1bO" + std::string(100, '7') + "Bx", {KeyChar('x')}},
};

TEST(TerminalInput, ASequenceTooLongIsDroppedWhole) {
  for (const Case& c : kTooLongCases) EXPECT_EQ(Parse(c.bytes), c.keys) << c.what;
  // One never ended is dropped up to the timeout: what comes later are keys.
  KeyboardClear();
  TerminalInput input;
  const std::string endless = "\x1b[" + std::string(100, '1');
  input.Feed(reinterpret_cast<const uint8_t*>(endless.data()), endless.size(), 0);
  // Being over the length does not cancel the wait, otherwise a sequence that never ends would
  // swallow input for good.
  EXPECT_EQ(input.DeadlineUs(), TerminalInput::kEscapeTimeoutUs);
  input.Tick(kLater);
  EXPECT_EQ(input.DeadlineUs(), UINT64_MAX);
  // The letter a can itself end a CSI sequence, so if the dropping were still going on, only b
  // would arrive.
  input.Feed(reinterpret_cast<const uint8_t*>("ab"), 2, kLater);
  EXPECT_EQ(Keys(), (std::vector<uint16_t>{KeyChar('a'), KeyChar('b')}));
}

// The bytes are taken as code page 437 and Telnet commands are acted on. The break count is read
// from the parser, so clearing the pending flag afterwards does not change it.
std::vector<uint16_t> ParseTelnet(const std::string& bytes, uint32_t* breaks = nullptr) {
  KeyboardClear();
  KeyboardClearBreak();
  TerminalInput input;
  input.SetTelnet(true);
  input.SetCp437(true);
  input.Feed(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0);
  // This ends a key sequence but not a Telnet command, whose wait is longer, so a case has to
  // close its subnegotiation or run past the cap.
  input.Tick(kLater);
  if (breaks != nullptr) *breaks = input.Breaks();
  KeyboardClearBreak();
  return Keys();
}

constexpr size_t kSubCap = TerminalInput::kMaxSubnegotiation;
// Joining these with + keeps their hex escapes apart from text such as "ab", whose letters are hex
// digits.
const std::string kIacSb = "\xff\xfa", kIacSe = "\xff\xf0";

TEST(TerminalInput, TelnetSubnegotiationsAreCapped) {
  // The cap counts the bytes after IAC SB. With kSubCap of them and no end, the next byte is
  // ordinary input again: a and b become keys and 03h a break. An escaped IAC pair uses up two of
  // the count.
  const Case cases[] = {
      {"the longest one, ended",
       kIacSb + std::string(kSubCap, 'x') + kIacSe + "ab",
       {KeyChar('a'), KeyChar('b')}},
      {"one past the cap: data from there on",
       kIacSb + std::string(kSubCap, 'x') + "ab",
       {KeyChar('a'), KeyChar('b')}},
      {"IAC IAC inside counts twice", kIacSb + std::string(kSubCap, '\xff') + "c", {KeyChar('c')}},
      {"Ctrl-C inside one is no key", kIacSb + "\x03" + kIacSe + "d", {KeyChar('d')}},
      {"Ctrl-C past the cap is Ctrl-Break", kIacSb + std::string(kSubCap, 'x') + "\x03", {0x0000}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTelnet(c.bytes), c.keys) << c.what;
  uint32_t breaks = 0;
  ParseTelnet(kIacSb + std::string(kSubCap, 'x') + "\x03", &breaks);
  EXPECT_EQ(breaks, 1u);
}

TEST(TerminalInput, ATelnetCommandLeftUnfinishedEndsAtTheTimeout) {
  // The four stops are inside a subnegotiation, after a bare IAC, after IAC WILL with its option
  // still to come, and after an IAC within a subnegotiation.
  for (const std::string& unfinished :
       {kIacSb + "\x18" + "abc", std::string("\xff"), std::string("\xff\xfb"), kIacSb + "\xff"}) {
    KeyboardClear();
    TerminalInput input;
    input.SetTelnet(true);
    input.Feed(reinterpret_cast<const uint8_t*>(unfinished.data()), unfinished.size(), 0);
    EXPECT_EQ(input.DeadlineUs(), TerminalInput::kTelnetTimeoutUs);
    // A pause as long as a key sequence's wait does not end it.
    input.Tick(kLater);
    EXPECT_EQ(input.DeadlineUs(), TerminalInput::kTelnetTimeoutUs);
    input.Tick(kTelnetLater);
    EXPECT_EQ(input.DeadlineUs(), UINT64_MAX);
    // If a command were still open, x would be taken as part of it and not as a key.
    input.Feed(reinterpret_cast<const uint8_t*>("xy"), 2, kTelnetLater);
    EXPECT_EQ(Keys(), (std::vector<uint16_t>{KeyChar('x'), KeyChar('y')}))
        << unfinished.size() << " bytes unfinished";
    // Bytes that come after the wait are keys even when no Tick came between.
    KeyboardClear();
    TerminalInput untimed;
    untimed.SetTelnet(true);
    untimed.Feed(reinterpret_cast<const uint8_t*>(unfinished.data()), unfinished.size(), 0);
    // Feed has to compare its own time with the deadline before it looks at the first byte.
    untimed.Feed(reinterpret_cast<const uint8_t*>("xy"), 2, kTelnetLater);
    EXPECT_EQ(Keys(), (std::vector<uint16_t>{KeyChar('x'), KeyChar('y')}))
        << unfinished.size() << " bytes unfinished, no Tick";
  }
}

// Megabytes of random bytes, in every mode: a moment later keys are keys again
// and Ctrl-C is Ctrl-Break.
TEST(TerminalInput, AfterAFloodKeysAMomentLaterAreActedOn) {
  // The fixed seed gives the same bytes in each run, while the generator carries on between modes,
  // so each mode gets a flood of its own.
  std::mt19937 random(24);
  std::vector<uint8_t> flood(2 << 20);
  for (int mode = 0; mode < 4; ++mode) {
    // Bit 0 selects Telnet and bit 1 code page 437: 0 is neither, 3 is both.
    const bool telnet = mode & 1, cp437 = mode & 2;
    for (uint8_t& b : flood) b = static_cast<uint8_t>(random());
    TerminalInput input;
    input.SetTelnet(telnet);
    input.SetCp437(cp437);
    input.Feed(flood.data(), flood.size(), 0);
    input.Tick(kTelnetLater);
    EXPECT_EQ(input.DeadlineUs(), UINT64_MAX);
    // Clearing comes after the Tick, since that may still turn the flood's unfinished tail into
    // keys.
    KeyboardClear();
    KeyboardClearBreak();
    // The flood holds 03h bytes of its own, so only the increase in the count is checked.
    const uint32_t breaks = input.Breaks();
    input.Feed(reinterpret_cast<const uint8_t*>("a\x03"), 2, 1'000'000);
    EXPECT_EQ(Keys(), (std::vector<uint16_t>{KeyChar('a'), 0x0000}))
        << "telnet " << telnet << ", code page 437 " << cp437;
    EXPECT_EQ(input.Breaks(), breaks + 1);
    KeyboardClearBreak();
  }
}

}  // namespace
