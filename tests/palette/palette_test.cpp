// The palette library: DAC access, rotation, levels and fades, with their
// exact arithmetic and timing.
#include "palette/palette.h"

#include <gtest/gtest.h>

#include "pcx/pcx_decoder.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/ports.h"
#include "platform/hardware/vga.h"
#include "platform/services/bios.h"
#include "tests/support/test_machine.h"

namespace {

// Checks the palette routines against the simulated VGA: a test enters mode 13h, calls a routine
// and compares the palette array, Vga.dac or the machine's clock with exact numbers. Numbered
// gives each entry a distinct colour and Id turns a colour back into its entry number, so a
// rotation test can tell where a colour came from. LevelTest builds on the same set-up with known
// DAC colours saved by SavePalette, from which levels and fades are computed.
class PaletteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestMachine();
    BiosSetVideoMode(0x13);
  }
};

// DAC components stop at 63, so the entry number is split over two of them: entry 130 gets red 2
// and green 2, and Id returns 2 * 64 + 2 = 130.
Palette Numbered() {
  Palette p{};
  for (int i = 0; i < 256; ++i)
    p[i] = {static_cast<uint8_t>(i % 64), static_cast<uint8_t>(i / 64), 0};
  return p;
}

int Id(const PaletteEntry& e) {
  return e.green * 64 + e.red;
}

TEST_F(PaletteTest, GetAndSetGoThroughTheDacPorts) {
  SetDacEntry(77, 1, 2, 63);
  uint8_t r = 0, g = 0, b = 0;
  GetDacEntry(77, r, g, b);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(g, 2);
  EXPECT_EQ(b, 63);
  // Reading the DAC array directly keeps matching mistakes in the set and get routines from
  // cancelling out.
  EXPECT_EQ(Vga.dac[77][2], 63);
  GetDacEntry(5, r, g, b);
  SetDacEntry(5, r, g, b);
  uint8_t r2 = 0, g2 = 0, b2 = 0;
  GetDacEntry(5, r2, g2, b2);
  EXPECT_TRUE(r == r2 && g == g2 && b == b2);
}

TEST_F(PaletteTest, RotationMovesEveryColourTwoPlacesDown) {
  Palette p = Numbered();
  RotatePalette(p, 1, 254, 1);
  const struct {
    // The expected source is 1 + ((entry + 1) mod 254): entry 100 takes 102, and entry 253 wraps
    // to 1 + 0 = 1. Entries 0 and 255 lie outside the range and stay.
    int entry, takes;
  } cases[] = {{0, 0}, {1, 3}, {100, 102}, {252, 254}, {253, 1}, {254, 2}, {255, 255}};
  for (const auto& c : cases) EXPECT_EQ(Id(p[c.entry]), c.takes) << "entry " << c.entry;
  // The whole palette went to the DAC.
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Vga.dac[i][0], p[i].red);
}

TEST_F(PaletteTest, RotationUsesTheIndexItselfForOtherRanges) {
  Palette p = Numbered();
  RotatePalette(p, 10, 13, 0);  // n = 4: entry i takes 10 + (i mod 4)
  // 10 mod 4 is 2, hence 12; entry 12 gives 0, hence 10. The shift depends on where the range
  // starts.
  EXPECT_EQ(Id(p[10]), 12);
  EXPECT_EQ(Id(p[11]), 13);
  EXPECT_EQ(Id(p[12]), 10);
  EXPECT_EQ(Id(p[13]), 11);
  EXPECT_EQ(Id(p[14]), 14);
}

TEST_F(PaletteTest, RotationWithFirstAfterLastOnlyLoads) {
  Palette p = Numbered();
  // A value that differs from p's red 9 makes the load visible even though nothing rotates.
  Vga.dac[9][0] = 33;
  RotatePalette(p, 200, 100, 1);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(Id(p[i]), i);
  EXPECT_EQ(Vga.dac[9][0], 9);
}

TEST_F(PaletteTest, BlockLoadWaitsForTheStartOfARetrace) {
  const Palette p = Numbered();
  const uint32_t frames = MachineFrameCount();
  LoadDacBlock(p);
  EXPECT_EQ(MachineFrameCount(), frames + 1);
  EXPECT_TRUE(PortIn(kPortInputStatus) & kRetraceBit);
  // Called again during that retrace it waits for the next one.
  LoadDacBlock(p);
  EXPECT_EQ(MachineFrameCount(), frames + 2);
}

TEST_F(PaletteTest, Cycling127TimesRestoresTheWorkPalette) {
  for (int i = 0; i < 768; ++i) PicturePalette[i] = static_cast<uint8_t>((i * 7) % 64);
  CopyPicturePalette();
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(WorkPalette[i].red, PicturePalette[i * 3]);
    ASSERT_EQ(WorkPalette[i].blue, PicturePalette[i * 3 + 2]);
  }
  const Palette start = WorkPalette;
  const uint64_t before = MachineNowUs();
  // The range 1-254 has 254 entries and moves two places a pass, so 254 / 2 = 127 passes bring
  // each colour home.
  for (int n = 1; n <= 127; ++n) {
    CycleWorkPalette();
    EXPECT_EQ(WorkPalette[0].red, start[0].red);
    EXPECT_EQ(WorkPalette[255].green, start[255].green);
    if (n < 127) {
      bool same = true;
      for (int i = 1; i < 255; ++i)
        same = same && Id(WorkPalette[i]) == Id(start[i]) && WorkPalette[i].blue == start[i].blue;
      EXPECT_FALSE(same) << "back to the start after only " << n;
    }
  }
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(WorkPalette[i].red, start[i].red);
    ASSERT_EQ(WorkPalette[i].green, start[i].green);
    ASSERT_EQ(WorkPalette[i].blue, start[i].blue);
  }
  // One pass per display refresh at 70 Hz.
  EXPECT_NEAR(static_cast<double>(MachineNowUs() - before), 127 * 14268.0, 14268.0);
}

class LevelTest : public PaletteTest {
 protected:
  void SetUp() override {
    // The mode set must come first, since it loads default colours that would replace the ramp;
    // SavePalette comes last to capture it.
    PaletteTest::SetUp();
    for (int i = 0; i < 64; ++i)
      SetDacEntry(static_cast<uint8_t>(i), static_cast<uint8_t>(i), 42, 1);
    SetDacEntry(100, 5, 6, 7);
    SavePalette();
  }
};

TEST_F(LevelTest, LevelScalesTheSavedColoursWithIntegerDivision) {
  EXPECT_EQ(SavedPalette[63].red, 63);
  EXPECT_EQ(SavedPalette[0].green, 42);
  // The arithmetic is colour * level / 63: at level 32, red 10 gives 320 / 63 = 5 and green 42
  // gives 1344 / 63 = 21. Level 1 directly after level 0 shows that scaling starts from the saved
  // colours, not from the blackened DAC.
  const struct {
    uint8_t level;
    int entry;
    uint8_t red, green, blue;
  } cases[] = {{32, 10, 5, 21, 0},
               {62, 63, 62, 41, 0},
               {63, 63, 63, 42, 1},
               {0, 63, 0, 0, 0},
               {1, 63, 1, 0, 0}};
  for (const auto& c : cases) {
    SetPaletteLevel(c.level);
    EXPECT_EQ(Vga.dac[c.entry][0], c.red) << "level " << int(c.level);
    EXPECT_EQ(Vga.dac[c.entry][1], c.green) << "level " << int(c.level);
    EXPECT_EQ(Vga.dac[c.entry][2], c.blue) << "level " << int(c.level);
  }
  EXPECT_EQ(Vga.dac[100][0], 5) << "entries above 63 are never touched";
}

TEST_F(LevelTest, FadeToBlackIsImmediate) {
  const uint64_t before = MachineNowUs();
  FadeToBlack();
  EXPECT_EQ(MachineNowUs(), before);
  for (int i = 0; i < 64; ++i)
    ASSERT_TRUE(Vga.dac[i][0] == 0 && Vga.dac[i][1] == 0 && Vga.dac[i][2] == 0);
  EXPECT_EQ(Vga.dac[100][2], 7);
}

TEST_F(LevelTest, FadeFromBlackTakes64StepsOf20Ms) {
  FadeToBlack();
  const uint64_t before = MachineNowUs();
  FadeFromBlack();
  EXPECT_EQ(MachineNowUs() - before, 64u * 20000u);
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(Vga.dac[i][0], SavedPalette[i].red);
    ASSERT_EQ(Vga.dac[i][1], SavedPalette[i].green);
    ASSERT_EQ(Vga.dac[i][2], SavedPalette[i].blue);
  }
}

}  // namespace
