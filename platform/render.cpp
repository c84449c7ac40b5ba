/*
 * Turns the emulated card's state into 0x00RRGGBB pixels without changing that state. RenderFrame
 * picks a renderer by video mode; the renderer sets the frame's size, resolves its colours through
 * the DAC into a small table, then looks pixels up there. Text, CGA and planar modes go through
 * the palette registers first, while mode 13h indexes the DAC directly. Blinking depends on the
 * frame count alone.
 */
#include "platform/render.h"

#include <cstdio>

#include "platform/vga.h"

namespace {

uint32_t Expand(const uint8_t* rgb) {
  // 6-bit DAC values to 8 bits, so that 63 becomes 255.
  auto up = [](uint8_t v) { return static_cast<uint32_t>((v << 2) | (v >> 4)); };
  // Entries must stay within 0-63: 64 would shift to 256 and spill into the next channel.
  return up(rgb[0]) << 16 | up(rgb[1]) << 8 | up(rgb[2]);
}

void RenderText(Frame& frame, uint32_t frame_count) {
  frame.width = 720;
  frame.height = 400;
  uint32_t colours[16];
  for (int i = 0; i < 16; ++i) colours[i] = TextColourRgb(static_cast<uint8_t>(i));
  const bool blink_visible = BlinkVisible(frame_count);
  int cursor_first = 0, cursor_last = -1;
  const bool cursor = CursorBlinkOn(frame_count) && CursorLines(cursor_first, cursor_last);
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 80; ++column) {
      const uint8_t* cell = &Vga.text_memory[(row * 80 + column) * 2];
      const uint8_t c = cell[0], attribute = cell[1];
      const uint32_t bg = colours[(attribute >> 4) & 7];
      uint32_t fg = colours[attribute & 0x0F];
      // A blinking character in its hidden phase is painted in its own background, so the cell
      // keeps its colour.
      if ((attribute & 0x80) && !blink_visible) fg = bg;
      // Line-drawing characters extend into the ninth column.
      const bool wide = c >= 0xC0 && c <= 0xDF;
      const bool cursor_here = cursor && column == Vga.cursor_column && row == Vga.cursor_row;
      for (int line = 0; line < 16; ++line) {
        uint32_t* out = &frame.pixels[(row * 16 + line) * 720 + column * 9];
        if (cursor_here && line >= cursor_first && line <= cursor_last) {
          // Takes the attribute's foreground rather than fg, which may equal bg by now, so a
          // hidden blinking character does not hide the cursor too.
          for (int x = 0; x < 9; ++x) out[x] = colours[attribute & 0x0F];
          continue;
        }
        const uint8_t bits = kTextFont8x16[c * 16 + line];
        for (int x = 0; x < 8; ++x) out[x] = (bits & (0x80 >> x)) ? fg : bg;
        out[8] = (wide && (bits & 1)) ? fg : bg;
      }
    }
  }
}

void RenderLinear(Frame& frame) {
  frame.width = 320;
  frame.height = 200;
  uint32_t colours[256];
  for (int i = 0; i < 256; ++i) colours[i] = Expand(Vga.dac[i]);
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
    // Even rows lie in the first 8 KB bank and odd rows in the second: row 3 starts at 0x2000 +
    // 80.
    const uint8_t* line = &Vga.text_memory[(y & 1) * 0x2000 + (y >> 1) * 80];
    for (int x = 0; x < frame.width; ++x) {
      // The leftmost pixel sits in the highest bits: at 2 bits per pixel, x = 1 gives shift 4.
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
      // Plane p holds bit p of the colour number, so a pixel set in planes 0 and 2 only is colour
      // 5.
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
