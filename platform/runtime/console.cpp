/*
 * Keeps a text window on the emulated 80x25 screen and feeds keys to the program. Characters pass
 * through PutChar, which stores them in Vga.text_memory, moves the cursor through
 * BiosSetCursorPosition and scrolls the window when the cursor drops below it. The cursor itself
 * lives in Vga, in 0-based screen coordinates; MoveCursor, CursorColumn and CursorRow convert to
 * and from 1-based window ones. Text writes and ReadKeyCode first run CheckBreak, which can end
 * the program.
 */
#include "platform/runtime/console.h"

#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/sound.h"
#include "platform/hardware/vga.h"
#include "platform/services/bios.h"

uint8_t TextAttribute = 0x07;

namespace {

constexpr int kColumns = 80, kRows = 25;
// Window corners, 0-based screen coordinates.
int WindowLeft = 0, WindowTopRow = 0, WindowRight = kColumns - 1, WindowBottomRow = kRows - 1;
// Second half of a key whose character byte is 0: for key 0x4800 ReadKeyCode returns 0 first and
// 0x48 on the next call.
uint8_t PendingScanCode = 0;
bool ScanCodePending = false;
uint32_t LastKeyPollEpoch = UINT32_MAX;

uint8_t* Cell(int column, int row) {
  return &Vga.text_memory[(row * kColumns + column) * 2];
}

void FillCells(int column, int row, int count) {
  for (int i = 0; i < count; ++i) {
    Cell(column + i, row)[0] = ' ';
    Cell(column + i, row)[1] = TextAttribute;
  }
  ++Vga.changes;
}

void ScrollWindowUp() {
  const int width = WindowRight - WindowLeft + 1;
  for (int row = WindowTopRow; row < WindowBottomRow; ++row) {
    // Going from the top down reads each row before it is overwritten; the width is doubled to
    // take the attribute bytes along.
    for (int i = 0; i < width * 2; ++i) Cell(WindowLeft, row)[i] = Cell(WindowLeft, row + 1)[i];
  }
  FillCells(WindowLeft, WindowBottomRow, width);
}

// Ctrl-Break is acted on at the next write or key read. A program that
// writes on without waiting still takes input meanwhile (a close, a break).
void CheckBreak() {
  MachinePoll();
  if (!KeyboardBreakPending()) return;
  // The break is cleared before the write below, since ConsoleWrite calls CheckBreak again and
  // would recurse for as long as it stayed pending.
  KeyboardClearBreak();
  KeyboardClear();
  ScanCodePending = false;
  ConsoleWrite("^C\r\n");
  MachineExit(255);
}

void Beep() {
  SoundOn(800);
  DelayMs(200);
  SoundOff();
}

void PutChar(uint8_t c) {
  int column = Vga.cursor_column, row = Vga.cursor_row;
  switch (c) {
    case '\r':
      column = WindowLeft;
      break;
    case '\n':
      ++row;
      break;
    case '\b':
      if (column > WindowLeft) --column;
      break;
    case 7:
      Beep();
      break;
    default:
      Cell(column, row)[0] = c;
      Cell(column, row)[1] = TextAttribute;
      ++Vga.changes;
      // Wrapping happens at once, not at the next character: writing at column 79, row 24 of a
      // full-screen window scrolls it and leaves the cursor at column 0, row 24.
      if (++column > WindowRight) {
        column = WindowLeft;
        ++row;
      }
      break;
  }
  if (row > WindowBottomRow) {
    ScrollWindowUp();
    row = WindowBottomRow;
  }
  BiosSetCursorPosition(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
}

}  // namespace

void ConsoleStartup(bool set_text_mode) {
  // The mode set clears text memory, so it has to come before the attribute is read from the cell
  // under the cursor.
  if (set_text_mode && !CurrentModeInfo().text) BiosSetVideoMode(0x03);
  WindowLeft = 0;
  WindowTopRow = 0;
  WindowRight = kColumns - 1;
  WindowBottomRow = kRows - 1;
  TextAttribute = Cell(Vga.cursor_column, Vga.cursor_row)[1] & 0x7F;
}

void ConsoleWrite(std::string_view text) {
  CheckBreak();
  for (char c : text) PutChar(static_cast<uint8_t>(c));
}

void ConsoleWrite(const ShortString& text) {
  ConsoleWrite(text.View());
}

void ConsoleWriteChar(uint8_t c) {
  CheckBreak();
  PutChar(c);
}

void ConsoleWriteLine(std::string_view text) {
  ConsoleWrite(text);
  ConsoleWrite("\r\n");
}

void ConsoleWriteLine(const ShortString& text) {
  ConsoleWriteLine(text.View());
}

void ClearWindow() {
  for (int row = WindowTopRow; row <= WindowBottomRow; ++row) {
    FillCells(WindowLeft, row, WindowRight - WindowLeft + 1);
  }
  BiosSetCursorPosition(static_cast<uint8_t>(WindowLeft), static_cast<uint8_t>(WindowTopRow));
}

void ClearToLineEnd() {
  FillCells(Vga.cursor_column, Vga.cursor_row, WindowRight - Vga.cursor_column + 1);
}

void MoveCursor(uint8_t column, uint8_t row) {
  const int x = WindowLeft + column - 1, y = WindowTopRow + row - 1;
  // Column 0 needs its own test: x would be WindowLeft - 1, which the right-edge test lets
  // through. Row 0 is alike.
  if (column < 1 || row < 1 || x > WindowRight || y > WindowBottomRow) return;
  BiosSetCursorPosition(static_cast<uint8_t>(x), static_cast<uint8_t>(y));
}

uint8_t CursorColumn() {
  return static_cast<uint8_t>(Vga.cursor_column - WindowLeft + 1);
}
uint8_t CursorRow() {
  return static_cast<uint8_t>(Vga.cursor_row - WindowTopRow + 1);
}

// Colours from 16 up turn blinking on: 20 over attribute 0x17 gives 0x10 | 4 | 0x80 = 0x94. Lower
// ones turn it off, as the 0x70 mask drops bit 7.
void SetTextColor(uint8_t colour) {
  if (colour < 16) {
    TextAttribute = static_cast<uint8_t>((TextAttribute & 0x70) | colour);
  } else {
    TextAttribute = static_cast<uint8_t>((TextAttribute & 0x70) | (colour & 0x0F) | 0x80);
  }
}

void SetBackColor(uint8_t colour) {
  TextAttribute = static_cast<uint8_t>((TextAttribute & 0x8F) | ((colour & 7) << 4));
}

void SetBright() {
  TextAttribute |= 0x08;
}

uint8_t WindowTop() {
  return static_cast<uint8_t>(WindowTopRow);
}
uint8_t WindowBottom() {
  return static_cast<uint8_t>(WindowBottomRow);
}

void SetTextMode(uint16_t mode) {
  BiosSetVideoMode(static_cast<uint8_t>(mode));
  WindowLeft = 0;
  WindowTopRow = 0;
  WindowRight = kColumns - 1;
  WindowBottomRow = kRows - 1;
}

bool KeyWaiting() {
  if (ScanCodePending || KeyboardCount() > 0) return true;
  // Asked again with no wait in between: the program is polling for a key,
  // so let the host sleep until input arrives.
  if (MachineWaitEpoch() == LastKeyPollEpoch) MachineIdle();
  // Stored after MachineIdle, whose wait may move the epoch; with the older value kept, the next
  // poll might not be seen as a repeat.
  LastKeyPollEpoch = MachineWaitEpoch();
  return ScanCodePending || KeyboardCount() > 0;
}

uint8_t ReadKeyCode() {
  CheckBreak();
  if (ScanCodePending) {
    ScanCodePending = false;
    return PendingScanCode;
  }
  uint16_t key = 0;
  while (!KeyboardPop(key)) MachineIdle();
  // A break that arrived during the wait is acted on before the key is handed over.
  CheckBreak();
  const uint8_t c = static_cast<uint8_t>(key & 0xFF);
  if (c == 0) {
    PendingScanCode = static_cast<uint8_t>(key >> 8);
    ScanCodePending = true;
  }
  return c;
}

void DelayMs(uint16_t milliseconds) {
  MachineSleepUntilUs(MachineNowUs() + static_cast<uint64_t>(milliseconds) * 1000);
}

void SoundOn(uint16_t frequency_hz) {
  // The test also keeps 0 out of the division below.
  if (frequency_hz < 19) return;  // the timer divisor would not fit in 16 bits
  SpeakerOn(static_cast<uint16_t>(kTimerClockHz / frequency_hz));
}

void SoundOff() {
  SpeakerOff();
}
