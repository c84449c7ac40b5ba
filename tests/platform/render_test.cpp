// The renderer: every mode into RGB through palette registers and DAC.
#include "platform/render.h"

#include <gtest/gtest.h>

#include "platform/bios.h"
#include "platform/vga.h"
#include "tests/support/test_machine.h"

namespace {

Frame frame;

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { StartTestMachine(); }
};

uint32_t Pixel(int x, int y) {
  return frame.pixels[y * frame.width + x];
}

void PutCell(int column, int row, uint8_t c, uint8_t attribute) {
  Vga.text_memory[(row * 80 + column) * 2] = c;
  Vga.text_memory[(row * 80 + column) * 2 + 1] = attribute;
}

TEST_F(RenderTest, TextCellsAreNineDotsWideAndLineCharactersFillTheNinth) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x2000);
  PutCell(0, 0, 0xC4, 0x1E);  // horizontal line: joins its neighbour
  PutCell(1, 0, 0xDB, 0x1E);  // full block, also in the line range
  PutCell(2, 0, 'X', 0x1E);
  PutCell(3, 0, 0xB1, 0x1E);  // shade: outside C0h-DFh, ninth column stays background
  RenderFrame(frame, 0);
  ASSERT_EQ(frame.width, 720);
  ASSERT_EQ(frame.height, 400);
  const uint32_t yellow = 0xFFFF55, blue = 0x0000AA;
  int line_rows = 0;
  for (int y = 0; y < 16; ++y) {
    if (Pixel(7, y) != yellow) continue;
    ++line_rows;
    EXPECT_EQ(Pixel(8, y), yellow) << "the line runs through the ninth dot";
  }
  EXPECT_GT(line_rows, 0);
  for (int y = 0; y < 16; ++y) EXPECT_EQ(Pixel(9 + 8, y), yellow);
  for (int y = 0; y < 16; ++y) EXPECT_EQ(Pixel(27 + 8, y), blue);
  EXPECT_EQ(Pixel(0, 399), 0x000000);
}

TEST_F(RenderTest, BlinkingTextShowsBackgroundInItsOffPhase) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x2000);
  PutCell(0, 0, 0xDB, 0x9F);
  RenderFrame(frame, 0);
  EXPECT_EQ(Pixel(3, 3), 0xFFFFFF);
  RenderFrame(frame, 16);
  EXPECT_EQ(Pixel(3, 3), 0x0000AA);
}

TEST_F(RenderTest, CursorIsDrawnInItsShapeAndBlinks) {
  BiosSetVideoMode(0x03);
  BiosSetCursorPosition(5, 2);
  BiosSetCursorShape(0x0607);
  RenderFrame(frame, 0);
  const int x = 5 * 9 + 2, top = 2 * 16;
  EXPECT_EQ(Pixel(x, top + 12), 0x000000);
  EXPECT_EQ(Pixel(x, top + 13), 0xAAAAAA);
  EXPECT_EQ(Pixel(x, top + 14), 0xAAAAAA);
  EXPECT_EQ(Pixel(x, top + 15), 0x000000);
  RenderFrame(frame, 8);
  EXPECT_EQ(Pixel(x, top + 13), 0x000000) << "off phase";
  BiosSetCursorShape(0x2607);
  RenderFrame(frame, 0);
  EXPECT_EQ(Pixel(x, top + 13), 0x000000) << "hidden";
}

TEST_F(RenderTest, TextColoursFollowPaletteRegistersAndDac) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x2000);
  PutCell(0, 0, 0xDB, 0x06);
  Vga.dac[20][0] = 63;
  Vga.dac[20][1] = 0;
  Vga.dac[20][2] = 31;
  RenderFrame(frame, 0);
  EXPECT_EQ(Pixel(2, 2), 0xFF007D);
}

TEST_F(RenderTest, Mode13hPixelsAreDacEntries) {
  BiosSetVideoMode(0x13);
  Vga.linear[320 * 199 + 319] = 40;
  Vga.linear[0] = 15;
  RenderFrame(frame, 0);
  ASSERT_EQ(frame.width, 320);
  EXPECT_EQ(Pixel(319, 199), 0xFF0000);
  EXPECT_EQ(Pixel(0, 0), 0xFFFFFF);
  EXPECT_EQ(Pixel(1, 0), 0x000000);
}

TEST_F(RenderTest, CgaAndPlanarModes) {
  BiosSetVideoMode(0x04);
  Vga.text_memory[0x2000] = 0b11'01'10'00;  // row 1, pixels 0-3
  RenderFrame(frame, 0);
  ASSERT_EQ(frame.width, 320);
  EXPECT_EQ(Pixel(0, 1), 0xFFFFFF);
  EXPECT_EQ(Pixel(1, 1), 0x55FFFF);
  EXPECT_EQ(Pixel(2, 1), 0xFF55FF);
  EXPECT_EQ(Pixel(3, 1), 0x000000);
  EXPECT_EQ(Pixel(0, 0), 0x000000);

  BiosSetVideoMode(0x10);
  Vga.planes[0][80 * 349] = 0x80;
  Vga.planes[2][80 * 349] = 0x80;  // colour 5, magenta
  RenderFrame(frame, 0);
  ASSERT_EQ(frame.height, 350);
  EXPECT_EQ(Pixel(0, 349), 0xAA00AA);
  EXPECT_EQ(Pixel(1, 349), 0x000000);
}

}  // namespace
