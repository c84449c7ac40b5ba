#include "ansi/ansi.h"

#include "platform/runtime/console.h"

ShortString PendingSequence;
uint8_t BoldOffset = 0;
uint8_t BlinkOffset = 0;
uint8_t SavedAnsiColumn = 1;
uint8_t SavedAnsiRow = 1;
uint8_t DefaultForeground = 7;
uint8_t DefaultBackground = 0;
bool BellEnabled = true;

const uint8_t AnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

namespace {

constexpr uint8_t kEsc = 0x1B;
constexpr uint8_t kBel = 0x07, kTab = 0x09, kLf = 0x0A, kFf = 0x0C, kCr = 0x0D;
// A rendition takes up to six fields; further ones are ignored.
constexpr int kRenditionFields = 6;

bool IsFinal(uint8_t c) {
  switch (c) {
    case 'J':
    case 'D':
    case 'C':
    case 'A':
    case 'B':
    case 'H':
    case 'm':
    case 'f':
    case 's':
    case 'u':
    case 'K':
    case kCr:
      return true;
    default:
      return false;
  }
}

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}

bool HasSemicolon(const ShortString& text) {
  for (int i = 1; i <= text.length; ++i) {
    if (text.At(i) == ';') return true;
  }
  return false;
}

// Field `number` (from 1) of a parameter text split at every ";"; false when
// the text has fewer fields.
bool Field(const ShortString& parameters, int number, ShortString& field) {
  field.length = 0;
  int current = 1;
  for (int i = 1; i <= parameters.length; ++i) {
    const uint8_t c = parameters.At(i);
    if (c == ';') {
      if (current == number) return true;
      ++current;
    } else if (current == number) {
      field.Append(c);
    }
  }
  return current == number;
}

uint8_t WindowHeight() {
  return static_cast<uint8_t>(WindowBottom() - WindowTop() + 1);
}

// The console takes 8-bit coordinates: what is computed goes in as its low 8
// bits, and a position outside the window leaves the cursor where it is.
void MoveTo(int column, int row) {
  MoveCursor(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
}

// A count for A, B, C and D: 1 when there is none or it is out of range.
int Count(const ShortString& parameters, int limit) {
  int n = 1;
  if (parameters.length > 0) n = ParameterValue(parameters);
  if (n < 1 || n > limit) n = 1;
  return n;
}

// One line of scrolling at the bottom of the window, in the current attribute.
void ScrollFromLastRow() {
  MoveTo(1, WindowHeight());
  ConsoleWriteLine();
}

}  // namespace

void AnsiInit() {
  PendingSequence.length = 0;
  BoldOffset = 0;
  BlinkOffset = 0;
  SavedAnsiColumn = 1;
  SavedAnsiRow = 1;
  DefaultForeground = 7;
  DefaultBackground = 0;
  BellEnabled = true;
}

void AnsiWrite(const ShortString& text) {
  for (int i = 1; i <= text.length; ++i) {
    const uint8_t c = text.At(i);
    if (PendingSequence.length == 0) {
      if (c == kEsc) {
        PendingSequence.Append(c);
      } else {
        WritePlain(c);
      }
    } else if (PendingSequence.Append(c) && IsFinal(c)) {
      // A full sequence takes nothing more, so no final character can end it.
      RunSequence(PendingSequence);
      PendingSequence.length = 0;
    }
  }
}

void WritePlain(uint8_t c) {
  switch (c) {
    case kCr:
      MoveTo(1, CursorRow());
      break;
    case kLf: {
      // The new line, and a row scrolled in below the window, come in light
      // grey on black whatever the colours are.
      const uint8_t column = CursorColumn();
      const uint8_t attribute = TextAttribute;
      SetTextColor(7);
      SetBackColor(0);
      ConsoleWriteLine();
      MoveTo(column, CursorRow());
      TextAttribute = attribute;
      break;
    }
    case kFf:
      ClearWindow();
      break;
    case kBel:
      if (BellEnabled) {
        SoundOn(800);
        DelayMs(50);
        SoundOn(1600);
        DelayMs(50);
        SoundOff();
      }
      break;
    case kTab:
      ConsoleWrite("        ");
      break;
    case 0:
      break;
    default:
      ConsoleWriteChar(c);
      break;
  }
}

void RunSequence(const ShortString& sequence) {
  if (sequence.length == 0) return;
  const ShortString parameters = ParameterText(sequence);
  const uint8_t height = WindowHeight();
  int n = 1;
  switch (sequence.At(sequence.length)) {
    case 'K':
      ClearToLineEnd();
      break;
    case 'm':
      SetRendition(parameters);
      break;
    case 'f':
      PlaceCursor(parameters);
      break;
    case 'H':
      if (HasSemicolon(parameters)) {
        PlaceCursor(parameters);
        break;
      }
      if (parameters.length > 0) n = ParameterValue(parameters);
      // A row below the window scrolls one line instead of stopping at the edge.
      if (n > height) {
        ScrollFromLastRow();
      } else {
        MoveTo(1, n);
      }
      break;
    case 'B': {
      n = Count(parameters, height);
      // Past the last row the window scrolls one line, whatever the count.
      if (CursorRow() + n > height) {
        const uint8_t column = CursorColumn();
        ScrollFromLastRow();
        MoveTo(column, height);
      } else {
        MoveTo(CursorColumn(), CursorRow() + n);
      }
      break;
    }
    case 'A':
      MoveTo(CursorColumn(), CursorRow() - Count(parameters, height));
      break;
    case 'C':
      MoveTo(CursorColumn() + Count(parameters, 80), CursorRow());
      break;
    case 'D':
      MoveTo(CursorColumn() - Count(parameters, 80), CursorRow());
      break;
    case 'J':
      // Only the whole-screen clear; the blink offset survives it.
      if (parameters.length == 1 && parameters.At(1) == '2') {
        SetTextColor(DefaultForeground);
        SetBackColor(DefaultBackground);
        BoldOffset = 0;
        ClearWindow();
      }
      break;
    case 's':
      SavedAnsiColumn = CursorColumn();
      SavedAnsiRow = CursorRow();
      break;
    case 'u':
      MoveTo(SavedAnsiColumn, SavedAnsiRow);
      break;
    default:  // CR: the sequence and the CR are consumed
      break;
  }
}

// Row and column from the first two fields; further ones are ignored.
void PlaceCursor(const ShortString& parameters) {
  ShortString field;
  int row = 0, column = 0;
  if (Field(parameters, 1, field)) row = ParameterValue(field);
  if (Field(parameters, 2, field)) column = ParameterValue(field);
  // A missing or zero coordinate keeps the current one.
  if (row == 0) row = CursorRow();
  if (column == 0) column = CursorColumn();
  MoveTo(column, row);
}

void SetRendition(const ShortString& parameters) {
  ShortString field;
  for (int number = 1; number <= kRenditionFields && Field(parameters, number, field); ++number) {
    const int v = ParameterValue(field);
    if (v == 0) {
      SetTextColor(7);
      SetBackColor(0);
      BoldOffset = 0;
      BlinkOffset = 0;
    } else if (v == 1) {
      BoldOffset = 8;
      SetBright();
    } else if (v == 5) {
      // Blink takes effect with the next foreground colour only.
      BlinkOffset = 128;
    } else if (v == 7) {
      TextAttribute = static_cast<uint8_t>(~TextAttribute);
    } else if (v == 8) {
      SetTextColor(0);
      SetBackColor(0);
    } else if (v >= 30 && v <= 37) {
      SetTextColor(static_cast<uint8_t>(BoldOffset + BlinkOffset + AnsiColour[v - 30]));
    } else if (v >= 40 && v <= 47) {
      SetBackColor(AnsiColour[v - 40]);
    }
  }
}

ShortString ParameterText(const ShortString& sequence) {
  ShortString parameters;
  for (int i = 1; i <= sequence.length; ++i) {
    const uint8_t c = sequence.At(i);
    if (IsDigit(c) || c == ';') parameters.Append(c);
  }
  return parameters;
}

int16_t ParameterValue(const ShortString& field) {
  if (field.length == 0) return 0;
  constexpr int64_t kLargest = 2147483647;
  int64_t value = 0;
  for (int i = 1; i <= field.length; ++i) {
    const uint8_t c = field.At(i);
    if (!IsDigit(c)) return 0;
    value = value * 10 + (c - '0');
    if (value > kLargest) return 0;
  }
  // Taken modulo 65536 and read as signed.
  return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF));
}
