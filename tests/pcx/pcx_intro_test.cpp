// The picture's reports through the real intro: the program ends in text
// mode with the two lines, also on standard error, and exit code 0.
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
  // further key is read.
  const ProgramRun run = RunProgram("intro", dir, "p", {{"VPC_DUMP_AT_EXIT", dir + "/exit.dump"}});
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
