// The emulated VGA: mode sets, default colours, DAC ports, memory layouts,
// ROM font and the retrace signal.
#include "platform/hardware/vga.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/hardware/machine.h"
#include "platform/hardware/ports.h"
#include "platform/services/bios.h"
#include "tests/support/test_machine.h"

namespace {

// The tests share one global Vga, so the machine is started anew before each. Apart from the font
// test, they then set the mode they need, since a mode set loads the colours and clears the memory
// they look at.
class VgaTest : public ::testing::Test {
 protected:
  void SetUp() override { StartTestMachine(); }
};

struct Rgb {
  uint8_t r, g, b;
};

Rgb Dac(int i) {
  return {Vga.dac[i][0], Vga.dac[i][1], Vga.dac[i][2]};
}

TEST_F(VgaTest, TextModeShowsTheSixteenColoursThroughTheirDacEntries) {
  BiosSetVideoMode(0x03);
  // Colours 0 to 15 pass through a palette register before they reach the DAC. Colour 6 goes to
  // entry 20 and colours 8 to 15 go to entries 56 to 63, so the entries checked below are not
  // colour numbers.
  const uint8_t expected_registers[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
  EXPECT_EQ(0, std::memcmp(Vga.palette_registers, expected_registers, 16));
  // Colour, DAC entry, red, green, blue.
  const struct {
    // In these entry numbers bits 0 to 2 add 42 to blue, green and red, and bits 3 to 5 add 21 in
    // the same order. Entry 20 is binary 010100: red 42 and green 21, which is brown.
    int entry;
    Rgb rgb;
  } cases[] = {{0, {0, 0, 0}},    {1, {0, 0, 42}},    {4, {42, 0, 0}},    {7, {42, 42, 42}},
               {20, {42, 21, 0}}, {56, {21, 21, 21}}, {60, {63, 21, 21}}, {63, {63, 63, 63}}};
  for (const auto& c : cases) {
    const Rgb got = Dac(c.entry);
    EXPECT_EQ(got.r, c.rgb.r) << "entry " << c.entry;
    EXPECT_EQ(got.g, c.rgb.g) << "entry " << c.entry;
    EXPECT_EQ(got.b, c.rgb.b) << "entry " << c.entry;
  }
}

TEST_F(VgaTest, ModeSetClearsTextMemoryToGreyBlanks) {
  BiosSetVideoMode(0x03);
  Vga.text_memory[100] = 'X';
  Vga.text_memory[101] = 0x4E;
  // The mode is already 03h here; setting it again must still wipe the cell dirtied above.
  BiosSetVideoMode(0x03);
  for (int i = 0; i < 4000; i += 2) {
    ASSERT_EQ(Vga.text_memory[i], ' ');
    ASSERT_EQ(Vga.text_memory[i + 1], 0x07);
  }
  EXPECT_EQ(Vga.cursor_column, 0);
  EXPECT_EQ(Vga.cursor_row, 0);
}

TEST_F(VgaTest, Mode13hLoadsTheDefault256ColourTable) {
  BiosSetVideoMode(0x13);
  // Entries 16 to 31 are a grey ramp. From 32 on come 24 hues at three saturations, repeated at
  // three brightnesses: 32 + 24 = 56 is the paler blue, 32 + 72 = 104 and 32 + 144 = 176 the
  // darker ones, and 32 + 216 = 248 starts the black tail.
  const struct {
    int entry;
    Rgb rgb;
  } cases[] = {{0, {0, 0, 0}},      {6, {42, 21, 0}},   {15, {63, 63, 63}}, {16, {0, 0, 0}},
               {31, {63, 63, 63}},  {24, {28, 28, 28}}, {32, {0, 0, 63}},   {40, {63, 0, 0}},
               {48, {0, 63, 0}},    {56, {31, 31, 63}}, {104, {0, 0, 28}},  {176, {0, 0, 16}},
               {247, {11, 12, 16}}, {248, {0, 0, 0}},   {255, {0, 0, 0}}};
  for (const auto& c : cases) {
    const Rgb got = Dac(c.entry);
    EXPECT_TRUE(got.r == c.rgb.r && got.g == c.rgb.g && got.b == c.rgb.b)
        << "entry " << c.entry << ": " << int(got.r) << "," << int(got.g) << "," << int(got.b);
  }
  Vga.linear[1234] = 9;
  BiosSetVideoMode(0x13);
  EXPECT_EQ(Vga.linear[1234], 0);
}

TEST_F(VgaTest, CgaModesReadBitFourAsIntensity) {
  BiosSetVideoMode(0x04);
  // The default 4-colour palette: black, bright cyan, bright magenta, white.
  const Rgb cyan = Dac(Vga.palette_registers[1]), magenta = Dac(Vga.palette_registers[2]),
            white = Dac(Vga.palette_registers[3]);
  EXPECT_TRUE(cyan.r == 21 && cyan.g == 63 && cyan.b == 63);
  EXPECT_TRUE(magenta.r == 63 && magenta.g == 21 && magenta.b == 63);
  EXPECT_TRUE(white.r == 63 && white.g == 63 && white.b == 63);
}

TEST_F(VgaTest, DacPortsAutoIncrementAfterThreeComponents) {
  BiosSetVideoMode(0x13);
  const Rgb before = Dac(12);
  PortOut(kPortDacWriteIndex, 10);
  const uint8_t values[] = {1, 2, 3, 4, 5, 6, 0xFF};
  for (uint8_t v : values) PortOut(kPortDacData, v);
  EXPECT_EQ(Dac(10).r, 1);
  EXPECT_EQ(Dac(10).b, 3);
  EXPECT_EQ(Dac(11).r, 4);
  EXPECT_EQ(Dac(11).b, 6);
  // An entry is only taken once all three components are in.
  EXPECT_EQ(Dac(12).r, before.r);
  // Choosing a read index must start at red again although one component of entry 12 is still
  // pending, or the six bytes would come back shifted.
  PortOut(kPortDacReadIndex, 10);
  uint8_t read[6];
  for (uint8_t& v : read) v = PortIn(kPortDacData);
  const uint8_t expected[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(0, std::memcmp(read, expected, 6));
  // Six bits only.
  PortOut(kPortDacWriteIndex, 200);
  for (int i = 0; i < 3; ++i) PortOut(kPortDacData, 0xFF);
  EXPECT_EQ(Dac(200).g, 63);
}

TEST_F(VgaTest, PlanarWritesGoToThePlanesOfTheMapMask) {
  BiosSetVideoMode(0x12);
  // In a word write the low byte picks the register and the high byte is its value: this puts 0 in
  // graphics register 5, which selects write mode 0.
  PortOutWord(kPortGraphicsIndex, 0x0005);
  PortOutWord(kPortSequencerIndex, 0x0502);  // planes 0 and 2
  MemPoke(kSegmentGraphics, 80 * 479 + 79, 0xA5);
  EXPECT_EQ(Vga.planes[0][80 * 479 + 79], 0xA5);
  EXPECT_EQ(Vga.planes[1][80 * 479 + 79], 0);
  EXPECT_EQ(Vga.planes[2][80 * 479 + 79], 0xA5);
  EXPECT_EQ(Vga.planes[3][80 * 479 + 79], 0);
  EXPECT_EQ(CurrentModeInfo().height, 480);
}

TEST_F(VgaTest, MemoryWindowsFollowTheMode) {
  BiosSetVideoMode(0x13);
  const uint8_t row[3] = {7, 8, 9};
  // 320 * 199 + 317 is 63997, so the three bytes end on the screen's last pixel, 63999.
  MemWrite(kSegmentGraphics, 320 * 199 + 317, row, 3);
  EXPECT_EQ(Vga.linear[63997], 7);
  EXPECT_EQ(Vga.linear[63999], 9);
  BiosSetVideoMode(0x06);
  MemWrite(kSegmentText, 0x2000 + 80, row, 3);  // odd bank, screen row 3
  EXPECT_EQ(Vga.text_memory[0x2050], 7);
  // A000h is not decoded in the CGA modes; writes there change nothing.
  MemPoke(kSegmentGraphics, 0, 1);
  EXPECT_EQ(Vga.linear[0], 0);
}

TEST_F(VgaTest, RomFontHoldsTheEightByEightGlyphs) {
  for (int b = 0; b < 8; ++b)
    EXPECT_EQ(MemPeek(kSegmentRom, kRomFontOffset + b), 0) << "code 0 is blank";
  int lit = 0;
  for (int b = 0; b < 8; ++b)
    lit += __builtin_popcount(MemPeek(kSegmentRom, kRomFontOffset + 8 * 'A' + b));
  EXPECT_GT(lit, 10);
  EXPECT_EQ(MemPeek(kSegmentRom, kRomFontOffset + 8 * 'A' + 3), kRomFont8x8[8 * 'A' + 3]);
  // Past code 127 there is no font in the ROM.
  EXPECT_EQ(MemPeek(kSegmentRom, kRomFontOffset + 8 * 128), 0);
}

TEST_F(VgaTest, CursorShapeAndPaletteRegistersThroughTheBios) {
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(0x2000);
  EXPECT_EQ(Vga.cursor_shape, 0x2000);
  // Sixteen palette registers and then the border colour, as the BIOS call lays them out.
  const uint8_t registers[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
  BiosSetAllPaletteRegisters(registers);
  EXPECT_EQ(Vga.palette_registers[6], 6);
  EXPECT_EQ(Vga.palette_registers[15], 15);
}

// Polls as a program does: let a retrace under way end, then wait for the next.
uint64_t NextRetraceStart(int& reads) {
  while (PortIn(kPortInputStatus) & kRetraceBit) ++reads;
  while (!(PortIn(kPortInputStatus) & kRetraceBit)) ++reads;
  return MachineNowUs();
}

TEST_F(VgaTest, RetraceStartsAtTheModesRefreshRateWithoutSpinning) {
  const struct {
    uint8_t mode;
    // 449 lines of 800 dots at 25.175 MHz take 14268 us; the 480-line mode has 525 lines and takes
    // 16683.
    uint64_t period_us;
  } cases[] = {{0x13, 14268}, {0x03, 14268}, {0x10, 14268}, {0x12, 16683}};
  for (const auto& c : cases) {
    BiosSetVideoMode(c.mode);
    int reads = 0;
    // Gives the loop its first edge; the reads spent reaching it do not count, as the wait may
    // begin anywhere in a frame.
    uint64_t start = NextRetraceStart(reads);
    reads = 0;
    for (int frame = 0; frame < 70; ++frame) {
      const uint64_t next = NextRetraceStart(reads);
      EXPECT_EQ(next - start, c.period_us) << "mode " << int(c.mode);
      start = next;
    }
    // A polling loop costs a handful of reads a frame: it sleeps to each edge.
    EXPECT_LT(reads, 70 * 8) << "mode " << int(c.mode);
  }
}

TEST_F(VgaTest, RetraceIsStillSetRightAfterItBegan) {
  BiosSetVideoMode(0x13);
  int reads = 0;
  NextRetraceStart(reads);
  // The read that found the edge has already seen the bit; a second one must see it too, since the
  // bit lasts for the retrace and is not cleared by reading.
  EXPECT_TRUE(PortIn(kPortInputStatus) & kRetraceBit);
  const uint32_t frames = MachineFrameCount();
  NextRetraceStart(reads);
  EXPECT_EQ(MachineFrameCount(), frames + 1);
}

}  // namespace
