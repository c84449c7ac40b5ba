/*
 * Draws the emulated card's screen by reading the global Vga and keeping nothing between calls.
 * RenderFrame picks a routine by video mode; that routine sets the frame's size, builds a table of
 * RGB colours, then turns video memory into dots through it. Rows are packed at the mode's own
 * width, not at kMaxFrameWidth, so readers must step by frame.width. IndexedScreenOf shares the
 * mode 13h colour table but leaves the lookup to its caller.
 */
#include "platform/display/render.h"

#include <cstdio>
#include <cstring>

#include "platform/hardware/vga.h"

namespace {

// Each glyph line as eight all-ones or all-zero masks: a line of a cell is
// then background ^ (difference & mask), without a branch per dot.
struct GlyphMasks {
  alignas(16) uint32_t dots[256][8];
  constexpr GlyphMasks() : dots() {
    for (int bits = 0; bits < 256; ++bits) {
      // The top bit is the leftmost dot: for bits 0xA0, entries 0 and 2 are all ones and the other
      // six zero.
      for (int x = 0; x < 8; ++x) dots[bits][x] = (bits & (0x80 >> x)) ? 0xFFFFFFFFu : 0;
    }
  }
};
constexpr GlyphMasks kGlyphMasks;
// Four dots at once (the compiler's vector type: SSE2 on x86-64, NEON on Arm).
using Dots4 = uint32_t __attribute__((vector_size(16)));

void RenderText(Frame& frame, uint32_t frame_count) {
  frame.width = 720;
  frame.height = 400;
  uint32_t colours[16];
  for (int i = 0; i < 16; ++i) colours[i] = TextColourRgb(static_cast<uint8_t>(i));
  const bool blink_visible = BlinkVisible(frame_count);
  // The range starts empty, last below first; it is used only when CursorLines returned true.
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
      // In the hidden blink phase the foreground equals the background, so the difference is 0 and
      // the glyph vanishes without a test per dot.
      const uint32_t fg =
          (attribute & 0x80) && !blink_visible ? bg[column] : colours[attribute & 0x0F];
      diff[column] = fg ^ bg[column];
      glyph[column] = &kTextFont8x16[cell[0] * 16];
      ninth[column] = VgaWideGlyph(cell[0]) ? 1 : 0;
    }
    for (int line = 0; line < 16; ++line) {
      uint32_t* out = &frame.pixels[(row * 16 + line) * 720];
      for (int column = 0; column < 80; ++column, out += 9) {
        const uint8_t bits = glyph[column][line];
        Dots4 left, right;
        std::memcpy(&left, &kGlyphMasks.dots[bits][0], sizeof left);
        std::memcpy(&right, &kGlyphMasks.dots[bits][4], sizeof right);
        // Adding a scalar to a zero vector copies it into all four lanes.
        const Dots4 b = Dots4{} + bg[column], d = Dots4{} + diff[column];
        left = b ^ (d & left);
        right = b ^ (d & right);
        // Cells are 9 dots apart, so most are not 16-byte aligned; memcpy makes the unaligned
        // store legal.
        std::memcpy(out, &left, sizeof left);
        std::memcpy(out + 4, &right, sizeof right);
        // Subtracting from zero turns 1 into an all-ones mask and leaves 0 as it is, so the ninth
        // dot repeats bit 0 or stays background.
        out[8] = bg[column] ^ (diff[column] & (0u - (ninth[column] & bits)));
      }
    }
    // Drawn after the row's glyphs, which would otherwise overwrite it. A cursor row outside 0 to
    // 24 matches no row; the column needs its own check.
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
  for (int i = 0; i < 256; ++i) colours[i] = DacColourRgb(Vga.dac[i]);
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
  for (int i = 0; i < 16; ++i) colours[i] = DacColourRgb(Vga.dac[Vga.palette_registers[i] & 0x3F]);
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
      // The leftmost pixel is in the highest bits: at 2 bits per pixel, x = 5 is in byte 1 with
      // shift 8 - 2 * 2 = 4.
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
        // Plane p supplies bit p of the colour number: a dot set in planes 0 and 2 only gives 5.
        if (Vga.planes[p][offset] & bit) v |= 1 << p;
      }
      frame.pixels[y * 640 + x] = colours[v];
    }
  }
}

}  // namespace

bool IndexedScreenOf(IndexedScreen& screen) {
  if (Vga.mode != 0x13) return false;
  screen.width = 320;
  screen.height = 200;
  // Points into live video memory, so later writes there show through; the colours are a copy
  // taken now.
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
