// The ANSI-BBS dialect of the terminal front end, read back through a strict
// BBS terminal: code page 437 bytes, the 16 colours with bold and blink,
// nothing outside the subset, and the screen's last cell written without a scroll.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/display/render.h"
#include "platform/frontends/terminal/terminal_input.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/vga.h"
#include "tests/terminal/bbs_terminal.h"

namespace {

// Every character code and many attribute runs, blink included.
void FillTextScreen() {
  VgaSetMode(0x03);
  for (int i = 0; i < 80 * 25; ++i) {
    Vga.text_memory[i * 2] = static_cast<uint8_t>(i * 7);
    Vga.text_memory[i * 2 + 1] = static_cast<uint8_t>((i / 3) * 37);
  }
  ++Vga.changes;
}

// The 16 colours in the order ANSI-BBS can show them: nearest of the 16 for a
// foreground, of the 8 dark ones for a background.
const uint32_t kColours[16] = {0x000000, 0x0000AA, 0x00AA00, 0x00AAAA, 0xAA0000, 0xAA00AA,
                               0xAA5500, 0xAAAAAA, 0x555555, 0x5555FF, 0x55FF55, 0x55FFFF,
                               0xFF5555, 0xFF55FF, 0xFFFF55, 0xFFFFFF};

uint8_t Nearest(uint32_t rgb, int count) {
  int best = 0;
  auto distance = [&](uint32_t a) {
    const int dr = static_cast<int>(a >> 16) - static_cast<int>(rgb >> 16 & 255);
    const int dg = static_cast<int>(a >> 8 & 255) - static_cast<int>(rgb >> 8 & 255);
    const int db = static_cast<int>(a & 255) - static_cast<int>(rgb & 255);
    return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
  };
  for (int i = 1; i < count; ++i) {
    if (distance(kColours[i]) < distance(kColours[best])) best = i;
  }
  return static_cast<uint8_t>(best);
}

// The grid against the text screen: the glyph's byte, its colours as the
// terminal can show them, blink as the attribute says; blanks by background.
// `controls_ignored`: cells whose glyph byte is a control elsewhere are not
// checked (a terminal that takes them as controls shows nothing there).
::testing::AssertionResult ShowsTextScreen(const BbsTerminal& grid, bool controls_ignored = false) {
  for (int row = 0; row < 25; ++row) {
    for (int column = 0; column < 80; ++column) {
      const uint8_t c = Vga.text_memory[(row * 80 + column) * 2];
      const uint8_t a = Vga.text_memory[(row * 80 + column) * 2 + 1];
      const uint8_t fg = Nearest(TextColourRgb(a & 15), 16);
      const uint8_t bg = Nearest(TextColourRgb((a >> 4) & 7), 8);
      const uint8_t glyph = BbsGlyphByte(c);
      const BbsCell& got = grid.At(column, row);
      const bool blank = glyph == ' ' || fg == bg;
      if (controls_ignored && !blank && (glyph < 0x20 || glyph == 0x7F)) continue;
      const bool ok = blank           ? got.glyph == ' ' && got.bg == bg
                      : glyph == 0xDB ? got.glyph == glyph && got.fg == fg
                                      : got.glyph == glyph && got.fg == fg && got.bg == bg &&
                                            got.blink == ((a & 0x80) != 0);
      if (!ok) {
        return ::testing::AssertionFailure()
               << "cell " << column + 1 << "," << row + 1 << ": char " << int(c) << " attr "
               << int(a) << " shows " << int(got.glyph) << " fg " << int(got.fg) << " bg "
               << int(got.bg) << " blink " << got.blink << ", wants " << int(glyph) << " fg "
               << int(fg) << " bg " << int(bg);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TerminalScreen BbsScreen() {
  TerminalScreen screen;
  screen.SetDialect(TerminalDialect::kAnsiBbs);
  screen.SetDepth(ColourDepth::k16);
  return screen;
}

TEST(TerminalBbs, DialectFromTheEnvironment) {
  struct Case {
    const char *charset, *term;
    TerminalDialect dialect;
  } cases[] = {
      {nullptr, "ansi", TerminalDialect::kAnsiBbs},
      {nullptr, "ansi-bbs", TerminalDialect::kAnsiBbs},
      {nullptr, "syncterm", TerminalDialect::kAnsiBbs},
      {nullptr, "pcansi", TerminalDialect::kAnsiBbs},
      {nullptr, "pcansi-25", TerminalDialect::kAnsiBbs},
      {nullptr, "scoansi", TerminalDialect::kAnsiBbs},
      {nullptr, "scoansi-new", TerminalDialect::kAnsiBbs},
      {nullptr, "xterm-256color", TerminalDialect::kXterm},
      {nullptr, "ansiterm", TerminalDialect::kXterm},
      {nullptr, "tmux-256color", TerminalDialect::kXterm},
      {nullptr, nullptr, TerminalDialect::kXterm},
      {"cp437", "xterm", TerminalDialect::kAnsiBbs},
      {"CP437", nullptr, TerminalDialect::kAnsiBbs},
      {"utf8", "ansi", TerminalDialect::kXterm},
      {"", "syncterm", TerminalDialect::kAnsiBbs},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DialectFromEnvironment(c.charset, c.term), c.dialect)
        << (c.charset ? c.charset : "-") << " " << (c.term ? c.term : "-");
  }
}

TEST(TerminalBbs, GlyphBytesAreTheirOwnCodesSaveTheControls) {
  struct Case {
    uint8_t code, byte;
  } cases[] = {{0x00, ' '}, {0x01, 0x01}, {0x07, 0xF9}, {0x08, 0xDB}, {0x09, 'o'},  {0x0A, 0xDB},
               {0x0C, '+'}, {0x0D, 0x0E}, {0x18, 0x18}, {0x19, 0x19}, {0x1A, 0x1A}, {0x1B, '<'},
               {'A', 'A'},  {0x7F, 0x7F}, {0xB0, 0xB0}, {0xDB, 0xDB}, {0xFE, 0xFE}, {0xFF, ' '}};
  for (const Case& c : cases) EXPECT_EQ(BbsGlyphByte(c.code), c.byte) << int(c.code);
}

TEST(TerminalBbs, TextScreenArrivesAsCp437BytesInTheSubset) {
  FillTextScreen();
  TerminalScreen screen = BbsScreen();
  BbsTerminal grid;
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(ShowsTextScreen(grid));
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0) << "the last cell scrolled the screen";
  // No UTF-8 and no xterm modes: not one private-mode or 24-bit sequence.
  EXPECT_EQ(out.find("\x1b[?"), std::string::npos);
  EXPECT_EQ(out.find("38;"), std::string::npos);
  // Blinking is the terminal's: another blink phase sends nothing.
  out.clear();
  screen.Compose(out, ScreenViewAt(40));
  EXPECT_EQ(out, "");
  // One changed cell (the last one of the screen among them) is all that goes.
  Vga.text_memory[(10 * 80 + 40) * 2] = 0xC4;
  Vga.text_memory[(24 * 80 + 79) * 2] = 0x1B;
  Vga.text_memory[(24 * 80 + 79) * 2 + 1] = 0x1F;
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_LT(out.size(), 80u);
  EXPECT_TRUE(ShowsTextScreen(grid));
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
}

// On a terminal that takes the glyphs of the control codes as controls (luit
// and tmux) they show nothing, and every other cell is still in its place.
TEST(TerminalBbs, ControlGlyphsDoNotShiftTheirNeighbours) {
  FillTextScreen();
  Vga.text_memory[(24 * 80 + 79) * 2] = 0x18;
  TerminalScreen screen = BbsScreen();
  BbsTerminal grid;
  grid.TreatControlsAsControls(true);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_TRUE(ShowsTextScreen(grid, true));
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
}

// A setting may ask for 24-bit colour: then the colours are SGR 38;2 and 48;2,
// still with code page 437 bytes, SGR 5 for blinking and no private modes.
TEST(TerminalBbs, TwentyFourBitColourOnlyAddsItsColourCodes) {
  FillTextScreen();
  TerminalScreen screen;
  screen.SetDialect(TerminalDialect::kAnsiBbs);
  screen.SetDepth(ColourDepth::kDirect);
  BbsTerminal grid;
  grid.AllowDirectColour(true);
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
  EXPECT_NE(out.find("38;2;"), std::string::npos);
  EXPECT_EQ(out.find("\x1b[?"), std::string::npos);
  for (int i = 0; i < 80 * 25; ++i) {
    const uint8_t c = Vga.text_memory[i * 2], a = Vga.text_memory[i * 2 + 1];
    const BbsCell& got = grid.At(i % 80, i / 80);
    const bool blank =
        BbsGlyphByte(c) == ' ' || TextColourRgb(a & 15) == TextColourRgb((a >> 4) & 7);
    ASSERT_EQ(got.glyph, blank ? ' ' : BbsGlyphByte(c)) << i;
    if (!blank && got.glyph != 0xDB) {
      ASSERT_EQ(got.blink, (a & 0x80) != 0) << i;
    }
  }
}

TEST(TerminalBbs, CursorStandsWhereThePcHasIt) {
  FillTextScreen();
  Vga.cursor_shape = 0x0D0E;
  Vga.cursor_column = 33;
  Vga.cursor_row = 7;
  ++Vga.changes;
  TerminalScreen screen = BbsScreen();
  BbsTerminal grid;
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_EQ(grid.CursorX(), 33);
  EXPECT_EQ(grid.CursorY(), 7);
  EXPECT_EQ(out.find(" q"), std::string::npos) << "no cursor shapes";
  // Hidden on the PC: out of the way in the last cell.
  Vga.cursor_shape = 0x2000;
  ++Vga.changes;
  out.clear();
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_EQ(grid.CursorX(), 79);
  EXPECT_EQ(grid.CursorY(), 24);
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
}

// A fade through the DAC: at every step each cell shows the nearest of the
// 16 colours (8 for backgrounds) to its colour at that step.
TEST(TerminalBbs, FadeStepsShowTheNearestOfTheSixteenColours) {
  FillTextScreen();
  uint8_t full[256][3];
  std::memcpy(full, Vga.dac, sizeof full);
  TerminalScreen screen = BbsScreen();
  BbsTerminal grid;
  std::string out;
  size_t largest = 0;
  for (int level = 0; level <= 63; ++level) {
    for (int i = 0; i < 256; ++i)
      for (int k = 0; k < 3; ++k) Vga.dac[i][k] = static_cast<uint8_t>(full[i][k] * level / 63);
    ++Vga.changes;
    out.clear();
    screen.Compose(out, ScreenViewAt(0));
    grid.Feed(out);
    if (level > 0) largest = std::max(largest, out.size());
    ASSERT_TRUE(ShowsTextScreen(grid)) << "level " << level;
  }
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
  std::printf("largest fade step: %zu bytes\n", largest);
}

// Mode 13h in half blocks: each cell's two pixels, nearest of the 16, with a
// bright colour only ever as the foreground.
TEST(TerminalBbs, GraphicsInHalfBlocksOfTheSixteenColours) {
  VgaSetMode(0x13);
  // Each pixel row of the terminal covers 4 source rows: the upper ones and
  // the lower ones of a cell get different colours, every pair of the 16 somewhere.
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x)
      Vga.linear[y * 320 + x] = static_cast<uint8_t>(((y / 4) & 1) ? (x / 20 * 3 + y / 8 + 5) % 16
                                                                   : (x / 20 + y / 8) % 16);
  for (int i = 0; i < 16; ++i) {
    const uint32_t rgb = TextColourRgb(static_cast<uint8_t>(i));
    // The text colours at the DAC's 6 bits.
    Vga.dac[i][0] = static_cast<uint8_t>((rgb >> 16 & 255) >> 2);
    Vga.dac[i][1] = static_cast<uint8_t>((rgb >> 8 & 255) >> 2);
    Vga.dac[i][2] = static_cast<uint8_t>((rgb & 255) >> 2);
  }
  ++Vga.changes;
  TerminalScreen screen = BbsScreen();
  BbsTerminal grid;
  std::string out;
  screen.Compose(out, ScreenViewAt(0));
  grid.Feed(out);
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
  Frame frame;
  RenderFrame(frame, 0);
  // 67 columns of 50 pixel rows, from column 6; each pixel averages 4.8x4 source pixels.
  int checked = 0;
  for (int y = 0; y < 25; ++y) {
    for (int column = 0; column < 67; ++column) {
      const int x0 = column * 320 / 67, x1 = (column + 1) * 320 / 67;
      auto pixel = [&](int pixel_row) {
        const int y0 = pixel_row * 200 / 50, y1 = (pixel_row + 1) * 200 / 50;
        uint32_t r = 0, g = 0, b = 0, n = 0;
        for (int yy = y0; yy < y1; ++yy)
          for (int xx = x0; xx < x1; ++xx, ++n) {
            const uint32_t p = frame.pixels[yy * frame.width + xx];
            r += p >> 16;
            g += p >> 8 & 255;
            b += p & 255;
          }
        return Nearest(((r + n / 2) / n) << 16 | ((g + n / 2) / n) << 8 | ((b + n / 2) / n), 16);
      };
      const uint8_t top = pixel(y * 2), bottom = pixel(y * 2 + 1);
      const BbsCell& c = grid.At(6 + column, y);
      uint8_t shown_top = 0, shown_bottom = 0;
      switch (c.glyph) {
        case ' ':
          shown_top = shown_bottom = c.bg;
          break;
        case 0xDB:
          shown_top = shown_bottom = c.fg;
          break;
        case 0xDF:
          shown_top = c.fg;
          shown_bottom = c.bg;
          break;
        case 0xDC:
          shown_top = c.bg;
          shown_bottom = c.fg;
          break;
        default:
          FAIL() << "glyph " << int(c.glyph) << " at " << 6 + column << "," << y;
      }
      ASSERT_EQ(shown_top, top) << 6 + column << "," << y << " glyph " << int(c.glyph) << " fg "
                                << int(c.fg) << " bg " << int(c.bg) << " bottom " << int(bottom);
      // Two bright pixels: the lower one gets the nearest dark colour.
      if (top >= 8 && bottom >= 8 && top != bottom) {
        ASSERT_EQ(shown_bottom, Nearest(kColours[bottom], 8)) << 6 + column << "," << y;
      } else {
        ASSERT_EQ(shown_bottom, bottom) << 6 + column << "," << y;
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 67 * 25);
  EXPECT_EQ(grid.CursorX(), 79);
  EXPECT_EQ(grid.CursorY(), 24);
}

// Keys from a BBS terminal: code page 437 bytes as they are, SyncTERM's End
// and Insert, and over telnet its commands skipped and CR NUL one Enter.
TEST(TerminalBbs, InputTakesCp437BytesAndTelnet) {
  struct Case {
    const char* name;
    bool telnet;
    std::string bytes;
    std::vector<uint16_t> keys;
  } cases[] = {
      {"accented letters", false, "\x82\x94", {KeyChar(0x82), KeyChar(0x94)}},
      {"line and block", false, "\xC4\xDB", {KeyChar(0xC4), KeyChar(0xDB)}},
      {"end and insert", false, "\x1b[K\x1b[@", {KeyExtended(kScanEnd), KeyExtended(kScanInsert)}},
      {"arrows", false, "\x1b[A\x1b[D", {KeyExtended(kScanUp), KeyExtended(kScanLeft)}},
      {"telnet negotiation",
       true,
       "\xFF\xFB\x01\xFF\xFD\x03"
       "a",
       {KeyChar('a')}},
      {"telnet subnegotiation",
       true,
       "\xFF\xFA\x18\x01\xFF\xF0"
       "b",
       {KeyChar('b')}},
      {"telnet IAC IAC", true, "\xFF\xFF", {KeyChar(0xFF)}},
      {"telnet CR NUL", true, std::string("\r\0x", 3), {KeyChar(13, 0x1C), KeyChar('x')}},
      {"telnet CR LF", true, "\r\ny", {KeyChar(13, 0x1C), KeyChar('y')}},
      {"no telnet: CR LF", false, "\r\n", {KeyChar(13, 0x1C), KeyChar(10, 0x1C)}},
  };
  for (const Case& c : cases) {
    KeyboardClear();
    TerminalInput input;
    input.SetCp437(true);
    input.SetTelnet(c.telnet);
    input.Feed(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), 0);
    input.Tick(1'000'000);
    std::vector<uint16_t> got;
    for (uint16_t key = 0; KeyboardPop(key);) got.push_back(key);
    EXPECT_EQ(got, c.keys) << c.name;
  }
}

}  // namespace
