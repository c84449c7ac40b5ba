#include "platform/display/render.h"

#include <cstdio>
#include <cstring>

#include "platform/display/screen_view.h"
#include "platform/hardware/vga.h"

namespace {

uint32_t Expand(const uint8_t* rgb) {
  // 6-bit DAC values to 8 bits, so that 63 becomes 255.
  auto up = [](uint8_t v) { return static_cast<uint32_t>((v << 2) | (v >> 4)); };
  return up(rgb[0]) << 16 | up(rgb[1]) << 8 | up(rgb[2]);
}

// Each glyph line as eight all-ones or all-zero masks: a line of a cell is
// then background ^ (difference & mask), without a branch per dot.
struct GlyphMasks {
  alignas(16) uint32_t dots[256][8];
  constexpr GlyphMasks() : dots() {
    for (int bits = 0; bits < 256; ++bits) {
      for (int x = 0; x < 8; ++x) dots[bits][x] = (bits & (0x80 >> x)) ? 0xFFFFFFFFu : 0;
    }
  }
};
constexpr GlyphMasks kGlyphMasks;
// Four dots at once (the compiler's vector type: SSE2 on x86-64, NEON on Arm).
using Dots4 = uint32_t __attribute__((vector_size(16)));

// Line-drawing characters extend into the ninth column.
bool Wide(uint8_t c) {
  return c >= 0xC0 && c <= 0xDF;
}

void RenderText(Frame& frame, uint32_t frame_count) {
  frame.width = 720;
  frame.height = 400;
  uint32_t colours[16];
  for (int i = 0; i < 16; ++i) colours[i] = TextColourRgb(static_cast<uint8_t>(i));
  const bool blink_visible = BlinkVisible(frame_count);
  int cursor_first = 0, cursor_last = -1;
  const bool cursor = CursorBlinkOn(frame_count) && CursorLines(cursor_first, cursor_last);
  // Row by row, so that the 16 lines of a text row are written in order.
  for (int row = 0; row < 25; ++row) {
    uint32_t bg[80], diff[80];
    const uint8_t* glyph[80];
    uint32_t ninth[80];  // mask of the ninth dot: bit 0 of the line, for wide characters
    for (int column = 0; column < 80; ++column) {
      const uint8_t* cell = &Vga.text_memory[(row * 80 + column) * 2];
      const uint8_t attribute = cell[1];
      bg[column] = colours[(attribute >> 4) & 7];
      const uint32_t fg =
          (attribute & 0x80) && !blink_visible ? bg[column] : colours[attribute & 0x0F];
      diff[column] = fg ^ bg[column];
      glyph[column] = &kTextFont8x16[cell[0] * 16];
      ninth[column] = Wide(cell[0]) ? 1 : 0;
    }
    for (int line = 0; line < 16; ++line) {
      uint32_t* out = &frame.pixels[(row * 16 + line) * 720];
      for (int column = 0; column < 80; ++column, out += 9) {
        const uint8_t bits = glyph[column][line];
        Dots4 left, right;
        std::memcpy(&left, &kGlyphMasks.dots[bits][0], sizeof left);
        std::memcpy(&right, &kGlyphMasks.dots[bits][4], sizeof right);
        const Dots4 b = Dots4{} + bg[column], d = Dots4{} + diff[column];
        left = b ^ (d & left);
        right = b ^ (d & right);
        std::memcpy(out, &left, sizeof left);
        std::memcpy(out + 4, &right, sizeof right);
        out[8] = bg[column] ^ (diff[column] & (0u - (ninth[column] & bits)));
      }
    }
    if (cursor && row == Vga.cursor_row && Vga.cursor_column < 80) {
      const uint8_t attribute = Vga.text_memory[(row * 80 + Vga.cursor_column) * 2 + 1];
      for (int line = cursor_first; line <= cursor_last; ++line) {
        uint32_t* out = &frame.pixels[(row * 16 + line) * 720 + Vga.cursor_column * 9];
        for (int x = 0; x < 9; ++x) out[x] = colours[attribute & 0x0F];
      }
    }
  }
}

void LinearColours(uint32_t* colours) {
  for (int i = 0; i < 256; ++i) colours[i] = Expand(Vga.dac[i]);
}

void RenderLinear(Frame& frame) {
  frame.width = 320;
  frame.height = 200;
  uint32_t colours[256];
  LinearColours(colours);
  for (int i = 0; i < 320 * 200; ++i) frame.pixels[i] = colours[Vga.linear[i]];
}

// Colour through the attribute controller's palette registers.
void RegisterColours(uint32_t* colours) {
  for (int i = 0; i < 16; ++i) colours[i] = Expand(Vga.dac[Vga.palette_registers[i] & 0x3F]);
}

void RenderCga(Frame& frame, int bits_per_pixel) {
  frame.width = bits_per_pixel == 2 ? 320 : 640;
  frame.height = 200;
  uint32_t colours[16];
  RegisterColours(colours);
  const int per_byte = 8 / bits_per_pixel, mask = (1 << bits_per_pixel) - 1;
  for (int y = 0; y < 200; ++y) {
    const uint8_t* line = &Vga.text_memory[(y & 1) * 0x2000 + (y >> 1) * 80];
    for (int x = 0; x < frame.width; ++x) {
      const int shift = 8 - bits_per_pixel * (x % per_byte + 1);
      frame.pixels[y * frame.width + x] = colours[(line[x / per_byte] >> shift) & mask];
    }
  }
}

void RenderPlanar(Frame& frame, int height) {
  frame.width = 640;
  frame.height = height;
  uint32_t colours[16];
  RegisterColours(colours);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < 640; ++x) {
      const int offset = y * 80 + x / 8, bit = 0x80 >> (x & 7);
      int v = 0;
      for (int p = 0; p < 4; ++p) {
        if (Vga.planes[p][offset] & bit) v |= 1 << p;
      }
      frame.pixels[y * 640 + x] = colours[v];
    }
  }
}

}  // namespace

uint32_t TextColourRgb(uint8_t colour) {
  return Expand(Vga.dac[Vga.palette_registers[colour & 15] & 0x3F]);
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
    if (bits != 0xFF || !Wide(cell[0])) return true;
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

bool IndexedScreenOf(IndexedScreen& screen) {
  if (Vga.mode != 0x13) return false;
  screen.width = 320;
  screen.height = 200;
  screen.indices = Vga.linear;
  LinearColours(screen.colours);
  return true;
}

void RenderFrame(Frame& frame, uint32_t frame_count) {
  switch (Vga.mode) {
    case 0x13:
      RenderLinear(frame);
      break;
    case 0x04:
    case 0x05:
      RenderCga(frame, 2);
      break;
    case 0x06:
      RenderCga(frame, 1);
      break;
    case 0x10:
      RenderPlanar(frame, 350);
      break;
    case 0x12:
      RenderPlanar(frame, 480);
      break;
    default:
      RenderText(frame, frame_count);
      break;
  }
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
