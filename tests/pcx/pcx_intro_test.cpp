// The picture's reports through the real intro: the program ends in text
// mode with the two lines, also on standard error, and exit code 0.
#include <array>
#include <cstring>

#include "tests/pcx/pcx_fixture.h"

namespace {

struct IntroCase {
  const char* name;
  std::string picture;  // empty: no intro1.da2
  std::string message;
};

void PrintTo(const IntroCase& c, std::ostream* os) {
  *os << c.name;
}

PcxHeaderSpec Planes(int planes) {
  PcxHeaderSpec h;
  h.planes = planes;
  return h;
}

const IntroCase kIntroCases[] = {
    {"NoPicture", "", "Can't open file - intro1.da2"},
    {"HeaderCutShort", "\x0A\x05\x01\x08", "Error reading file - intro1.da2"},
    {"NotAPcxFile", std::string(2000, 'x'), "This is not a valid PCX image file."},
    {"TrueColourPicture", PcxHeaderBytes(Planes(3)) + std::string(2000, '\0'),
     "PCX file is in wrong format - It must be a CGA, EGA, VGA, or MCGA image"},
    {"PaletteOutOfReach", PcxHeaderBytes({}) + std::string(100, '\0'),
     "Error reading file - intro1.da2"},
};

class PcxIntroTest : public ::testing::TestWithParam<IntroCase> {};

TEST_P(PcxIntroTest, EndsWithTheReport) {
  const IntroCase& c = GetParam();
  const std::string dir = MakeTempDir(std::string("pcx-intro-") + c.name);
  for (const char* f : {"intro1.da1", "intro1.da3"}) {
    if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir);
  }
  if (!c.picture.empty()) WriteFile(dir + "/intro1.da2", c.picture);
  // "p" answers the music menu with No sound; the report comes before any
  // further key is read. A copy alone: no picture beside it either.
  const ProgramRun run =
      RunProgram(ProgramAlone("intro"), dir, "p", {{"VPC_DUMP_AT_EXIT", dir + "/exit.dump"}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  StateDump dump{};
  ASSERT_TRUE(ReadStateDump((dir + "/exit.dump").c_str(), dump)) << run.err;
  EXPECT_EQ(dump.mode, 0x03);
  EXPECT_EQ(ScreenRow(dump, 1).substr(0, 6), "ERROR ");
  EXPECT_EQ(ScreenRow(dump, 2), c.message + std::string(80 - c.message.size(), ' '));
  EXPECT_EQ(CellAttribute(dump, 1, 1), 0x07);
  EXPECT_EQ(dump.cursor_row, 2) << "after the second line end";
  EXPECT_NE(run.err.find("ERROR\n" + c.message + "\n"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Pictures, PcxIntroTest, ::testing::ValuesIn(kIntroCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Entries 1-254 after `frames` rotations of two places down.
std::array<uint8_t, 768> Rotated(const std::array<uint8_t, 768>& palette, int frames) {
  std::array<uint8_t, 768> out = palette;
  for (int f = 0; f < frames; ++f) {
    const std::array<uint8_t, 768> copy = out;
    for (int i = 1; i <= 254; ++i) {
      const int from = 1 + (i + 1) % 254;
      for (int c = 0; c < 3; ++c) out[i * 3 + c] = copy[from * 3 + c];
    }
  }
  return out;
}

// The show in the real intro: the picture in video memory (the scroller's
// band aside) and its colours rotated by a whole number of frames.
TEST_F(PcxTest, IntroShowsThePictureInItsRotatingColours) {
  for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
    if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir_);
  }
  const std::string a = dir_ + "/a.dump", b = dir_ + "/b.dump";
  const ProgramRun run =
      RunProgram("intro", dir_, "p wait:700 dump:" + a + " wait:300 dump:" + b + " x wait:2000 y");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  StateDump first{}, second{};
  ASSERT_TRUE(ReadStateDump(a.c_str(), first)) << run.err;
  ASSERT_TRUE(ReadStateDump(b.c_str(), second)) << run.err;
  ASSERT_EQ(first.mode, 0x13);

  // The same file decoded here gives the reference.
  ASSERT_FALSE(LoadPicture("intro1.da2").ended) << TextRow(2);
  for (int y = 0; y < 200; ++y) {
    if (y >= 99 && y <= 159) continue;  // the scroller's dots
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(first.linear[y * 320 + x], Vga.linear[y * 320 + x]) << x << "," << y;
  }
  auto phase = [&](const StateDump& dump) {
    for (int n = 0; n < 127; ++n) {
      const std::array<uint8_t, 768> expected = Rotated(PicturePalette, n);
      if (std::memcmp(dump.dac, expected.data(), 768) == 0) return n;
    }
    return -1;
  };
  const int p1 = phase(first), p2 = phase(second);
  ASSERT_GE(p1, 0) << "the DAC holds the picture's colours, rotated";
  ASSERT_GE(p2, 0);
  EXPECT_NE(p1, p2) << "the colours move between the two dumps";
  EXPECT_EQ((p2 - p1 + 127) % 127, static_cast<int>((second.frames - first.frames) % 127))
      << "one rotation per frame";
}

}  // namespace
