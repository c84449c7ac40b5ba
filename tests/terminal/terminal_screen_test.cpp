// What the terminal front end sends, read back through a small terminal:
// every cell and colour of the screen arrives, and only what changed is sent.
#include "platform/frontends/terminal/terminal_screen.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/display/render.h"
#include "platform/frontends/terminal/link_pacing.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/cp437.h"
#include "tests/terminal/vt_grid.h"

namespace {

// Screens are set up in the global Vga state, composed by a TerminalScreen into a string of
// terminal output, and fed to a VtGrid whose cells are compared with what Vga says they should be.
// Both the screen and the grid keep what they have seen, so a second Compose must send just the
// difference and the grid must still end up right. Code that writes to Vga directly raises
// Vga.changes before the next Compose. The last tests call the colour and rate helpers on their
// own, without a grid.
const ColourDepth kDepths[] = {ColourDepth::kDirect, ColourDepth::k256, ColourDepth::k16};

const char* DepthName(ColourDepth d) {
  return d == ColourDepth::kDirect ? "24-bit" : d == ColourDepth::k256 ? "256" : "16";
}

// What the small terminal records for a colour sent at this depth.
uint32_t Expected(uint32_t rgb, ColourDepth depth) {
  // Uses the same quantiser as the sender, so the grid checks show that the chosen colour arrives;
  // whether the choice is right is checked in a test of its own below.
  const uint32_t q = QuantiseColour(rgb, depth);
  if (depth == ColourDepth::kDirect) return Direct(q);
  if (depth == ColourDepth::k256) return Indexed(q);
  // The quantiser numbers the 16 colours as VGA does, with blue in bit 0 and red in bit 2, while
  // ANSI has them the other way round. Brown, 6 or 110 in binary, becomes 3, ANSI yellow. Bit 3,
  // brightness, keeps its place.
  const uint32_t ansi = (q & 1) << 2 | (q & 2) | (q & 4) >> 2;
  return Ansi(ansi | (q & 8));
}

// A text screen with every character and many attribute runs, blink included.
void FillTextScreen() {
  VgaSetMode(0x03);
  for (int i = 0; i < 80 * 25; ++i) {
    // 7 and 256 have no common factor, so any 256 cells in a row hold every character once.
    Vga.text_memory[i * 2] = static_cast<uint8_t>(i * 7);
    // Each attribute lasts three cells. 37 is odd, so the 667 runs pass through all 256
    // attributes; run 4 gives 148, or 94h, which blinks.
    Vga.text_memory[i * 2 + 1] = static_cast<uint8_t>((i / 3) * 37);
  }
  ++Vga.changes;
}

// Checks the grid against the text screen at (left, top): glyph, background
// unless a full block, foreground unless blank.
::testing::AssertionResult ShowsTextScreen(const VtGrid& grid, ColourDepth depth, int left, int top,
                                           uint32_t frame_count) {
  // Stops at the first wrong cell. The message counts cells from 1, left and top count from 0.
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 80; ++column) {
      const uint8_t c = Vga.text_memory[(row * 80 + column) * 2];
      const uint8_t a = Vga.text_memory[(row * 80 + column) * 2 + 1];
      const uint32_t fg = Expected(TextColourRgb(a & 15), depth);
      // The background has three bits only, since bit 7 of the attribute is blink.
      const uint32_t bg = Expected(TextColourRgb((a >> 4) & 7), depth);
      const bool hidden = (a & 0x80) && !BlinkVisible(frame_count);
      const uint32_t glyph = UnicodeFromCp437(c);
      const VtCell& got = grid.At(left + column, top + row);
      // The colours are compared after quantising, so two that differ in the DAC but fall together
      // at 16 colours also count as blank. A blank must arrive as a space, with its foreground
      // left unchecked.
      const bool blank = glyph == ' ' || hidden || fg == bg;
      // A full block covers its background, so the sender may leave any colour there.
      const bool ok = blank             ? got.glyph == ' ' && got.bg == bg
                      : glyph == 0x2588 ? got.glyph == glyph && got.fg == fg
                                        : got.glyph == glyph && got.fg == fg && got.bg == bg;
      if (!ok) {
        return ::testing::AssertionFailure()
               << "cell " << column + 1 << "," << row + 1 << ": char " << int(c) << " attr "
               << int(a) << " shows U+" << std::hex << got.glyph << " fg " << got.fg << " bg "
               << got.bg << ", wants fg " << fg << " bg " << bg;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TerminalScreen, TextScreenArrivesCellForCellAtEveryDepth) {
  for (ColourDepth depth : kDepths) {
    FillTextScreen();
    TerminalScreen screen;
    screen.SetDepth(depth);
    VtGrid grid(80, 25);
    std::string out;
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    EXPECT_TRUE(ShowsTextScreen(grid, depth, 0, 0, 0)) << DepthName(depth);
    EXPECT_EQ(grid.Unknown(), 0);
    EXPECT_EQ(grid.Controls(), 0);
    EXPECT_EQ(grid.Overflows(), 0);
    // Nothing changed: nothing is sent.
    out.clear();
    // Frame 1 is in the same blink phase as frame 0, so the later frame count alone gives no
    // reason to send.
    screen.Compose(out, ScreenViewAt(1));
    EXPECT_EQ(out, "") << DepthName(depth);
  }
}

TEST(TerminalScreen, OnlyChangedCellsAreSent) {
  FillTextScreen();
  // Neither depth nor size is set: this test and others below rely on the defaults of 24-bit
  // colour and 80x25.
  TerminalScreen screen;
  VtGrid grid(80, 25);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  grid.ClearDrawn();
  Vga.text_memory[(10 * 80 + 40) * 2] = 'Q';
  Vga.text_memory[(10 * 80 + 40) * 2 + 1] = 0x1E;
  // The last cell is where a terminal may wrap or scroll. Its attribute stays 42h, green on red
  // without blink, so the new letter is visible in both blink phases.
  Vga.text_memory[(24 * 80 + 79) * 2] = 'Z';
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  // Room for two cursor moves, their colours and two characters, but far less than a row of cells
  // would take.
  EXPECT_LT(out.size(), 120u) << "two cells";
  EXPECT_TRUE(ShowsTextScreen(grid, ColourDepth::kDirect, 0, 0, 0));
  int drawn = 0;
  for (int y = 0; y < 25; ++y)
    for (int x = 0; x < 80; ++x) drawn += grid.At(x, y).drawn;
  // ClearDrawn above leaves only the marks of the second output, so this also catches cells sent
  // again with the content they already had.
  EXPECT_EQ(drawn, 2);
}

TEST(TerminalScreen, AFadeStepRedrawsTheColoursThatChanged) {
  FillTextScreen();
  TerminalScreen screen;
  VtGrid grid(80, 25);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  const size_t full = out.size();
  // Every text colour at half intensity, as a fade step leaves them.
  for (int i = 0; i < 64; ++i)
    for (int k = 0; k < 3; ++k) Vga.dac[i][k] = static_cast<uint8_t>(Vga.dac[i][k] / 2);
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(ShowsTextScreen(grid, ColourDepth::kDirect, 0, 0, 0));
  EXPECT_LT(out.size(), 64u * 1024) << "a full-screen fade step";
  // Nearly every cell shows a colour that changed, so an output much smaller than the first would
  // mean that cells were skipped.
  EXPECT_GT(out.size(), full / 2);
  // Only light grey changes: only cells that show it are sent.
  grid.ClearDrawn();
  // The new value has to differ from the halved one, or nothing would change.
  Vga.dac[7][0] = 50;
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(ShowsTextScreen(grid, ColourDepth::kDirect, 0, 0, 0));
  for (int y = 0; y < 25; ++y) {
    for (int x = 0; x < 80; ++x) {
      if (!grid.At(x, y).drawn) continue;
      const uint8_t a = Vga.text_memory[(y * 80 + x) * 2 + 1];
      // This catches cells sent without need; the ShowsTextScreen check before it catches cells
      // that needed sending and were left out. Attributes 70h and F0h both count, as the blink bit
      // is masked off.
      EXPECT_TRUE((a & 15) == 7 || ((a >> 4) & 7) == 7) << x << "," << y;
    }
  }
}

TEST(TerminalScreen, BlinkingCellsBlinkWithTheFrameCount) {
  VgaSetMode(0x03);
  Vga.text_memory[0] = 'B';
  // 8Fh is bright white on black with the blink bit set.
  Vga.text_memory[1] = 0x8F;
  ++Vga.changes;
  TerminalScreen screen;
  VtGrid grid(80, 25);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_EQ(grid.At(0, 0).glyph, 'B');
  grid.ClearDrawn();
  out.clear();
  // Vga.changes is not raised here, so the frame count alone must make the cell go out again.
  screen.Compose(out, ScreenViewAt(16));  // the hidden phase
  grid.Feed(out);
  EXPECT_EQ(grid.At(0, 0).glyph, ' ');
  EXPECT_TRUE(ShowsTextScreen(grid, ColourDepth::kDirect, 0, 0, 16));
  EXPECT_LT(out.size(), 60u);
}

TEST(TerminalScreen, CursorFollowsPositionAndShape) {
  VgaSetMode(0x03);
  TerminalScreen screen;
  VtGrid grid(80, 25);
  std::string out;
  Vga.cursor_shape = 0x0607;
  Vga.cursor_column = 16;
  Vga.cursor_row = 3;
  ++Vga.changes;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(grid.CursorVisible());
  EXPECT_EQ(grid.CursorX(), 16);
  EXPECT_EQ(grid.CursorY(), 3);
  EXPECT_EQ(grid.CursorStyle(), 3) << "a blinking underline";
  Vga.cursor_shape = 0x2000;
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_FALSE(grid.CursorVisible());
  Vga.cursor_shape = 0x0007;
  // Position and shape change together while the cursor is hidden, so showing it again must also
  // move it.
  Vga.cursor_column = 79;
  Vga.cursor_row = 24;
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(grid.CursorVisible());
  EXPECT_EQ(grid.CursorStyle(), 1) << "a blinking block";
  EXPECT_EQ(grid.CursorX(), 79);
  EXPECT_EQ(grid.CursorY(), 24);
}

TEST(TerminalScreen, LargerTerminalShowsTheScreenCentred) {
  FillTextScreen();
  TerminalScreen screen;
  screen.Resize(100, 30);
  VtGrid grid(100, 30);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  // The margins are (100 - 80) / 2 = 10 columns and (30 - 25) / 2 = 2 rows, rounded down, which
  // leaves the odd row at the bottom.
  EXPECT_TRUE(ShowsTextScreen(grid, ColourDepth::kDirect, 10, 2, 0));
  EXPECT_EQ(grid.Overflows(), 0);
  for (int x = 0; x < 100; ++x) EXPECT_FALSE(grid.At(x, 0).drawn);
}

TEST(TerminalScreen, TooSmallTerminalShowsAMessageUntilEnlarged) {
  // The first two sizes miss by a single column or row. At 12x3 the text of the message is not
  // checked, only that it stays inside the terminal.
  struct Size {
    int columns, rows;
  } sizes[] = {{79, 25}, {80, 24}, {40, 10}, {12, 3}};
  for (const Size& s : sizes) {
    FillTextScreen();
    TerminalScreen screen;
    screen.Resize(s.columns, s.rows);
    EXPECT_TRUE(screen.TooSmall(ScreenViewAt(0)));
    VtGrid grid(s.columns, s.rows);
    std::string out;
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    EXPECT_EQ(grid.Overflows(), 0) << s.columns << "x" << s.rows;
    std::string all;
    // The line break after each row means that a size split over two rows is not found.
    for (int y = 0; y < s.rows; ++y) all += grid.Text(y) + "\n";
    if (s.columns >= 40 && s.rows >= 3) {
      EXPECT_NE(all.find("80x25"), std::string::npos) << all;
      EXPECT_NE(all.find(std::to_string(s.columns) + "x" + std::to_string(s.rows)),
                std::string::npos)
          << all;
    }
    out.clear();
    screen.Compose(out, ScreenViewAt(0));
    EXPECT_EQ(out, "") << "the message is sent once";
  }
  // Vga still holds the text screen that the last pass of the loop filled.
  TerminalScreen screen;
  screen.Resize(60, 20);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  screen.Resize(80, 25);
  EXPECT_FALSE(screen.TooSmall(ScreenViewAt(0)));
  // The grid is new and has not seen the message, so it comes out right only if the change of size
  // makes Compose send the whole screen.
  VtGrid grid(80, 25);
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(ShowsTextScreen(grid, ColourDepth::kDirect, 0, 0, 0));
}

// Mode 13h in four solid quarters: each half-block pixel inside a quarter
// shows its colour; the picture is 4:3, centred; rotating colours redraws it all.
TEST(TerminalScreen, GraphicsModeDrawnWithHalfBlocksAtFourThirds) {
  for (ColourDepth depth : kDepths) {
    VgaSetMode(0x13);
    // Colour 1 is top left, 2 top right, 3 bottom left and 4 bottom right.
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 320; ++x)
        Vga.linear[y * 320 + x] = static_cast<uint8_t>(1 + (y >= 100) * 2 + (x >= 160));
    // DAC values have six bits, so 63 is full intensity and must arrive as FFh.
    const uint8_t colours[5][3] = {{0, 0, 0}, {63, 0, 0}, {0, 63, 0}, {0, 0, 63}, {63, 63, 63}};
    for (int i = 0; i < 5; ++i)
      for (int k = 0; k < 3; ++k) Vga.dac[i][k] = colours[i][k];
    ++Vga.changes;
    TerminalScreen screen;
    screen.SetDepth(depth);
    VtGrid grid(80, 25);
    std::string out;
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    EXPECT_EQ(grid.Unknown(), 0);
    EXPECT_EQ(grid.Overflows(), 0);
    EXPECT_FALSE(grid.CursorVisible());
    // 25 rows of half blocks are 50 pixels high, so 67 columns wide.
    int first = 80, last = -1;
    for (int x = 0; x < 80; ++x) {
      if (grid.At(x, 12).drawn) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
    EXPECT_EQ(last - first + 1, 67) << DepthName(depth);
    // The spare 80 - 67 = 13 columns halve to 6 on the left, so the picture covers columns 6 to
    // 72.
    EXPECT_EQ(first, 6);
    auto expect = [&](int x, int y, uint32_t top, uint32_t bottom) {
      const VtCell& c = grid.At(x, y);
      if (top == bottom) {
        // A cell of one colour may come as a space on that colour, or as another glyph with
        // foreground and background both set to it.
        EXPECT_TRUE(c.glyph == ' ' ? c.bg == top : c.fg == top && c.bg == top)
            << x << "," << y << " " << DepthName(depth);
      } else {
        EXPECT_EQ(c.glyph, 0x2580u);
        EXPECT_EQ(c.fg, top);
        EXPECT_EQ(c.bg, bottom);
      }
    };
    const uint32_t red = Expected(0xFF0000, depth), green = Expected(0x00FF00, depth),
                   blue = Expected(0x0000FF, depth), white = Expected(0xFFFFFF, depth);
    expect(10, 3, red, red);
    expect(70, 3, green, green);
    expect(10, 20, blue, blue);
    expect(70, 20, white, white);
    out.clear();
    screen.Compose(out, ScreenViewAt(0));
    EXPECT_EQ(out, "");
    // The colours rotate: every cell is drawn again.
    for (int k = 0; k < 3; ++k) std::swap(Vga.dac[1][k], Vga.dac[4][k]);
    ++Vga.changes;
    grid.ClearDrawn();
    out.clear();
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    expect(10, 3, white, white);
    expect(70, 20, red, red);
    // Column 40 is the picture's column 34 of 67, about pixel 162 of 320, so just inside the right
    // half; row 10 is above the middle.
    EXPECT_FALSE(grid.At(40, 10).drawn) << "green did not change";
  }
}

TEST(TerminalScreen, ColourDepthFromTheEnvironment) {
  struct Case {
    const char *colorterm, *term;
    ColourDepth depth;
  } cases[] = {{"truecolor", "xterm-256color", ColourDepth::kDirect},
               {"24bit", "screen", ColourDepth::kDirect},
               {nullptr, "xterm-direct", ColourDepth::kDirect},
               {nullptr, "xterm-256color", ColourDepth::k256},
               {"", "tmux-256color", ColourDepth::k256},
               {nullptr, "linux", ColourDepth::k16},
               {nullptr, "vt100", ColourDepth::k16},
               {nullptr, nullptr, ColourDepth::k16}};
  // COLORTERM is decisive when it names 24-bit colour, even with a plain TERM such as screen.
  // Empty counts as unset, and without either variable the depth falls to 16.
  for (const Case& c : cases)
    EXPECT_EQ(ColourDepthFromEnvironment(c.colorterm, c.term), c.depth)
        << (c.colorterm ? c.colorterm : "-") << " " << (c.term ? c.term : "-");
}

TEST(TerminalScreen, ColoursQuantisedToTheNearestTheTerminalHas) {
  // At 256 colours 5F87AFh is cube entry 16 + 36*1 + 6*2 + 3 = 67, and 808080h is grey 232 + 12 =
  // 244, whose level is 8 + 10*12 = 128. At 16 colours the numbers are in VGA order, so brown is
  // 6.
  struct Case {
    uint32_t rgb;
    ColourDepth depth;
    uint32_t want;
  } cases[] = {{0x123456, ColourDepth::kDirect, 0x123456},
               {0x000000, ColourDepth::k256, 16},
               {0xFF0000, ColourDepth::k256, 196},
               {0xFFFFFF, ColourDepth::k256, 231},
               {0x808080, ColourDepth::k256, 244},
               {0x5F87AF, ColourDepth::k256, 67},
               {0xAA5500, ColourDepth::k16, 6},
               {0x5555FF, ColourDepth::k16, 9},
               {0xFFFFFF, ColourDepth::k16, 15},
               {0x505050, ColourDepth::k16, 8},
               {0x101010, ColourDepth::k16, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(QuantiseColour(c.rgb, c.depth), c.want) << std::hex << c.rgb;
  // The default text colours are the 16 colours themselves.
  VgaSetMode(0x03);
  // Holds for the palette of a fresh text mode, so ordinary text screens lose no colour on a
  // 16-colour terminal.
  for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(QuantiseColour(TextColourRgb(i), ColourDepth::k16), i);
}

TEST(TerminalScreen, BudgetHoldsTheAverageRate) {
  OutputBudget budget(1'000'000);
  uint64_t sent = 0;
  int frames = 0;
  // 70 frames a second of 60 KB each for ten seconds.
  for (int i = 0; i < 700; ++i) {
    // Multiplying before dividing keeps rounding from adding up: frame 70 falls at exactly one
    // second.
    const uint64_t now = static_cast<uint64_t>(i) * 1'000'000 / 70;
    // A refused frame is skipped and spends nothing, so it does not delay the next one.
    if (!budget.Allows(now)) continue;
    budget.Spend(60'000);
    sent += 60'000;
    ++frames;
  }
  // The frames ask for 4.2 MB a second against 1 MB allowed, so about one in four goes out. The
  // extra 160,000 bytes leave room for two frames of burst; the lower bound catches a budget that
  // holds back too much.
  EXPECT_LE(sent, 10'000'000u + 160'000u);
  EXPECT_GE(sent, 9'000'000u);
  EXPECT_LT(frames, 700);
  // A rate of 0 means no limit.
  OutputBudget unlimited(0);
  EXPECT_TRUE(unlimited.Allows(0));
}

}  // namespace
