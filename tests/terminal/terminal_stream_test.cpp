// What the show's stream may lose and how its frames are paced: colours that
// moved by less than the tolerance stay, half blocks flip to reuse the
// colours already set, and the frames shown are evenly spaced.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/frontends/terminal/link_pacing.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "platform/hardware/vga.h"
#include "tests/terminal/vt_grid.h"

namespace {

// The two pixels of a cell as the small terminal shows them.
struct Pixels {
  uint32_t top, bottom;
};
Pixels CellPixels(const VtCell& c) {
  if (c.glyph == 0x2580) return {c.fg, c.bg};
  if (c.glyph == 0x2584) return {c.bg, c.fg};
  if (c.glyph == 0x2588) return {c.fg, c.fg};
  return {c.bg, c.bg};
}

// Mode 13h, every pixel row of the terminal in one colour of the DAC.
void FillRows(const std::vector<uint8_t>& row_colours) {
  VgaSetMode(0x13);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x)
      Vga.linear[y * 320 + x] = row_colours[static_cast<size_t>(y * 50 / 200) % row_colours.size()];
  ++Vga.changes;
}

void SetDac(uint8_t index, uint8_t r, uint8_t g, uint8_t b) {
  Vga.dac[index][0] = r;
  Vga.dac[index][1] = g;
  Vga.dac[index][2] = b;
  ++Vga.changes;
}

// The DAC's 6 bits as the renderer widens them to 8.
uint32_t Rgb(uint8_t r, uint8_t g, uint8_t b) {
  auto w = [](uint8_t v) { return static_cast<uint32_t>(v << 2 | v >> 4); };
  return Direct(w(r) << 16 | w(g) << 8 | w(b));
}

TEST(TerminalStream, ColoursThatMovedLessThanTheToleranceStay) {
  struct Case {
    int tolerance;
    uint8_t red_after;  // the DAC's red of colour 1, from 40
    bool redrawn;
  } cases[] = {{0, 41, true}, {6, 41, false}, {6, 42, true}, {8, 42, false}, {8, 43, true}};
  for (const Case& c : cases) {
    FillRows({1});
    SetDac(1, 40, 10, 10);
    TerminalScreen screen;
    screen.SetDepth(ColourDepth::kDirect);
    screen.SetTolerance(c.tolerance);
    VtGrid grid(80, 25);
    std::string out;
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    SetDac(1, c.red_after, 10, 10);
    grid.ClearDrawn();
    out.clear();
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    // 40 and 41 are 4 apart in 8 bits, 40 and 42 8, 40 and 43 12.
    EXPECT_EQ(grid.At(40, 12).drawn, c.redrawn) << c.tolerance << " " << int(c.red_after);
    EXPECT_EQ(CellPixels(grid.At(40, 12)).top,
              c.redrawn ? Rgb(c.red_after, 10, 10) : Rgb(40, 10, 10));
  }
}

TEST(TerminalStream, ToleranceLeavesTextModeExact) {
  VgaSetMode(0x03);
  for (int i = 0; i < 80 * 25; ++i) {
    Vga.text_memory[i * 2] = 'A';
    Vga.text_memory[i * 2 + 1] = 0x1F;
  }
  ++Vga.changes;
  TerminalScreen screen;
  screen.SetDepth(ColourDepth::kDirect);
  screen.SetTolerance(16);
  VtGrid grid(80, 25);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  // A fade step moves the colours by one DAC step: every cell follows.
  SetDac(1, Vga.dac[1][0], Vga.dac[1][1], static_cast<uint8_t>(Vga.dac[1][2] - 1));
  grid.ClearDrawn();
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(grid.At(0, 0).drawn);
  EXPECT_TRUE(grid.At(79, 24).drawn);
}

// Cells alternating A over B and B over A: the lower half block in swapped
// colours shows the second without a colour sequence.
TEST(TerminalStream, HalfBlocksFlipToReuseTheColoursSet) {
  VgaSetMode(0x13);
  SetDac(1, 63, 0, 0);
  SetDac(2, 0, 0, 63);
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x) {
      int column = 0;  // the terminal column whose source pixels hold x
      while ((column + 1) * 320 / 67 <= x) ++column;
      const int pixel_row = y * 50 / 200;
      Vga.linear[y * 320 + x] = static_cast<uint8_t>(1 + ((column + pixel_row) & 1));
    }
  ++Vga.changes;
  TerminalScreen screen;
  screen.SetDepth(ColourDepth::kDirect);
  VtGrid grid(80, 25);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  const uint32_t red = Rgb(63, 0, 0), blue = Rgb(0, 0, 63);
  for (int y = 0; y < 25; ++y) {
    for (int column = 0; column < 67; ++column) {
      const Pixels p = CellPixels(grid.At(6 + column, y));
      const bool odd = (column & 1) != 0;
      ASSERT_EQ(p.top, odd ? blue : red) << column << "," << y;
      ASSERT_EQ(p.bottom, odd ? red : blue) << column << "," << y;
    }
  }
  // A colour pair once per row, not at every cell: 67 cells of 3 bytes and a
  // position, far below the 67 x 40 bytes of resetting both colours each time.
  EXPECT_LT(out.size(), 25u * (67 * 3 + 60));
}

TEST(TerminalStream, PacerKeepsTheFramesShownEvenlySpaced) {
  struct Case {
    uint64_t rate, frame_bytes;
    uint32_t divisor;
  } cases[] = {
      {1'500'000, 18'000, 1},  // 1.26 MB/s at 70 frames: all of them
      {1'500'000, 27'000, 2},  // 1.89 MB/s: every second
      {1'500'000, 67'000, 4},  // 4.7 MB/s: every fourth
      {0, 500'000, 1},         // no rate: no pacing
      {1'000, 1'000'000, 35},  // never more than every 35th
  };
  for (const Case& c : cases) {
    FramePacer pacer(c.rate);
    std::vector<uint32_t> shown;
    uint64_t now = 0;
    for (uint32_t frame = 0; frame < 700; ++frame, now += 14'268) {
      if (!pacer.Due(frame)) continue;
      pacer.Sent(c.frame_bytes, now);
      if (frame >= 350) shown.push_back(frame);
    }
    EXPECT_EQ(pacer.Divisor(), c.divisor) << c.frame_bytes;
    for (size_t i = 1; i < shown.size(); ++i)
      ASSERT_EQ(shown[i] - shown[i - 1], c.divisor) << "frame " << shown[i];
  }
}

TEST(TerminalStream, PacerSlowsForABlockedLinkAndComesBack) {
  FramePacer pacer(1'500'000);
  pacer.Sent(10'000, 0);
  EXPECT_EQ(pacer.Divisor(), 1u);
  pacer.Blocked(1'000'000);
  EXPECT_EQ(pacer.Divisor(), 2u);
  pacer.Sent(10'000, 2'000'000);
  EXPECT_EQ(pacer.Divisor(), 2u) << "held for two seconds";
  pacer.Sent(10'000, 3'100'000);
  EXPECT_EQ(pacer.Divisor(), 1u);
  // Another screen starts afresh.
  for (int i = 0; i < 20; ++i) pacer.Sent(100'000, 4'000'000);
  EXPECT_EQ(pacer.Divisor(), 5u);
  pacer.Reset();
  EXPECT_EQ(pacer.Divisor(), 1u);
  pacer.Sent(3'000, 4'100'000);
  EXPECT_EQ(pacer.Divisor(), 1u);
  // A stream just under the rate does not swing between two divisors.
  FramePacer edge(1'500'000);
  for (int i = 0; i < 100; ++i) edge.Sent(i % 2 ? 22'000 : 20'500, 0);
  const uint32_t settled = edge.Divisor();
  for (int i = 0; i < 100; ++i) {
    edge.Sent(i % 2 ? 22'000 : 20'500, 0);
    ASSERT_EQ(edge.Divisor(), settled);
  }
}

}  // namespace
