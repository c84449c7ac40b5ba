// The renderer: every mode into RGB through palette registers and DAC.
#include "platform/display/render.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/hardware/vga.h"
#include "platform/services/bios.h"
#include "tests/support/test_machine.h"

namespace {

// Holds the picture of the latest RenderFrame. Its width is also the row stride in Pixel, so after
// a mode change it must be rendered again before dots are read.
Frame frame;

class RenderTest : public ::testing::Test {
 protected:
  void SetUp() override { StartTestMachine(); }
};

// Coordinates count from 0 and rows follow each other without padding. Colours compare as 0xRRGGBB
// with a zero top byte.
uint32_t Pixel(int x, int y) {
  return frame.pixels[y * frame.width + x];
}

// Column and row count from 0. The bytes go straight into text memory and Vga.changes is not
// raised, so tests that ask about blinks raise it themselves.
void PutCell(int column, int row, uint8_t c, uint8_t attribute) {
  Vga.text_memory[(row * 80 + column) * 2] = c;
  Vga.text_memory[(row * 80 + column) * 2 + 1] = attribute;
}

TEST_F(RenderTest, TextCellsAreNineDotsWideAndLineCharactersFillTheNinth) {
  BiosSetVideoMode(0x03);
  // Bit 13 of the shape hides the cursor, which could otherwise cover dots of the cells under
  // test.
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
    // Only the rows where the eighth dot is lit belong to the line. Counting them keeps the test
    // from passing when the character was not drawn at all.
    if (Pixel(7, y) != yellow) continue;
    ++line_rows;
    EXPECT_EQ(Pixel(8, y), yellow) << "the line runs through the ninth dot";
  }
  EXPECT_GT(line_rows, 0);
  // Cells start at multiples of 9, so the ninth dot of cell 1 is x = 17 and that of cell 3 is x =
  // 35.
  for (int y = 0; y < 16; ++y) EXPECT_EQ(Pixel(9 + 8, y), yellow);
  for (int y = 0; y < 16; ++y) EXPECT_EQ(Pixel(27 + 8, y), blue);
  EXPECT_EQ(Pixel(0, 399), 0x000000);
}

TEST_F(RenderTest, BlinkingTextShowsBackgroundInItsOffPhase) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x2000);
  // 9Fh is blink, blue background and bright white. The full block makes any dot of the cell a
  // foreground dot, so one pixel tells the phase: visible at frame 0, hidden at 16.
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
  // The same lines as before with the hide bit added, drawn at frame 0, where the blink alone
  // would show the cursor.
  BiosSetCursorShape(0x2607);
  RenderFrame(frame, 0);
  EXPECT_EQ(Pixel(x, top + 13), 0x000000) << "hidden";
}

TEST_F(RenderTest, TextColoursFollowPaletteRegistersAndDac) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x2000);
  PutCell(0, 0, 0xDB, 0x06);
  // Text colour 6 reaches DAC entry 20 through its palette register, so entry 20 is changed, not
  // entry 6. Six-bit levels widen to eight: 63 becomes FFh and 31 becomes 7Dh.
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
  // Odd CGA rows start at 2000h. Each pixel takes two bits, leftmost in the highest: 3 is white, 1
  // cyan, 2 magenta and 0 black. Pixel (0, 0) stays black, which shows that the even rows were not
  // touched.
  Vga.text_memory[0x2000] = 0b11'01'10'00;  // row 1, pixels 0-3
  RenderFrame(frame, 0);
  ASSERT_EQ(frame.width, 320);
  EXPECT_EQ(Pixel(0, 1), 0xFFFFFF);
  EXPECT_EQ(Pixel(1, 1), 0x55FFFF);
  EXPECT_EQ(Pixel(2, 1), 0xFF55FF);
  EXPECT_EQ(Pixel(3, 1), 0x000000);
  EXPECT_EQ(Pixel(0, 0), 0x000000);

  BiosSetVideoMode(0x10);
  // A row is 80 bytes and bit 7 is its leftmost pixel. Planes 0 and 2 contribute 1 and 4 to the
  // colour number.
  Vga.planes[0][80 * 349] = 0x80;
  Vga.planes[2][80 * 349] = 0x80;  // colour 5, magenta
  RenderFrame(frame, 0);
  ASSERT_EQ(frame.height, 350);
  EXPECT_EQ(Pixel(0, 349), 0xAA00AA);
  EXPECT_EQ(Pixel(1, 349), 0x000000);
}

// The text screen dot by dot, the way VGA builds it, for comparison.
uint32_t ModelTextDot(int x, int y, uint32_t frame_count) {
  const int row = y / 16, line = y % 16, column = x / 9, dot = x % 9;
  const uint8_t c = Vga.text_memory[(row * 80 + column) * 2];
  const uint8_t attribute = Vga.text_memory[(row * 80 + column) * 2 + 1];
  // The background has only three bits because bit 7 of the attribute is the blink flag.
  const uint32_t fg = TextColourRgb(attribute & 15), bg = TextColourRgb((attribute >> 4) & 7);
  int first = 0, last = -1;
  // CursorLines must run before the line comparisons, since it fills first and last. The cursor is
  // decided before the text, so it shows in the foreground colour even while blinking text is in
  // its off phase.
  if (CursorBlinkOn(frame_count) && CursorLines(first, last) && row == Vga.cursor_row &&
      column == Vga.cursor_column && line >= first && line <= last)
    return fg;
  const uint8_t bits = kTextFont8x16[c * 16 + line];
  const bool wide = c >= 0xC0 && c <= 0xDF;
  // The font has eight bits a line. The ninth dot repeats the lowest bit for C0h to DFh and is
  // background for the rest.
  const bool set = dot < 8 ? (bits & (0x80 >> dot)) != 0 : wide && (bits & 1);
  const bool shown = !(attribute & 0x80) || BlinkVisible(frame_count);
  return set && shown ? fg : bg;
}

TEST_F(RenderTest, TextScreensOfEveryCharacterAndColourMatchTheDotModel) {
  BiosSetVideoMode(0x03);
  uint32_t seed = 12345;
  // The fixed seed makes a failure repeatable. Bits 16 to 23 are used because the low bits of such
  // a generator repeat after short periods.
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0xFF; };
  const struct {
    uint16_t shape;
    uint8_t column, row;
  } cursors[] = {{0x0607, 0, 0}, {0x000F, 79, 24}, {0x0E0F, 40, 12}, {0x2000, 3, 3}};
  for (const auto& cursor : cursors) {
    for (int i = 0; i < 4000; ++i) Vga.text_memory[i] = static_cast<uint8_t>(next());
    BiosSetCursorShape(cursor.shape);
    BiosSetCursorPosition(cursor.column, cursor.row);
    Vga.dac[20][0] = static_cast<uint8_t>(next() & 63);  // colour 6 through its own entry
    // The four counts cover each pairing of the phases: both on at 0, only text on at 8, only the
    // cursor on at 16, both off at 24.
    for (uint32_t frames : {0u, 8u, 16u, 24u}) {
      RenderFrame(frame, frames);
      // Wrong dots are summed and checked once a picture, so a failure gives one message instead
      // of up to 288,000.
      int wrong = 0;
      for (int y = 0; y < 400; ++y) {
        for (int x = 0; x < 720; ++x) wrong += Pixel(x, y) != ModelTextDot(x, y, frames);
      }
      EXPECT_EQ(wrong, 0) << "cursor " << std::hex << cursor.shape << " frame " << frames;
    }
  }
}

TEST_F(RenderTest, BlinksCountOnlyWhereTheyChangeADot) {
  // A blink counts only if its two phases differ in some dot. A cursor over a full block paints
  // foreground on foreground, but once that block blinks, its off phase uncovers the background
  // and the cursor shows. Attributes 00h and 91h have equal foreground and background, so nothing
  // can change.
  const struct {
    const char* what;
    uint16_t cursor_shape;
    uint8_t column, character, attribute;
    uint32_t blinks;
  } cases[] = {
      {"cursor over a blank", 0x0607, 0, ' ', 0x07, kCursorBlinks},
      {"cursor over a letter", 0x0607, 0, 'A', 0x1E, kCursorBlinks},
      {"hidden cursor", 0x2607, 0, ' ', 0x07, 0},
      {"cursor outside the screen", 0x0607, 80, ' ', 0x07, 0},
      {"cursor over a full block", 0x000F, 0, 0xDB, 0x07, 0},
      {"cursor over a full block that blinks", 0x000F, 0, 0xDB, 0x87, kCursorBlinks | kTextBlinks},
      {"cursor in its cell's background colour", 0x0607, 0, 'A', 0x00, 0},
      {"blinking letter", 0x2000, 0, 'A', 0x87, kTextBlinks},
      {"blinking blank", 0x2000, 0, ' ', 0x87, 0},
      {"blinking letter in its background's colour", 0x2000, 0, 'A', 0x91, 0},
  };
  for (const auto& c : cases) {
    BiosSetVideoMode(0x03);
    BiosSetCursorShape(c.cursor_shape);
    BiosSetCursorPosition(c.column, 0);
    PutCell(0, 0, c.character, c.attribute);
    // PutCell wrote the memory directly, so the change is announced by hand before VisibleBlinks
    // is asked.
    ++Vga.changes;
    EXPECT_EQ(VisibleBlinks(), c.blinks) << c.what;
    // Where no blink shows, the picture is the same in every phase.
    if (c.blinks == 0) {
      RenderFrame(frame, 0);
      // One static frame serves all cases and keeps a picture of more than a megabyte off the
      // stack.
      static Frame other;
      for (uint32_t frames : {8u, 16u, 24u}) {
        RenderFrame(other, frames);
        EXPECT_EQ(0, std::memcmp(frame.pixels, other.pixels, 720 * 400 * 4)) << c.what;
      }
    }
  }
  BiosSetVideoMode(0x13);
  EXPECT_EQ(VisibleBlinks(), 0u) << "graphics modes have no blinks";
}

TEST_F(RenderTest, NextBlinkChangeIsTheNextPhaseOfTheBlinksThatShow) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x0607);
  ++Vga.changes;
  EXPECT_EQ(NextBlinkChange(0), 8u);
  // The answer is the first phase change strictly after the given frame: 7 gives 8, but 8 itself
  // gives 16.
  EXPECT_EQ(NextBlinkChange(7), 8u);
  EXPECT_EQ(NextBlinkChange(8), 16u);
  BiosSetCursorShape(0x2000);
  PutCell(5, 5, 'A', 0x8F);
  ++Vga.changes;
  // With the cursor hidden only the text's 16-frame phases remain, so frame 8 is passed over.
  EXPECT_EQ(NextBlinkChange(3), 16u);
  EXPECT_EQ(NextBlinkChange(16), 32u);
  EXPECT_EQ(VisibleBlinkPhase(0), kTextBlinks);
  EXPECT_EQ(VisibleBlinkPhase(16), 0u);
  EXPECT_EQ(VisibleBlinkPhase(8), kTextBlinks) << "the hidden cursor's phase is no change";
  PutCell(5, 5, ' ', 0x07);
  ++Vga.changes;
  // With no visible blink left there is no next change, and 0 says so; callers must not take it
  // for a frame number.
  EXPECT_EQ(NextBlinkChange(3), 0u);
}

}  // namespace
