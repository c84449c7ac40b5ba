/*
 * Runs one edit as a loop that takes a key, passes it through each check in turn and ends on a
 * move, Enter, Escape or a full field. The buffer and the cells on screen change together, so the
 * cursor stands just after the last character. The shared colours and blank character must be set
 * before the first call. The text is returned apart from the result, which tells the caller where
 * to go next.
 */
#include "appform/editor.h"

#include "platform/hardware/keyboard.h"
#include "platform/runtime/console.h"

uint8_t FieldTextColor = 0;
uint8_t FieldBackColor = 0;
uint8_t BlankColor = 0;
uint8_t BlankChar = 0;

namespace {

constexpr uint8_t kEscape = 27, kEnter = 13, kBackspace = 8;

bool IsRejected(uint8_t ch) {
  for (uint8_t rejected : RejectedChars) {
    if (ch == rejected) return true;
  }
  return false;
}

}  // namespace

ShortString EditField(uint8_t column, uint8_t row, uint8_t maxLength, bool showInitial,
                      ShortString initialText, bool autoAdvance, EditResult& result) {
  result = 0;
  ShortString buffer;
  MoveCursor(column, row);
  SetTextColor(FieldTextColor);
  SetBackColor(FieldBackColor);
  if (showInitial) {
    ConsoleWrite(initialText);
    buffer = initialText;
  }

  bool done = false;
  while (!done) {
    result = 0;
    while (!KeyWaiting()) {
    }
    const uint8_t ch = ReadKeyCode();
    if (ch == 0) {
      // The scan code is looked at here only; ch stays 0, so no extended key is stored.
      const uint8_t scan = ReadKeyCode();
      if (scan == kScanLeft || scan == kScanUp) {
        result = Previous;
        done = true;
      } else if (scan == kScanRight || scan == kScanDown) {
        result = Next;
        done = true;
      }
    }
    if (ch == kEscape) {
      result = Finish;
      done = true;
    }
    if (ch == kEnter) {
      result = Next;
      done = true;
    }
    if (ch == kBackspace && buffer.length > 0) {
      --buffer.length;
      // Writing the blank moves the cursor right again, hence the second step back: from column 20
      // to 19, blank, 20, then 19.
      MoveCursor(static_cast<uint8_t>(CursorColumn() - 1), CursorRow());
      SetTextColor(BlankColor);
      ConsoleWriteChar(BlankChar);
      SetTextColor(FieldTextColor);
      MoveCursor(static_cast<uint8_t>(CursorColumn() - 1), CursorRow());
    }
    // Zero, Enter, Escape and Backspace reach this check too, and RejectedChars keeps them out of
    // the buffer.
    if (!IsRejected(ch) && buffer.length < maxLength && !done) {
      buffer.Append(ch);
      ConsoleWriteChar(ch);
    }
    // Runs after every key, so a full field turns even Up, Left and Escape into Next.
    if (buffer.length == maxLength && autoAdvance) {
      result = Next;
      done = true;
    }
  }
  return buffer;
}
