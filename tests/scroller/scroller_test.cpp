// The dot-matrix scroller in mode 13h: the wave of dot positions, the font
// sampling, the frames it draws and the way the text wraps.
#include "intro/scroller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <map>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "platform/hardware/vga.h"
#include "platform/services/bios.h"
#include "tests/scroller/scroller_model.h"
#include "tests/support/test_machine.h"

namespace {

// Checks the scroller against worked numbers, the ROM font and a model of the screen. The fixture
// starts a machine in mode 13h, builds the dot table and puts ScrollPos at 1; most tests then
// replace ScrollText or the Lit flags, call ScrollerFrame and read flags and video memory back.
// Each frame moves the flags one column left, samples one glyph column into column 80, draws the
// dots and steps ScrollPos. All this state is global, so the order of frames matters within a
// test. The fill value differs from entry 0 and from the colours 50 to 99 expected of lit dots.
constexpr uint8_t kPicture = 0xEE;  // stands for the picture under the dots

// Tests overwrite the global ScrollText, so it is saved before each test and put back afterwards;
// the tests of the shipped text depend on that.
class ScrollerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestMachine();
    BiosSetVideoMode(0x13);
    saved_text_ = ScrollText;
    BuildDotTable();
    // The first frame samples the position set here, so in the first pass frame n samples position
    // n.
    ScrollPos = 1;
  }
  void TearDown() override { ScrollText = saved_text_; }

  static void FillPicture(uint8_t value) {
    std::fill(std::begin(Vga.linear), std::end(Vga.linear), value);
  }
  static uint8_t Pixel(int row, int column) { return Vga.linear[Dot(row, column).ScreenOffset]; }
  static void SetAllFlags(uint8_t lit) {
    for (int y = 1; y <= kDotRows; ++y)
      for (int x = 1; x <= kDotColumns; ++x) Dot(y, x).Lit = lit;
  }
  // The highest-numbered row with a dot on the same pixel as (row, column).
  static int LastRowOnPixel(int row, int column) {
    // Only the same column is searched, since dot columns lie four pixels apart and cannot share a
    // pixel. With no later row the result is the row itself.
    int last = row;
    for (int y = row + 1; y <= kDotRows; ++y)
      if (Dot(y, column).ScreenOffset == Dot(row, column).ScreenOffset) last = y;
    return last;
  }
  // A character whose glyph has pixel column `column` set in glyph row `row`.
  static uint8_t GlyphWithPixel(int row, int column) {
    // Rows count from 1, pixel columns from 0 at bit 7: row 3, column 1 is bit 6 of byte 8 * c +
    // 2. Code 0 comes back only after a failure.
    for (int c = 1; c < 128; ++c)
      if (kRomFont8x8[8 * c + row - 1] >> (7 - column) & 1) return static_cast<uint8_t>(c);
    ADD_FAILURE() << "no glyph with pixel " << column << " in row " << row;
    return 0;
  }

  ShortString saved_text_;
};

// The cases fit 130 + 30 * sin((t + 5) / 10): t = -5 gives sin 0, and t = 2.5 gives sin 0.75, so
// about 150.449.
TEST_F(ScrollerTest, WaveRowIsTheSineAroundRow130) {
  const double pi = std::numbers::pi;
  const struct {
    double t, row;
  } cases[] = {
      {-5, 130},
      {5 * pi - 5, 160},   // sin = 1
      {15 * pi - 5, 100},  // sin = -1
      {10 * pi - 5, 130},
      {0, 130 + 30 * 0.479425538604203},    // sin 0.5
      {2.5, 130 + 30 * 0.681638760023334},  // sin 0.75
  };
  for (const auto& c : cases) EXPECT_NEAR(WaveRow(c.t), c.row, 1e-9) << "t = " << c.t;
}

// Heights count from 1 and screen rows from 0. For row 1, column 1, 47683 = 149 * 320 + 3: height
// 150 is screen row 149, and the pixel column is 4 * 1 - 1 = 3.
TEST_F(ScrollerTest, DotTableHoldsTheSampleEntries) {
  const struct {
    int row, column, height;
    uint16_t offset;
  } cases[] = {
      {1, 1, 150, 47683},  {8, 1, 159, 50563},  {1, 20, 144, 45839}, {8, 20, 114, 36239},
      {4, 40, 102, 32479}, {1, 80, 151, 48319}, {8, 80, 122, 39039},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dot(c.row, c.column).ScreenOffset, c.offset)
        << "row " << c.row << " column " << c.column;
    EXPECT_EQ(Dot(c.row, c.column).ScreenOffset / 320, c.height - 1);
  }
}

TEST_F(ScrollerTest, DotsLieInRows99To159AndEveryFourthColumn) {
  int top = 200, bottom = -1;
  for (int y = 1; y <= kDotRows; ++y) {
    for (int x = 1; x <= kDotColumns; ++x) {
      const int row = Dot(y, x).ScreenOffset / 320, column = Dot(y, x).ScreenOffset % 320;
      ASSERT_EQ(column, 4 * x - 1) << "row " << y << " column " << x;
      top = std::min(top, row);
      bottom = std::max(bottom, row);
    }
  }
  EXPECT_EQ(top, 99);
  EXPECT_EQ(bottom, 159);
}

TEST_F(ScrollerTest, The640DotsFallOn568PixelsWith61Shared) {
  std::map<uint16_t, int> dots_on_pixel;
  for (int y = 1; y <= kDotRows; ++y)
    for (int x = 1; x <= kDotColumns; ++x) ++dots_on_pixel[Dot(y, x).ScreenOffset];
  // The counts fix the split: 50 pixels hold two dots and 11 hold three, since 50 + 11 = 61 and 50
  // + 2 * 11 = 72 = 640 - 568.
  int shared = 0, most = 0;
  for (const auto& [offset, count] : dots_on_pixel) {
    if (count > 1) ++shared;
    most = std::max(most, count);
  }
  EXPECT_EQ(dots_on_pixel.size(), 568u);
  EXPECT_EQ(shared, 61);
  EXPECT_EQ(most, 3);
  // Near the top and bottom of the wave a column crowds onto four pixels.
  size_t fewest = kDotRows;
  for (int x = 1; x <= kDotColumns; ++x) {
    std::set<uint16_t> pixels;
    for (int y = 1; y <= kDotRows; ++y) pixels.insert(Dot(y, x).ScreenOffset);
    fewest = std::min(fewest, pixels.size());
  }
  EXPECT_EQ(fewest, 4u);
}

TEST_F(ScrollerTest, FontBitReadsTheGlyphPixelAtScrollPos) {
  // Every code the ROM font has, each sampled at all eight pixel columns.
  ScrollText = ShortString{};
  for (int c = 0; c < 128; ++c) ScrollText.Append(static_cast<uint8_t>(c));
  int set = 0;
  for (int pos = 0; pos < 8 * 128; ++pos) {
    ScrollPos = static_cast<int16_t>(pos);
    for (int16_t row = 1; row <= kDotRows; ++row) {
      const uint8_t glyph =
          MemPeek(kSegmentRom, static_cast<uint16_t>(kRomFontOffset + 8 * (pos / 8) + row - 1));
      const uint8_t expected = (kRomFont8x8[8 * (pos / 8) + row - 1] << (pos % 8) & 0x80) ? 1 : 0;
      ASSERT_EQ(glyph, kRomFont8x8[8 * (pos / 8) + row - 1]) << "the emulated ROM holds the font";
      ASSERT_EQ(FontBit(row), expected)
          << "character " << pos / 8 << " column " << pos % 8 << " row " << row;
      set += expected;
    }
  }
  // A font of zeros would pass every comparison above, so this makes sure set pixels were really
  // seen.
  EXPECT_GT(set, 1000) << "the font has glyphs";
}

TEST_F(ScrollerTest, FirstFrameCanLightOnlyColumn80) {
  // A first character with its pixel column 1 set in glyph row 3.
  const uint8_t c = GlyphWithPixel(3, 1);
  ScrollText = ShortString{};
  ScrollText.Append(c);
  ScrollText.Append("    ");
  FillPicture(kPicture);
  ScrollerFrame();
  for (int y = 1; y <= kDotRows; ++y) {
    // An unlit dot is drawn as entry 0 rather than left out, so the picture is gone here too.
    for (int x = 1; x < kDotColumns; ++x)
      ASSERT_EQ(Pixel(y, x), 0) << "row " << y << " column " << x;
    const uint8_t lit = kRomFont8x8[8 * c + y - 1] >> 6 & 1;
    EXPECT_EQ(Dot(y, kDotColumns).Lit, lit) << "row " << y;
    // The flag belongs to the row itself, but the pixel shows the last row that shares it, because
    // that row is drawn later.
    const int last = LastRowOnPixel(y, kDotColumns);
    const uint8_t shown = kRomFont8x8[8 * c + last - 1] >> 6 & 1;
    EXPECT_EQ(Pixel(y, kDotColumns), shown ? 80 : 0) << "row " << y;
  }
  EXPECT_EQ(Dot(3, kDotColumns).Lit, 1);
  // The picture is untouched away from the 568 dot pixels.
  std::set<uint16_t> dots;
  for (int y = 1; y <= kDotRows; ++y)
    for (int x = 1; x <= kDotColumns; ++x) dots.insert(Dot(y, x).ScreenOffset);
  int untouched = 0;
  for (int i = 0; i < 64000; ++i) {
    if (dots.count(static_cast<uint16_t>(i))) continue;
    ASSERT_EQ(Vga.linear[i], kPicture) << "offset " << i;
    ++untouched;
  }
  EXPECT_EQ(untouched, 64000 - 568);
  EXPECT_EQ(ScrollPos, 2);
}

TEST_F(ScrollerTest, ColourDependsOnTheColumnOnly) {
  // In these cases columns up to 49 take entry column + 50, and columns from 50 take their own
  // number. 49 and 50 stand on either side of the change: 99 against 50.
  const struct {
    int column;
    uint8_t entry;
  } cases[] = {{1, 51},  {2, 52},  {30, 80}, {49, 99}, {50, 50},
               {51, 51}, {65, 65}, {79, 79}, {80, 80}};
  // Every flag set: the shift lights columns 1-79, and the sampled glyph pixel
  // column 80 in glyph row 2.
  const uint8_t c = GlyphWithPixel(2, 1);
  ScrollText = ShortString{};
  ScrollText.Append(c);
  ScrollText.Append(c);
  SetAllFlags(1);
  ScrollerFrame();
  for (const auto& k : cases) {
    for (int y = 1; y <= kDotRows; ++y) {
      if (k.column == kDotColumns && !Dot(LastRowOnPixel(y, k.column), k.column).Lit) continue;
      EXPECT_EQ(Pixel(y, k.column), k.entry) << "row " << y << " column " << k.column;
    }
  }
  EXPECT_EQ(Pixel(2, kDotColumns), 80);
}

TEST_F(ScrollerTest, HighestNumberedRowDecidesASharedPixel) {
  ScrollText = ShortString::From("    ");
  int checked = 0;
  for (int x = 1; x < kDotColumns; ++x) {
    for (int y = 1; y < kDotRows; ++y) {
      const int last = LastRowOnPixel(y, x);
      if (last == y) continue;
      // Only the earlier row lit: the later row's entry 0 covers it.
      SetAllFlags(0);
      // Set one column to the right, because the frame shifts the flags left before it draws.
      Dot(y, x + 1).Lit = 1;
      ScrollerFrame();
      EXPECT_EQ(Pixel(y, x), 0) << "rows " << y << " and " << last << " column " << x;
      // Only the last row lit: its colour stays.
      SetAllFlags(0);
      Dot(last, x + 1).Lit = 1;
      ScrollerFrame();
      EXPECT_EQ(Pixel(y, x), ModelColour(x)) << "rows " << y << " and " << last << " column " << x;
      ++checked;
    }
  }
  // A pixel with three dots is counted twice, once for each covered dot. The loop ends at column
  // 79, so reaching the full 72 also shows that column 80 has no shared pixel.
  EXPECT_EQ(checked, 640 - 568) << "every dot that a later row covers";
}

TEST_F(ScrollerTest, BlankGlyphColumnsDrawEntryZeroAsTheyPass) {
  ScrollText = ShortString::From("          ");
  SetAllFlags(1);
  FillPicture(kPicture);
  // Column 80 goes dark first: after frame 1 columns 1 to 79 are still lit, after frame 80 none
  // are. Ten blanks give 79 positions, so the last frame already belongs to the second pass.
  for (int frame = 1; frame <= kDotColumns; ++frame) {
    ScrollerFrame();
    // After k frames the flags set before have moved out of the last k columns.
    for (int y = 1; y <= kDotRows; ++y)
      for (int x = 1; x <= kDotColumns; ++x)
        ASSERT_EQ(Dot(y, x).Lit, x <= kDotColumns - frame ? 1 : 0)
            << "frame " << frame << " row " << y << " column " << x;
  }
  for (int y = 1; y <= kDotRows; ++y)
    for (int x = 1; x <= kDotColumns; ++x) ASSERT_EQ(Pixel(y, x), 0);
}

TEST_F(ScrollerTest, ScrollPosRunsTo8TimesLengthMinus1ThenStartsAgainAt1) {
  // Each length runs for two passes. Length 1 has period 7: frame 7 samples position 7, and frame
  // 8 is back at position 1, as 7 % 7 + 1 = 1.
  for (int length : {1, 2, 10, 208, 255}) {
    ScrollText = ShortString::From(std::string(static_cast<size_t>(length), 'x'));
    ScrollPos = 1;
    const int period = 8 * length - 1;
    for (int frame = 1; frame <= 2 * period; ++frame) {
      const int16_t before = ScrollPos;
      ASSERT_EQ(before, (frame - 1) % period + 1) << "length " << length << " frame " << frame;
      ScrollerFrame();
    }
    EXPECT_EQ(ScrollPos, 1) << "length " << length;
  }
}

TEST_F(ScrollerTest, ShippedTextTakes1663FramesAPass) {
  int16_t highest = 0;
  for (int frame = 1; frame <= 1663; ++frame) {
    highest = std::max(highest, ScrollPos);
    ScrollerFrame();
    if (frame < 1663) {
      ASSERT_EQ(ScrollPos, frame + 1);
    }
  }
  EXPECT_EQ(highest, 1663);
  EXPECT_EQ(ScrollPos, 1);
}

TEST_F(ScrollerTest, Column0IsSkippedOnlyForTheFirstCharacter) {
  // Three characters whose glyphs all have pixel column 0 set in glyph row 4.
  const uint8_t c = GlyphWithPixel(4, 0);
  ScrollText = ShortString{};
  for (int i = 0; i < 3; ++i) ScrollText.Append(c);
  std::map<std::pair<int, int>, int> samples;  // (character, pixel column) -> times
  for (int frame = 1; frame <= 3 * 23; ++frame) {
    // Read before the frame steps it. Position 7 is character 1, column 7; position 8 is character
    // 2, column 0.
    const int pos = ScrollPos;
    ScrollerFrame();
    ++samples[{pos / 8 + 1, pos % 8}];
    // The new flag of column 80 is the glyph pixel sampled in this frame.
    for (int y = 1; y <= kDotRows; ++y)
      ASSERT_EQ(Dot(y, kDotColumns).Lit, kRomFont8x8[8 * c + y - 1] >> (7 - pos % 8) & 1)
          << "frame " << frame;
  }
  EXPECT_EQ(samples.size(), 23u);
  for (int character = 1; character <= 3; ++character) {
    for (int column = 0; column < 8; ++column) {
      const auto found = samples.find({character, column});
      // Character 1, column 0 would be position 0, which the wrap to 1 passes over. The other 23
      // pairs come up once in each of the three passes.
      EXPECT_EQ(found == samples.end() ? 0 : found->second, character == 1 && column == 0 ? 0 : 3)
          << "character " << character << " column " << column;
    }
  }
}

TEST_F(ScrollerTest, FramesMatchTheTextThroughTheWrap) {
  FillPicture(kPicture);
  // picture keeps the screen from before the first frame as the model's background. The arrays
  // must match Vga.linear in size: the copy would overrun a smaller one, and std::equal would read
  // past a shorter Vga.linear.
  std::array<uint8_t, 0x10000> picture{}, expected{};
  std::copy(std::begin(Vga.linear), std::end(Vga.linear), picture.begin());
  for (int frame = 1; frame <= 1663 + 240; ++frame) {
    ScrollerFrame();
    ModelScreen(ScrollText, frame, picture.data(), expected);
    for (int y = 1; y <= kDotRows; ++y) {
      for (int x = 1; x <= kDotColumns; ++x) {
        const uint16_t at = Dot(y, x).ScreenOffset;
        ASSERT_EQ(Vga.linear[at], expected[at])
            << "frame " << frame << " row " << y << " column " << x;
      }
    }
  }
  // The loop compares dot pixels only; this covers the rest of video memory once, after the last
  // frame.
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), std::begin(Vga.linear)));
}

TEST_F(ScrollerTest, ShippedTextIsTheNoticeAnd26Blanks) {
  const std::string_view text = ScrollText.View();
  ASSERT_EQ(text.size(), 208u);
  for (char ch : text) EXPECT_TRUE(ch >= 32 && ch <= 126) << "code " << int(ch);
  // 26 blanks make 208 pixel columns, more than the 80 dot columns, so the notice has left the
  // screen before the text starts again.
  EXPECT_EQ(text.substr(182), std::string(26, ' '));
  EXPECT_NE(text[181], ' ');
  // A telephone number that reaches no one: 555-0100 to 555-0199.
  const size_t number = text.find("555-01");
  ASSERT_NE(number, std::string_view::npos);
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[number + 6])) &&
              std::isdigit(static_cast<unsigned char>(text[number + 7])));
  EXPECT_NE(text.find("VeXA"), std::string_view::npos);
  EXPECT_NE(text.find("BBS"), std::string_view::npos);
}

}  // namespace
