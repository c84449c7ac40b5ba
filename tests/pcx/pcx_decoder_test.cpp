// The PCX loader in the test process: layouts, runs, colours, clipping and
// every report.
#include <algorithm>
#include <cstring>
#include <filesystem>

#include "pcx/pcx_file.h"
#include "platform/services/bios.h"
#include "tests/pcx/pcx_fixture.h"

namespace {

// Builds PCX files in memory, loads them through LoadPicture and compares the simulated VGA
// memory, DAC and palette registers with values recomputed from the same formulas that filled the
// file. Parameterised suites vary the run data, version, planar and CGA layouts, extreme headers
// and error reports; outcome.ended separates a load that stopped with a report from one that drew
// its picture. PicturePalette, CurrentFileName and the decoder's block buffer outlive a single
// load, so several tests plant values there first and check what remains.
std::vector<uint8_t> TestPalette() {
  std::vector<uint8_t> palette(768);
  // The step 37 is odd, so modulo 256 it passes through every byte value, including those whose
  // remainder is lost in the division by four.
  for (int i = 0; i < 768; ++i) palette[i] = static_cast<uint8_t>(i * 37 + 11);
  return palette;
}

uint8_t TestPixel(int x, int y) {
  return static_cast<uint8_t>(x * 7 + y * 3);  // every value, 0C0h and up among them
}

// Each row is encoded on its own, and width is the number of data bytes per row. It has to agree
// with the header's bytes_per_line, or the rows drift apart when decoded.
std::string Vga256File(const PcxHeaderSpec& h, int rows, int width) {
  std::string file = PcxHeaderBytes(h);
  for (int y = 0; y < rows; ++y) {
    std::vector<uint8_t> line(width);
    for (int x = 0; x < width; ++x) line[x] = TestPixel(x, y);
    file += EncodeLine(line);
  }
  return file;
}

// This really switches the machine to the mode, so call it before the load under test; afterwards
// it would wipe the result.
std::array<uint8_t, 768> BiosDefaultDac(uint8_t mode) {
  BiosSetVideoMode(mode);
  std::array<uint8_t, 768> dac{};
  std::memcpy(dac.data(), Vga.dac, 768);
  return dac;
}

using PcxDecoderTest = PcxTest;

TEST_F(PcxDecoderTest, Vga256PictureWithPaletteBlockFillsScreenAndColours) {
  const std::vector<uint8_t> palette = TestPalette();
  WriteFile("pic.pcx", Vga256File({}, 200, 320) + PaletteBlock(palette));
  const LoadOutcome outcome = LoadPicture("pic.pcx");
  ASSERT_FALSE(outcome.ended) << TextRow(2);
  EXPECT_EQ(Vga.mode, 0x13);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(Vga.linear[y * 320 + x], TestPixel(x, y)) << x << "," << y;
  }
  for (int i = 0; i < 768; ++i) {
    // File colours have eight bits and the DAC six, so 255 becomes 63.
    ASSERT_EQ(PicturePalette[i], palette[i] / 4) << i;
    ASSERT_EQ(Vga.dac[i / 3][i % 3], palette[i] / 4) << i;
  }
}

TEST_F(PcxDecoderTest, ShippedPictureIsA256ColourPictureWithItsPalette) {
  const std::string shipped = ReadFile(DistDir() + "/intro1.da2");
  // The least a version 5 file needs: 128 header bytes, then the marker and 768 colour bytes at
  // the very end.
  ASSERT_GT(shipped.size(), 128u + 769u);
  EXPECT_EQ(shipped[1], 5) << "version";
  EXPECT_EQ(shipped[shipped.size() - 769], 12) << "palette marker";
  CopyFile("intro1.da2", dir_);
  ASSERT_FALSE(LoadPicture("intro1.da2").ended) << TextRow(2);
  EXPECT_EQ(Vga.mode, 0x13);
  const auto* block = reinterpret_cast<const uint8_t*>(shipped.data() + shipped.size() - 768);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(PicturePalette[i], block[i] >> 2) << i;
  // Entry 0 is black: the unlit dots of the scroller.
  EXPECT_EQ(PicturePalette[0] + PicturePalette[1] + PicturePalette[2], 0);
  // The scroller's entries 50-99 are bright, and not all alike.
  int distinct = 0;
  // Each entry is compared with the one before it, starting with 50 against 49, so at most 50
  // changes can be counted.
  for (int e = 50; e <= 99; ++e) {
    const int brightest =
        std::max({PicturePalette[e * 3], PicturePalette[e * 3 + 1], PicturePalette[e * 3 + 2]});
    EXPECT_GE(brightest, 32) << "entry " << e;
    if (std::memcmp(&PicturePalette[e * 3], &PicturePalette[(e - 1) * 3], 3) != 0) ++distinct;
  }
  EXPECT_GT(distinct, 40);
}

struct RunCase {
  const char* name;
  std::string data;  // image data of two 8-pixel rows
  std::vector<uint8_t> row0, row1;
};

// GoogleTest finds this overload by argument type and prints the case name on a failure instead of
// the raw bytes of the struct.
void PrintTo(const RunCase& c, std::ostream* os) {
  *os << c.name;
}

class PcxRunTest : public PcxTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(PcxRunTest, DecodesRows) {
  const RunCase& c = GetParam();
  PcxHeaderSpec h;
  // Without version 5 no palette block is looked for, so the file may end right after the few
  // bytes of run data.
  h.version = 3;
  h.xmax = 7;
  h.ymax = 1;
  h.bytes_per_line = 8;
  WriteFile("run.pcx", PcxHeaderBytes(h) + c.data);
  ASSERT_FALSE(LoadPicture("run.pcx").ended) << TextRow(2);
  for (int x = 0; x < 8; ++x) {
    EXPECT_EQ(Vga.linear[x], c.row0[x]) << "row 0, x " << x;
    EXPECT_EQ(Vga.linear[320 + x], c.row1[x]) << "row 1, x " << x;
  }
  // The width is 8: nothing beyond it is drawn.
  EXPECT_EQ(Vga.linear[8], 0);
  EXPECT_EQ(Vga.linear[328], 0);
}

// A byte with both top bits set is a count in its low six bits, followed by the value. C1 C0 is
// therefore one pixel of C0h, which could not stand as a literal; C0 55 draws nothing but still
// uses up the 55. C6 09 after five literals puts three 9s in row 0 and three in row 1, and CB 0A
// gives 11 pixels, 8 + 3. The data come from C literals, so a zero byte in a new case would cut
// them short.
const RunCase kRunCases[] = {
    {"Literals",
     "\x01\x02\x03\x04\x05\x06\x07\x08\x11\x12\x13\x14\x15\x16\x17\x18",
     {1, 2, 3, 4, 5, 6, 7, 8},
     {0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}},
    {"RunsOfOneForHighBytes",
     "\xC1\xC0\xC1\xFF\x03\x04\x05\x06\x07\x08\xC8\xC5",
     {0xC0, 0xFF, 3, 4, 5, 6, 7, 8},
     {0xC5, 0xC5, 0xC5, 0xC5, 0xC5, 0xC5, 0xC5, 0xC5}},
    {"RunOfLengthZeroConsumesItsValue",
     std::string("\xC0\x55\x01\x02\x03\x04\x05\x06\x07\x08") + "\xC8\x09",
     {1, 2, 3, 4, 5, 6, 7, 8},
     {9, 9, 9, 9, 9, 9, 9, 9}},
    {"RunCrossingTheLineEndContinuesOnTheNextLine",
     "\x01\x02\x03\x04\x05\xC6\x09\x21\x22\x23\x24\x25",
     {1, 2, 3, 4, 5, 9, 9, 9},
     {9, 9, 9, 0x21, 0x22, 0x23, 0x24, 0x25}},
    {"RunCoveringAWholeLineAndMore",
     "\xCB\x0A\x31\x32\x33\x34\x35",
     {10, 10, 10, 10, 10, 10, 10, 10},
     {10, 10, 10, 0x31, 0x32, 0x33, 0x34, 0x35}},
};

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Runs, PcxRunTest, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcxDecoderTest, MissingPaletteMarkerKeepsThePaletteItHeldDividedByFour) {
  // The values run from 200 down to 1, mostly above the DAC's limit of 63, so the division shows:
  // entry 0's red goes from 200 to 50.
  for (int i = 0; i < 768; ++i) PicturePalette[i] = static_cast<uint8_t>(200 - i % 200);
  const std::array<uint8_t, 768> before = PicturePalette;
  // 0Bh stands where the marker 0Ch belongs; the colours behind it are complete and must still be
  // ignored.
  WriteFile("nomark.pcx", Vga256File({}, 200, 320) + PaletteBlock(TestPalette(), 0x0B));
  ASSERT_FALSE(LoadPicture("nomark.pcx").ended) << TextRow(2);
  for (int i = 0; i < 768; ++i) {
    ASSERT_EQ(PicturePalette[i], before[i] / 4) << i;
    ASSERT_EQ(Vga.dac[i / 3][i % 3], before[i] / 4) << i;
  }
  // The image data is read from byte 128 as usual.
  EXPECT_EQ(Vga.linear[199 * 320 + 319], TestPixel(319, 199));
}

class PcxVersionTest : public PcxTest, public ::testing::WithParamInterface<int> {};

TEST_P(PcxVersionTest, OtherVersionsLeaveTheModesDefaultColours) {
  // The defaults must be captured before the load, while the DAC holds nothing but what the mode
  // set put there.
  const std::array<uint8_t, 768> defaults = BiosDefaultDac(0x13);
  PicturePalette.fill(7);
  PcxHeaderSpec h;
  h.version = GetParam();
  // The file carries a complete palette block with its marker, so the version alone decides that
  // the block is not used. The 7s planted above would reveal any write to PicturePalette.
  WriteFile("old.pcx", Vga256File(h, 200, 320) + PaletteBlock(TestPalette()));
  ASSERT_FALSE(LoadPicture("old.pcx").ended) << TextRow(2);
  EXPECT_EQ(Vga.mode, 0x13);
  EXPECT_EQ(0, std::memcmp(Vga.dac, defaults.data(), 768));
  for (uint8_t v : PicturePalette) ASSERT_EQ(v, 7);
  EXPECT_EQ(Vga.linear[100 * 320 + 100], TestPixel(100, 100));
}

INSTANTIATE_TEST_SUITE_P(Versions, PcxVersionTest, ::testing::Values(0, 2, 3, 4, 6));

TEST_F(PcxDecoderTest, RowsBeyondTheScreenAreNotDecoded) {
  // Rows -10 to 300: the last decoded row is Ymin + 199, so screen rows
  // 190-199 stay clear although the file has data for them.
  PcxHeaderSpec h;
  h.version = 3;
  h.ymin = -10;
  h.ymax = 300;
  // Rows -10 to 300 inclusive make 311 rows of data.
  WriteFile("tall.pcx", Vga256File(h, 311, 320));
  ASSERT_FALSE(LoadPicture("tall.pcx").ended) << TextRow(2);
  for (int x = 0; x < 320; ++x) {
    // Ten rows lie above the screen, so screen row 0 shows file row 10 and screen row 189 shows
    // file row 199.
    ASSERT_EQ(Vga.linear[x], TestPixel(x, 10)) << x;
    ASSERT_EQ(Vga.linear[189 * 320 + x], TestPixel(x, 199)) << x;
    ASSERT_EQ(Vga.linear[190 * 320 + x], 0) << x;
    ASSERT_EQ(Vga.linear[199 * 320 + x], 0) << x;
  }
}

TEST_F(PcxDecoderTest, RowsStartingLowOnTheScreenAreClippedAtItsBottom) {
  PcxHeaderSpec h;
  h.version = 3;
  h.ymin = 150;
  h.ymax = 400;
  WriteFile("low.pcx", Vga256File(h, 251, 320));
  ASSERT_FALSE(LoadPicture("low.pcx").ended) << TextRow(2);
  EXPECT_EQ(Vga.linear[149 * 320 + 5], 0);
  EXPECT_EQ(Vga.linear[150 * 320 + 5], TestPixel(5, 0));
  // Picture row 0 lands on screen row 150, so the last visible row, 199, is picture row 49. The
  // other 201 rows have to be dropped.
  EXPECT_EQ(Vga.linear[199 * 320 + 5], TestPixel(5, 49));
  // The screen ends at 320 * 200 = 64000, but the video segment goes on to 65536; a missing clip
  // would show up in that tail.
  for (int i = 64000; i < 0x10000; ++i) ASSERT_EQ(Vga.linear[i], 0) << i;
}

TEST_F(PcxDecoderTest, WiderPictureShowsItsLeft320ColumnsAndDecodesWholeLines) {
  PcxHeaderSpec h;
  h.version = 3;
  h.xmax = 399;
  h.bytes_per_line = 400;
  WriteFile("wide.pcx", Vga256File(h, 200, 400));
  ASSERT_FALSE(LoadPicture("wide.pcx").ended) << TextRow(2);
  // The 80 bytes right of the screen must still be consumed. If they were not, row 1 would begin
  // with column 320 of row 0, value 192, instead of TestPixel(0, 1) = 3.
  for (int y : {0, 1, 199}) {
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(Vga.linear[y * 320 + x], TestPixel(x, y)) << x << "," << y;
  }
}

TEST_F(PcxDecoderTest, PictureStartsAtTheLeftEdgeWhateverXmin) {
  PcxHeaderSpec h;
  h.version = 3;
  h.xmin = 100;
  // 419 - 100 + 1 is 320, a full-width picture whose left offset must not move it.
  h.xmax = 419;
  WriteFile("xmin.pcx", Vga256File(h, 200, 320));
  ASSERT_FALSE(LoadPicture("xmin.pcx").ended) << TextRow(2);
  EXPECT_EQ(Vga.linear[0], TestPixel(0, 0));
  EXPECT_EQ(Vga.linear[319], TestPixel(319, 0));
}

TEST_F(PcxDecoderTest, ImageDataEndingEarlyRepeatsTheBlockBuffersOldBytes) {
  // A first picture leaves 4096 bytes of 11h in the block buffer.
  PcxHeaderSpec h;
  h.version = 3;
  // 11h is below C0h, so each byte is a literal and 64000 bytes fill the screen exactly.
  WriteFile("full.pcx", PcxHeaderBytes(h) + std::string(64000, '\x11'));
  ASSERT_FALSE(LoadPicture("full.pcx").ended) << TextRow(2);
  // The second has five bytes of image data: the rest of the first block is
  // the old bytes, and each further read at the end adds nothing.
  WriteFile("short.pcx", PcxHeaderBytes(h) + "\x01\x02\x03\x04\x05");
  ASSERT_FALSE(LoadPicture("short.pcx").ended) << TextRow(2);
  const uint8_t start[] = {1, 2, 3, 4, 5, 0x11, 0x11};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Vga.linear[i], start[i]) << i;
  // The block buffer holds 4096 bytes, so pixel 4096 is its first byte again, pixel 4100 its fifth
  // and pixel 4101 the first old one.
  EXPECT_EQ(Vga.linear[4096], 1) << "the same block decoded once more";
  EXPECT_EQ(Vga.linear[4100], 5);
  EXPECT_EQ(Vga.linear[4101], 0x11);
  EXPECT_EQ(Vga.linear[63999], 0x11);
}

// ---- 16-colour and CGA layouts --------------------------------------------

uint8_t PlaneByte(int plane, int x_byte, int y) {
  // The planes differ by 61 at the same position, so data written to the wrong plane is noticed.
  return static_cast<uint8_t>(plane * 61 + x_byte * 5 + y);
}

// A row holds planes 0 to 3 one after another, bytes_per_line bytes each, and the four go to
// EncodeLine as a single line.
std::string PlanarFile(const PcxHeaderSpec& h, int rows) {
  std::string file = PcxHeaderBytes(h);
  for (int y = 0; y < rows; ++y) {
    std::vector<uint8_t> line;
    for (int p = 0; p < 4; ++p) {
      for (int b = 0; b < h.bytes_per_line; ++b) line.push_back(PlaneByte(p, b, y));
    }
    file += EncodeLine(line);
  }
  return file;
}

// Packs the top two bits of each component as red, green, blue from high to low: 255, 128, 64
// gives 3 * 16 + 2 * 4 + 1 = 57.
uint8_t RegisterFor(const uint8_t* rgb) {
  return static_cast<uint8_t>((rgb[0] / 64) * 16 + (rgb[1] / 64) * 4 + rgb[2] / 64);
}

struct PlanarCase {
  int height;
  uint8_t mode;
  int screen_rows;
};

void PrintTo(const PlanarCase& c, std::ostream* os) {
  *os << c.height << " rows";
}

class PcxPlanarTest : public PcxTest, public ::testing::WithParamInterface<PlanarCase> {};

TEST_P(PcxPlanarTest, FourPlanesGoToTheirOwnPlanes) {
  const PlanarCase& c = GetParam();
  PcxHeaderSpec h;
  h.bits_per_pixel = 1;
  h.planes = 4;
  h.xmax = 619;  // 620 pixels: 78 bytes, the last with 4 pixels
  h.ymax = c.height - 1;
  h.bytes_per_line = 78;
  for (int i = 0; i < 48; ++i) h.palette16[i] = static_cast<uint8_t>(i * 5 + 10);
  PicturePalette.fill(0);
  WriteFile("planar.pcx", PlanarFile(h, c.height));
  ASSERT_FALSE(LoadPicture("planar.pcx").ended) << TextRow(2);
  ASSERT_EQ(Vga.mode, c.mode);
  // A picture taller than the mode is cut: 600 rows in mode 12h show 480. The rows checked below
  // are the first, a middle and the last visible one.
  const int shown = std::min(c.height, c.screen_rows);
  for (int y : {0, shown / 2, shown - 1}) {
    for (int p = 0; p < 4; ++p) {
      for (int b = 0; b < 77; ++b)
        ASSERT_EQ(Vga.planes[p][y * 80 + b], PlaneByte(p, b, y)) << p << " " << b;
      // 620 pixels are 77 full bytes and 4 pixels. The leftmost pixel is the top bit, so F0h keeps
      // those four and the file's other bits must not reach the screen.
      EXPECT_EQ(Vga.planes[p][y * 80 + 77], PlaneByte(p, 77, y) & 0xF0) << "spare pixels cleared";
      EXPECT_EQ(Vga.planes[p][y * 80 + 78], 0);
    }
  }
  for (int p = 0; p < 4; ++p) EXPECT_EQ(Vga.planes[p][shown * 80], 0) << "below the picture";
  // After a planar load all four planes are enabled for writing again and the write mode is 0, so
  // later drawing is not confined to the last plane written.
  EXPECT_EQ(Vga.map_mask, 0x0F);
  EXPECT_EQ(Vga.graphics_mode, 0);
  // In mode 12h the registers are a plain 0-15 mapping and the colours go to the DAC with six bits
  // a component. In mode 10h the colour is held in the register itself, with two bits a component.
  if (c.mode == 0x12) {
    for (int i = 0; i < 16; ++i) EXPECT_EQ(Vga.palette_registers[i], i);
    for (int i = 0; i < 48; ++i) {
      EXPECT_EQ(PicturePalette[i], h.palette16[i] / 4);
      EXPECT_EQ(Vga.dac[i / 3][i % 3], h.palette16[i] / 4);
    }
    EXPECT_EQ(Vga.dac[16][0], 0) << "entries 16-255 from PicturePalette";
  } else {
    for (int i = 0; i < 16; ++i)
      EXPECT_EQ(Vga.palette_registers[i], RegisterFor(&h.palette16[i * 3])) << i;
  }
}

// 350 rows still fit mode 10h and 351 is the first height that needs mode 12h; 480 fills that mode
// and 600 overflows it.
INSTANTIATE_TEST_SUITE_P(Heights, PcxPlanarTest,
                         ::testing::Values(PlanarCase{350, 0x10, 350}, PlanarCase{351, 0x12, 480},
                                           PlanarCase{480, 0x12, 480}, PlanarCase{600, 0x12, 480}),
                         [](const auto& info) {
                           return "Rows" + std::to_string(info.param.height);
                         });

struct CgaCase {
  int bits;
  uint8_t mode;
  int width;
};

void PrintTo(const CgaCase& c, std::ostream* os) {
  *os << c.bits << " bits, " << c.width << " pixels";
}

class PcxCgaTest : public PcxTest, public ::testing::WithParamInterface<CgaCase> {};

TEST_P(PcxCgaTest, RowsGoToTheTwoBanks) {
  const CgaCase& c = GetParam();
  PcxHeaderSpec h;
  h.bits_per_pixel = c.bits;
  h.xmax = c.width - 1;
  // The line length is rounded up to an even number of bytes: 605 pixels of one bit give 620 / 16
  // = 38 words, 76 bytes.
  h.bytes_per_line = (c.width * c.bits + 15) / 16 * 2;
  for (int i = 0; i < 48; ++i) h.palette16[i] = static_cast<uint8_t>(255 - i * 5);
  std::string file = PcxHeaderBytes(h);
  for (int y = 0; y < 200; ++y) {
    std::vector<uint8_t> line(h.bytes_per_line);
    for (int b = 0; b < h.bytes_per_line; ++b) line[b] = static_cast<uint8_t>(b * 13 + y * 7 + 1);
    file += EncodeLine(line);
  }
  WriteFile("cga.pcx", file);
  ASSERT_FALSE(LoadPicture("cga.pcx").ended) << TextRow(2);
  ASSERT_EQ(Vga.mode, c.mode);
  const int per_byte = 8 / c.bits;
  const bool clipped = c.width / per_byte >= 80;
  // full counts the bytes whose pixels all belong to the picture, used the pixels in the byte
  // after them. 301 pixels at four a byte give 75 and 1; 1000 pixels would give 250 bytes, so they
  // are clipped to 80 with no partial byte.
  const int full = clipped ? 80 : c.width / per_byte, used = clipped ? 0 : c.width % per_byte;
  for (int y : {0, 1, 2, 199}) {
    // CGA memory keeps even rows in the first 2000h bytes and odd rows in the next, 80 bytes a
    // row, so row 199 is the hundredth row of the second bank.
    const uint8_t* row = &Vga.text_memory[(y & 1) * 0x2000 + (y / 2) * 80];
    for (int b = 0; b < full; ++b)
      ASSERT_EQ(row[b], static_cast<uint8_t>(b * 13 + y * 7 + 1)) << y << " " << b;
    if (used != 0) {
      // Keeps the used pixels at the top of the byte: five one-bit pixels give F8h, one two-bit
      // pixel gives C0h.
      const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - c.bits * used));
      EXPECT_EQ(row[full], static_cast<uint8_t>(full * 13 + y * 7 + 1) & mask) << "row " << y;
    }
    // The guard skips pictures that reach the right edge, where the next byte already belongs to
    // another row.
    if (full + (used != 0) < 80) {
      EXPECT_EQ(row[full + (used != 0)], 0) << "right of the picture";
    }
  }
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(Vga.palette_registers[i], RegisterFor(&h.palette16[i * 3])) << i;
}

INSTANTIATE_TEST_SUITE_P(Layouts, PcxCgaTest,
                         ::testing::Values(CgaCase{1, 0x06, 640}, CgaCase{1, 0x06, 605},
                                           CgaCase{2, 0x04, 320}, CgaCase{2, 0x04, 301},
                                           CgaCase{2, 0x04, 1000}),
                         [](const auto& info) {
                           return "Bits" + std::to_string(info.param.bits) + "Width" +
                                  std::to_string(info.param.width);
                         });

// ---- Headers that ask for too much ----------------------------------------

struct HostileCase {
  const char* name;
  PcxHeaderSpec header;
  // The amount of filler after the header, often far less than the header promises, so the end of
  // the file is reached while decoding.
  size_t data_bytes;
};

// Version 3 is the default so that the filler need not end in a palette block; with version 5 a
// short file would stop with a read error instead of reaching the clipping code.
PcxHeaderSpec Hostile(int bits, int planes, int xmin, int xmax, int ymin, int ymax,
                      int bytes_per_line, int version = 3) {
  PcxHeaderSpec h;
  h.version = version;
  h.bits_per_pixel = bits;
  h.planes = planes;
  h.xmin = xmin;
  h.xmax = xmax;
  h.ymin = ymin;
  h.ymax = ymax;
  h.bytes_per_line = bytes_per_line;
  return h;
}

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class PcxHostileTest : public PcxTest, public ::testing::WithParamInterface<HostileCase> {};

// Nothing outside LineBuffer or the visible screen is written (ASan watches
// the buffer); the load ends normally.
TEST_P(PcxHostileTest, IsClippedToTheScreen) {
  const HostileCase& c = GetParam();
  std::string data(c.data_bytes, '\0');
  // Every third byte is FFh, a run of 63. The data start with 63 times 0Bh and then a single 16h,
  // so long runs cross the line ends at shifting positions.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 3 == 0 ? 0xFF : i * 11);
  WriteFile("hostile.pcx", PcxHeaderBytes(c.header) + data);
  const LoadOutcome outcome = LoadPicture("hostile.pcx");
  ASSERT_FALSE(outcome.ended) << TextRow(2);
  const ModeInfo mode = CurrentModeInfo();
  if (Vga.mode == 0x13) {
    for (int i = 64000; i < 0x10000; ++i) ASSERT_EQ(Vga.linear[i], 0) << i;
  } else if (Vga.mode == 0x10 || Vga.mode == 0x12) {
    for (int p = 0; p < 4; ++p) {
      // The first offset below the visible rows, at 80 bytes a row: 28000 in a mode 350 rows high,
      // 38400 in one of 480.
      for (int i = mode.height * 80; i < 0x10000; ++i)
        ASSERT_EQ(Vga.planes[p][i], 0) << p << " " << i;
    }
  } else {
    for (int bank = 0; bank < 2; ++bank) {
      // A bank shows 100 rows of 80 bytes, 8000 in all, and the 192 bytes left up to 2000h must
      // stay clear.
      for (int i = bank * 0x2000 + 8000; i < bank * 0x2000 + 0x2000; ++i)
        ASSERT_EQ(Vga.text_memory[i], 0) << i;
    }
  }
}

// The numbers sit at the edges of 16-bit arithmetic. Four planes of 16384 bytes make 65536, which
// is zero in 16 bits; xmin 32000 with xmax -32000 gives a width of -63999, beyond a signed 16-bit
// value; -32768 to 32767 is 65536 pixels wide. xmin 10 with xmax 8 gives a width of -1, just below
// zero.
const HostileCase kHostileCases[] = {
    {"HugeBytesPerLine", Hostile(8, 1, 0, 319, 0, 3, 65535), 70000},
    {"LinesLongerThanTheBuffer", Hostile(8, 1, 0, 319, 0, 199, 5000), 20000},
    {"PlanesLongerThanTheBuffer", Hostile(1, 4, 0, 639, 0, 479, 3000), 20000},
    {"LinesOfLengthZero", Hostile(8, 1, 0, 319, 0, 199, 0), 100},
    {"LineLengthWrappingToZero", Hostile(1, 4, 0, 639, 0, 479, 16384), 100},
    {"YminFarBelowTheScreen", Hostile(8, 1, 0, 319, 30000, 32767, 320), 100000},
    {"YminNegative", Hostile(8, 1, 0, 319, -32768, 32767, 320), 100000},
    {"YminNegativePlanar", Hostile(1, 4, 0, 639, -32768, 32767, 80), 10000},
    {"YminNegativeCga", Hostile(2, 1, 0, 319, -300, 100, 80), 10000},
    {"XmaxBelowXmin", Hostile(8, 1, 100, 10, 0, 199, 320), 10000},
    {"XmaxBelowXminPlanar", Hostile(1, 4, 100, 10, 0, 349, 80), 10000},
    {"XmaxOneBelowXminPlanar", Hostile(1, 4, 10, 8, 0, 349, 80), 10000},
    {"XmaxBelowXminCga", Hostile(1, 1, 100, 10, 0, 199, 80), 10000},
    {"XmaxFarBelowXminCga", Hostile(2, 1, 32000, -32000, 0, 199, 80), 10000},
    {"WidestHeader", Hostile(2, 1, -32768, 32767, 0, 199, 80), 10000},
    {"NoImageDataAtAll", Hostile(1, 4, 0, 639, 0, 479, 80), 0},
    {"Vga256ShortOfItsPaletteWithoutVersion5", Hostile(8, 1, 0, 319, 0, 199, 320), 10},
};

INSTANTIATE_TEST_SUITE_P(Headers, PcxHostileTest, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Reports ----------------------------------------------------------------

struct ReportCase {
  const char* name;
  std::string file;  // empty: no file
  std::string message;
};

// The fields not passed keep their defaults, so a rejection can be traced to the layout values
// given here.
PcxHeaderSpec WithLayout(int manufacturer, int encoding, int bits, int planes) {
  PcxHeaderSpec h;
  h.manufacturer = manufacturer;
  h.encoding = encoding;
  h.bits_per_pixel = bits;
  h.planes = planes;
  return h;
}

const char kNotPcx[] = "This is not a valid PCX image file.";
const char kWrongFormat[] =
    "PCX file is in wrong format - It must be a CGA, EGA, VGA, or MCGA image";

// Counts this process's descriptors through Linux's /proc. The iterator's own descriptor is
// included each time, so only the difference between two counts has a meaning.
int OpenFileCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++count;
  return count;
}

void PrintTo(const ReportCase& c, std::ostream* os) {
  *os << c.name;
}

class PcxReportTest : public PcxTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(PcxReportTest, EndsWithTwoLinesInTextMode) {
  const ReportCase& c = GetParam();
  if (!c.file.empty()) WriteFile("bad.pcx", c.file);
  // Starting in graphics mode makes the check for mode 03h below prove that the report switched
  // back to text.
  BiosSetVideoMode(0x13);
  const int files_before = OpenFileCount();
  const LoadOutcome outcome = LoadPicture("bad.pcx");
  ASSERT_TRUE(outcome.ended);
  // A rejected header closes the file before the report.
  if (c.message == kNotPcx || c.message == kWrongFormat) {
    EXPECT_EQ(OpenFileCount(), files_before);
  }
  // The exit code stays 0 even though the load failed; only the two text lines tell of the error.
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(Vga.mode, 0x03);
  EXPECT_EQ(TextRow(1), "ERROR");
  EXPECT_EQ(TextRow(2), c.message);
  EXPECT_EQ(TextRow(3), "");
  EXPECT_EQ(Vga.text_memory[1], 0x07) << "in the attribute the console started with";
}

// It must stay above kReportCases, whose initialisers use it: within a source file such objects
// are initialised from top to bottom.
const std::string kVgaHeader = PcxHeaderBytes({});

// 127 bytes are one short of a header. 128 + 600 = 728 bytes are fewer than the 769 of a palette
// block, so its start would lie before the file. The layout cases carry 1000 bytes of data, which
// leaves the header as the reason for the report.
const ReportCase kReportCases[] = {
    {"NoFile", "", "Can't open file - bad.pcx"},
    {"HeaderCutShort", kVgaHeader.substr(0, 127), "Error reading file - bad.pcx"},
    {"PaletteBlockOutOfReach", kVgaHeader + std::string(600, '\x01'),
     "Error reading file - bad.pcx"},
    {"WrongManufacturer", PcxHeaderBytes(WithLayout(11, 1, 8, 1)) + std::string(1000, '\0'),
     kNotPcx},
    {"NoEncoding", PcxHeaderBytes(WithLayout(10, 0, 8, 1)) + std::string(1000, '\0'), kNotPcx},
    {"TrueColour", PcxHeaderBytes(WithLayout(10, 1, 8, 3)) + std::string(1000, '\0'), kWrongFormat},
    {"TwoPlanes", PcxHeaderBytes(WithLayout(10, 1, 1, 2)) + std::string(1000, '\0'), kWrongFormat},
    {"FourBitsPacked", PcxHeaderBytes(WithLayout(10, 1, 4, 1)) + std::string(1000, '\0'),
     kWrongFormat},
    {"FourPlanesOfTwoBits", PcxHeaderBytes(WithLayout(10, 1, 2, 4)) + std::string(1000, '\0'),
     kWrongFormat},
};

INSTANTIATE_TEST_SUITE_P(Failures, PcxReportTest, ::testing::ValuesIn(kReportCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PcxDecoderTest, EmptyFileCannotBeReadAsAHeader) {
  // ReportCase uses an empty string for a file that does not exist, so a file of length zero needs
  // its own test: it opens, and the failure comes with the first read.
  WriteFile("empty.pcx", "");
  const LoadOutcome outcome = LoadPicture("empty.pcx");
  ASSERT_TRUE(outcome.ended);
  EXPECT_EQ(TextRow(2), "Error reading file - empty.pcx");
}

TEST_F(PcxDecoderTest, LongNameIsCutInTheReport) {
  const std::string name(70, 'n');
  const LoadOutcome outcome = LoadPicture(name);
  ASSERT_TRUE(outcome.ended);
  // The text before the name has 18 characters, which leaves 62 of the line's 80 for the name.
  EXPECT_EQ(TextRow(2), "Can't open file - " + name.substr(0, 62));
  // The name itself is cut to 80 characters before it is opened.
  EXPECT_EQ(CurrentFileName.View(), name);
  LoadPicture(std::string(100, 'm'));
  EXPECT_EQ(CurrentFileName.View(), std::string(80, 'm'));
}

struct KindCase {
  int16_t kind;
  std::string message;
};

void PrintTo(const KindCase& c, std::ostream* os) {
  *os << "kind " << c.kind;
}

class PcxCheckIoTest : public PcxTest, public ::testing::WithParamInterface<KindCase> {};

// A failed operation (opening a file that is not there) reported as each kind.
TEST_P(PcxCheckIoTest, NamesTheOperation) {
  CurrentFileName = ShortString::From("DISK.PCX");
  // Opening the absent file leaves a failure pending. CheckIo words it by the kind it is given,
  // not by the operation that failed.
  OpenPictureFile();
  EXPECT_THROW(CheckIo(GetParam().kind), ProgramExit);
  EXPECT_EQ(TextRow(1), "ERROR");
  EXPECT_EQ(TextRow(2), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PcxCheckIoTest,
    ::testing::Values(KindCase{1, "Can't open file - DISK.PCX"},
                      KindCase{2, "Error closing file - DISK.PCX - disk may be full"},
                      KindCase{3, "Error reading file - DISK.PCX"},
                      KindCase{0, "Error doing file I/O - DISK.PCX"},
                      KindCase{4, "Error doing file I/O - DISK.PCX"},
                      KindCase{-1, "Error doing file I/O - DISK.PCX"}),
    [](const auto& info) {
      // A minus sign is not allowed in a test name, so kind -1 is spelled KindMinus1.
      return info.param.kind < 0 ? "KindMinus" + std::to_string(-info.param.kind)
                                 : "Kind" + std::to_string(info.param.kind);
    });

TEST_F(PcxDecoderTest, CloseMessageIsCutTo80Characters) {
  CurrentFileName = ShortString::From(std::string(50, 'c'));
  OpenPictureFile();
  EXPECT_THROW(CheckIo(kIoClose), ProgramExit);
  // 21 characters, the 50 of the name and 19 more make 90, so the line loses its last ten.
  const std::string full = "Error closing file - " + std::string(50, 'c') + " - disk may be full";
  EXPECT_EQ(TextRow(2), full.substr(0, 80));
}

TEST_F(PcxDecoderTest, SuccessIsTakenAndAFailureOnlyOnce) {
  CurrentFileName = ShortString::From("here.pcx");
  WriteFile("here.pcx", "0123456789");
  OpenPictureFile();
  CheckIo(kIoOpen);
  uint8_t buffer[16] = {};
  // Sixteen bytes are asked for and ten are there: a counted read may come up short, unlike the
  // exact read below.
  ReadPictureCounted(buffer, 16);  // the end of the file is no failure
  CheckIo(kIoRead);
  EXPECT_EQ(buffer[9], '9');
  SeekPictureFile(8);
  ReadPictureExact(buffer, 4);  // two bytes short
  EXPECT_THROW(CheckIo(kIoRead), ProgramExit);
  // The check before it cleared the failure as it threw; if it stayed pending, this call would
  // throw as well.
  CheckIo(kIoRead);  // taken: success again
}

TEST_F(PcxDecoderTest, AFailedReadInTheMiddleOfALineIsSeenAtItsEnd) {
  CurrentFileName = ShortString::From("gone.pcx");
  OpenPictureFile();  // fails
  uint8_t buffer[4] = {9, 9, 9, 9};
  // The reads after the failed open neither clear the pending failure nor touch the buffer, which
  // is why the decoder can put off its check until the end of a line.
  ReadPictureCounted(buffer, 4);
  ReadPictureCounted(buffer, 4);
  EXPECT_THROW(CheckIo(kIoRead), ProgramExit);
  EXPECT_EQ(TextRow(2), "Error reading file - gone.pcx");
  EXPECT_EQ(buffer[0], 9);
}

}  // namespace
