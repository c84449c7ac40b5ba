// The text console: writing, wrapping, scrolling, the window, the attribute
// setters, keys, Ctrl-Break, delays and the speaker.
#include "platform/runtime/console.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/sound.h"
#include "platform/hardware/vga.h"
#include "platform/services/bios.h"
#include "tests/support/test_machine.h"

namespace {

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestMachine();
    KeyboardClear();
    // A break left pending by an earlier test would end the program at the next key read or write,
    // so it is dropped before the loop below calls ReadKeyCode.
    KeyboardClearBreak();
    // A wait between the polls, or the console takes them for a program waiting for a key.
    DelayMs(1);
    // An extended key is read in two halves, so one pass may take only part of a key; the loop
    // goes on until KeyWaiting reports nothing left.
    while (KeyWaiting()) {
      ReadKeyCode();
      DelayMs(1);
    }
    SetTextMode(3);
    TextAttribute = 0x07;
  }
};

// Columns and rows count from 1, as in MoveCursor, and each cell is two bytes, character then
// attribute. Cell (80, 1) is at byte 158 and (1, 2) at byte 160. Nothing checks the range.
char CharAt(int column, int row) {
  return static_cast<char>(Vga.text_memory[((row - 1) * 80 + column - 1) * 2]);
}
uint8_t AttributeAt(int column, int row) {
  return Vga.text_memory[((row - 1) * 80 + column - 1) * 2 + 1];
}

TEST_F(ConsoleTest, StartupTakesTheAttributeUnderTheCursorWithoutBlink) {
  // The offset counts from 0, so row 2, column 5 is the cell that MoveCursor(6, 3) selects.
  // Startup clears only bit 7, the blink bit: 9Eh becomes 1Eh.
  Vga.text_memory[(2 * 80 + 5) * 2 + 1] = 0x9E;
  MoveCursor(6, 3);
  ConsoleStartup();
  EXPECT_EQ(TextAttribute, 0x1E);
}

TEST_F(ConsoleTest, StartupForTextModeLeavesGraphicsModes) {
  BiosSetVideoMode(0x13);
  ConsoleStartup(true);
  EXPECT_EQ(Vga.mode, 0x03);
  BiosSetVideoMode(0x13);
  ConsoleStartup(false);
  EXPECT_EQ(Vga.mode, 0x13);
}

TEST_F(ConsoleTest, WritesInTheAttributeAndWrapsAtTheRightEdge) {
  TextAttribute = 0x1F;
  // Two cells are left in the row: 'a' and 'b' fill columns 79 and 80, 'c' goes to column 1 of row
  // 2, and the cursor ends behind it in column 2.
  MoveCursor(79, 1);
  ConsoleWrite("abc");
  EXPECT_EQ(CharAt(79, 1), 'a');
  EXPECT_EQ(CharAt(80, 1), 'b');
  EXPECT_EQ(CharAt(1, 2), 'c');
  EXPECT_EQ(AttributeAt(1, 2), 0x1F);
  EXPECT_EQ(CursorColumn(), 2);
  EXPECT_EQ(CursorRow(), 2);
}

TEST_F(ConsoleTest, ControlCharacters) {
  struct Case {
    const char* text;
    int column, row;
  };
  // The numbers are the cursor position after the text. A line feed alone keeps the column, so
  // "abc\n" ends at column 4 of row 2; a backspace stops at column 1; a tab takes one cell like a
  // letter.
  const Case cases[] = {
      {"abc\r", 1, 1}, {"abc\n", 4, 2}, {"abc\r\n", 1, 2},
      {"ab\b", 2, 1},  {"\b\b", 1, 1},  {"a\tb", 4, 1},
  };
  for (const Case& c : cases) {
    // Each case needs an empty screen and the cursor at the top left. The last case stays on the
    // screen, which the check after the loop relies on.
    SetTextMode(3);
    ConsoleWrite(c.text);
    EXPECT_EQ(CursorColumn(), c.column) << c.text;
    EXPECT_EQ(CursorRow(), c.row) << c.text;
  }
  // TAB is no control character for the console: it is drawn.
  EXPECT_EQ(CharAt(2, 1), '\t');
}

TEST_F(ConsoleTest, BellBeepsAndDrawsNothing) {
  const uint64_t before = MachineNowUs();
  ConsoleWrite("\a");
  // The beep takes virtual time inside ConsoleWrite, and the speaker is silent again by the time
  // the call returns.
  EXPECT_GT(MachineNowUs(), before);
  EXPECT_EQ(CharAt(1, 1), ' ');
  EXPECT_FALSE(SpeakerSounding());
}

TEST_F(ConsoleTest, ScrollsBelowTheLastRowWithTheCurrentAttribute) {
  MoveCursor(1, 1);
  ConsoleWrite("top");
  MoveCursor(1, 25);
  ConsoleWrite("bottom");
  // The attribute changes only after both texts are written, so 4Eh in row 25 can come only from
  // the row that the scroll brought in.
  TextAttribute = 0x4E;
  ConsoleWriteLine();
  EXPECT_EQ(CursorRow(), 25);
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CharAt(1, 24), 'b');
  EXPECT_NE(CharAt(1, 1), 't');
  EXPECT_EQ(CharAt(1, 25), ' ');
  EXPECT_EQ(AttributeAt(80, 25), 0x4E);
  // A wrap in the last column of the last row scrolls too.
  MoveCursor(80, 25);
  ConsoleWrite("xy");
  EXPECT_EQ(CharAt(80, 24), 'x');
  EXPECT_EQ(CharAt(1, 25), 'y');
}

TEST_F(ConsoleTest, ClearingUsesTheAttribute) {
  ConsoleWrite("hello world");
  MoveCursor(6, 1);
  TextAttribute = 0x30;
  ClearToLineEnd();
  EXPECT_EQ(CharAt(5, 1), 'o');
  EXPECT_EQ(CharAt(6, 1), ' ');
  EXPECT_EQ(AttributeAt(80, 1), 0x30);
  EXPECT_EQ(AttributeAt(5, 1), 0x07);
  EXPECT_EQ(CursorColumn(), 6);
  TextAttribute = 0x21;
  ClearWindow();
  EXPECT_EQ(AttributeAt(40, 13), 0x21);
  EXPECT_EQ(CursorColumn(), 1);
  EXPECT_EQ(CursorRow(), 1);
}

TEST_F(ConsoleTest, MoveCursorIgnoresPositionsOutsideTheWindow) {
  MoveCursor(10, 5);
  // The first four cases each break one bound of columns 1 to 80 and rows 1 to 25, the last breaks
  // both. A refused move leaves both coordinates alone; nothing is clamped to the edge.
  const struct { int column, row; } outside[] = {{0, 5}, {10, 0}, {81, 5}, {10, 26}, {255, 255}};
  for (const auto& p : outside) {
    MoveCursor(static_cast<uint8_t>(p.column), static_cast<uint8_t>(p.row));
    EXPECT_EQ(CursorColumn(), 10);
    EXPECT_EQ(CursorRow(), 5);
  }
  MoveCursor(80, 25);
  EXPECT_EQ(CursorColumn(), 80);
  // Unlike cursor positions, the window's edges count from 0, so rows 1 to 25 are reported as 0
  // and 24.
  EXPECT_EQ(WindowTop(), 0);
  EXPECT_EQ(WindowBottom(), 24);
}

TEST_F(ConsoleTest, AttributeSetters) {
  struct Case {
    uint8_t before;
    void (*set)(uint8_t);
    uint8_t value;
    uint8_t after;
  };
  // SetTextColor keeps the background and takes blink from bit 4 of the colour: 20 is 16 + 4, so
  // 17h becomes 94h, while 4 clears the blink of 9Fh. SetBackColor keeps blink and foreground and
  // uses three bits: 12 becomes 4, so 0Eh turns into 4Eh.
  const Case cases[] = {
      {0x9F, SetTextColor, 4, 0x14}, {0x17, SetTextColor, 20, 0x94}, {0x17, SetTextColor, 31, 0x9F},
      {0x8E, SetBackColor, 3, 0xBE}, {0x0E, SetBackColor, 12, 0x4E}, {0x70, SetTextColor, 15, 0x7F},
  };
  for (const Case& c : cases) {
    TextAttribute = c.before;
    c.set(c.value);
    EXPECT_EQ(TextAttribute, c.after) << "from " << int(c.before) << " with " << int(c.value);
  }
  TextAttribute = 0x11;
  // Bright is bit 3 of the foreground: 11h with 08h set is 19h.
  SetBright();
  EXPECT_EQ(TextAttribute, 0x19);
}

TEST_F(ConsoleTest, ExtendedKeysComeAsZeroThenTheScanCode) {
  KeyboardPush(KeyExtended(kScanUp));
  KeyboardPush(KeyChar('x'));
  EXPECT_TRUE(KeyWaiting());
  EXPECT_EQ(ReadKeyCode(), 0);
  EXPECT_TRUE(KeyWaiting()) << "the second half waits";
  EXPECT_EQ(ReadKeyCode(), kScanUp);
  EXPECT_EQ(ReadKeyCode(), 'x');
}

TEST_F(ConsoleTest, KeysTypedAheadAreNeverLost) {
  // Far more keys than the 15 a PC BIOS buffer holds. The letters repeat after 26, so a lost key
  // shifts the sequence and fails the read loop.
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(KeyboardPush(KeyChar(static_cast<uint8_t>('a' + i % 26))));
  DelayMs(1000);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(ReadKeyCode(), 'a' + i % 26);
}

TEST_F(ConsoleTest, CtrlBreakEndsWithCaretCAt255AtTheNextKeyRead) {
  // The key is typed before the break, yet the read must not return it: a pending break goes first
  // and discards the buffer.
  KeyboardPush(KeyChar('q'));
  KeyboardBreak();
  EXPECT_TRUE(KeyWaiting());
  MoveCursor(1, 10);
  try {
    ReadKeyCode();
    // Reached only if ReadKeyCode returns; FAIL leaves the test at once, so the checks after the
    // catch run only when ProgramExit was thrown.
    FAIL() << "the program should have ended";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 255);
  }
  EXPECT_EQ(CharAt(1, 10), '^');
  EXPECT_EQ(CharAt(2, 10), 'C');
  EXPECT_EQ(CursorRow(), 11);
  EXPECT_EQ(KeyboardCount(), 0) << "the keyboard buffer is emptied";
}

TEST_F(ConsoleTest, CtrlBreakEndsAtTheNextWrite) {
  KeyboardBreak();
  try {
    ConsoleWrite("x");
    FAIL() << "the program should have ended";
  } catch (const ProgramExit& e) {
    EXPECT_EQ(e.code, 255);
  }
  EXPECT_EQ(CharAt(1, 1), '^');
}

TEST_F(ConsoleTest, DelayWaitsVirtualTimeWithoutSpinning) {
  const uint64_t before = MachineNowUs();
  DelayMs(20);
  EXPECT_EQ(MachineNowUs() - before, 20000u);
}

TEST_F(ConsoleTest, SpeakerToneUsesTheTimerDivisor) {
  // The divisor has 16 bits: 1193180 / 18 is 66287, above 65535, while 19 Hz gives 62798. A tone
  // that does not fit leaves the speaker silent.
  SoundOn(18);
  EXPECT_FALSE(SpeakerSounding()) << "below 19 Hz the divisor does not fit";
  SoundOn(800);
  EXPECT_TRUE(SpeakerSounding());
  // The inner division is an integer one, as the timer takes whole divisors: 800 Hz gives 1491,
  // which sounds at about 800.25 Hz.
  EXPECT_NEAR(SpeakerFrequencyHz(), 1193180.0 / (1193180 / 800), 1e-9);
  SoundOff();
  EXPECT_FALSE(SpeakerSounding());
}

}  // namespace
