#include "platform/hardware/screen_view.h"

#include "platform/hardware/vga.h"

uint32_t DacColourRgb(const uint8_t* rgb) {
  // 6-bit DAC values to 8 bits, so that 63 becomes 255.
  auto up = [](uint8_t v) { return static_cast<uint32_t>((v << 2) | (v >> 4)); };
  return up(rgb[0]) << 16 | up(rgb[1]) << 8 | up(rgb[2]);
}

uint32_t TextColourRgb(uint8_t colour) {
  return DacColourRgb(Vga.dac[Vga.palette_registers[colour & 15] & 0x3F]);
}

bool BlinkVisible(uint32_t frame_count) {
  return (frame_count / 16) % 2 == 0;
}
bool CursorBlinkOn(uint32_t frame_count) {
  return (frame_count / 8) % 2 == 0;
}

namespace {

// Whether the cursor, drawn over its cell, covers a dot that is not already
// in its colour in some phase of blinking text.
bool CursorShows() {
  int first = 0, last = -1;
  if (!CursorLines(first, last) || Vga.cursor_column >= 80 || Vga.cursor_row >= 25) return false;
  const uint8_t* cell = &Vga.text_memory[(Vga.cursor_row * 80 + Vga.cursor_column) * 2];
  const uint32_t fg = TextColourRgb(cell[1] & 0x0F), bg = TextColourRgb((cell[1] >> 4) & 7);
  if (fg == bg) return false;
  if (cell[1] & 0x80) return true;  // its dots turn to background in the off phase
  for (int line = first; line <= last; ++line) {
    const uint8_t bits = kTextFont8x16[cell[0] * 16 + line];
    if (bits != 0xFF || !VgaWideGlyph(cell[0])) return true;
  }
  return false;
}

// Whether some blinking cell has a dot in a foreground that differs from its background.
bool TextBlinkShows() {
  for (int i = 0; i < 80 * 25; ++i) {
    const uint8_t c = Vga.text_memory[i * 2], attribute = Vga.text_memory[i * 2 + 1];
    if (!(attribute & 0x80)) continue;
    if (TextColourRgb(attribute & 0x0F) == TextColourRgb((attribute >> 4) & 7)) continue;
    for (int line = 0; line < 16; ++line) {
      if (kTextFont8x16[c * 16 + line] != 0) return true;
    }
  }
  return false;
}

}  // namespace

uint32_t VisibleBlinks() {
  // Worked out once per state of the card: a waiting program asks often.
  static uint32_t known_changes = 0, known = 0;
  static bool valid = false;
  if (valid && known_changes == Vga.changes) return known;
  known = 0;
  if (CurrentModeInfo().text) {
    if (CursorShows()) known |= kCursorBlinks;
    if (TextBlinkShows()) known |= kTextBlinks;
  }
  known_changes = Vga.changes;
  valid = true;
  return known;
}

uint32_t VisibleBlinkPhase(uint32_t frame_count) {
  const uint32_t blinks = VisibleBlinks();
  uint32_t phase = 0;
  if ((blinks & kCursorBlinks) && CursorBlinkOn(frame_count)) phase |= kCursorBlinks;
  if ((blinks & kTextBlinks) && BlinkVisible(frame_count)) phase |= kTextBlinks;
  return phase;
}

uint32_t NextBlinkChange(uint32_t frame_count) {
  const uint32_t blinks = VisibleBlinks();
  if (blinks == 0) return 0;
  const uint32_t period = (blinks & kCursorBlinks) ? 8 : 16;
  return (frame_count / period + 1) * period;
}

bool CursorLines(int& first, int& last) {
  const int start = (Vga.cursor_shape >> 8) & 0x1F, end = Vga.cursor_shape & 0x1F;
  if ((Vga.cursor_shape & 0x2000) || start > end) return false;
  // The BIOS scales shapes given for an 8-line cell to the 16-line VGA cell.
  if (end < 8) {
    first = start * 2 + 1;
    last = end * 2;
    if (first > last) first = last;
  } else {
    first = start;
    last = end > 15 ? 15 : end;
  }
  return first <= 15;
}

ScreenView ScreenViewAt(uint32_t frame_count) {
  ScreenView view;
  view.frame_count = frame_count;
  view.mode = Vga.mode;
  view.text = CurrentModeInfo().text;
  view.cells = Vga.text_memory;
  view.cursor_column = Vga.cursor_column;
  view.cursor_row = Vga.cursor_row;
  view.cursor_shown = CursorLines(view.cursor_first_line, view.cursor_last_line) &&
                      view.cursor_column < kViewTextColumns && view.cursor_row < kViewTextRows;
  return view;
}
