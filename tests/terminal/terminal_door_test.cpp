// The real programs as a board runs a door: standard input and output on a
// pty nobody sized, or on a socket, TERM=ansi, and every byte that comes back
// read by the strict BBS terminal of bbs_terminal.h.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "tests/support/run_program.h"
#include "tests/terminal/door.h"

namespace {

using namespace std::chrono_literals;
using door::Door, door::DoorTest, door::Link, door::Mismatch, door::Rows;

TEST_P(DoorTest, AppformFilledOverTheConnectionWritesTheHeadlessAnswers) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());

  Door door("appform", dir_, GetParam());
  ASSERT_TRUE(door.Started());
  OpenCoderForm(door);
  if (HasFatalFailure()) return;
  TypeCoderAnswers(door);
  SaveAndExit(door);
  if (HasFatalFailure()) return;
  EXPECT_EQ(door.WaitExit(), 0) << ReadFile(dir_ + "/err.txt");
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), want);
  const BbsTerminal grid = door.Screen();
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
  EXPECT_TRUE(grid.Idle()) << "the stream ended inside a sequence";
  std::printf("%s: %llu bytes\n", GetParam() == Link::kPty ? "pty" : "socket",
              static_cast<unsigned long long>(grid.Bytes()));
}

// The caller hangs up halfway through the form: the program ends, and no
// answer file is left that could pass for a finished one.
TEST_P(DoorTest, ConnectionDroppedMidFormEndsWithoutAnAnswerFile) {
  Door door("appform", dir_, GetParam());
  ASSERT_TRUE(door.Started());
  OpenCoderForm(door);
  if (HasFatalFailure()) return;
  door.Send("Half");
  door.Send("\r");
  door.Send("Fil");
  door.Drop();
  const int status = door.WaitExit(10s);
  EXPECT_NE(status, -1) << "still running after the hang-up";
  EXPECT_EQ(status, 128 + SIGHUP) << ReadFile(dir_ + "/err.txt");
  EXPECT_FALSE(FileExists(dir_ + "/ART.VXA"));
  EXPECT_FALSE(FileExists(dir_ + "/DISTRO.VXA"));
}

// The show in half blocks of the 16 colours, then the end screen glyph for
// glyph as the headless run draws it, and the end.
TEST_P(DoorTest, IntroReachesItsEndScreen) {
  CopyIntroData(dir_);
  StateDump end{};
  ASSERT_TRUE(HeadlessEndScreen(end));

  Door door("intro", dir_, GetParam());
  ASSERT_TRUE(door.Started());
  StartShow(door);
  if (HasFatalFailure()) return;
  int half_blocks = 0;
  ASSERT_TRUE(door.WaitFor([&](const BbsTerminal& g) {
    half_blocks = 0;
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 80; ++x)
        half_blocks += g.At(x, y).glyph == 0xDF || g.At(x, y).glyph == 0xDC;
    return half_blocks > 200;
  })) << half_blocks
      << " half blocks\n"
      << Rows(door.Screen());
  std::this_thread::sleep_for(1s);
  door.Send("x");
  // The end screen's colours rotate, and at 16 colours a cell's foreground
  // and background may meet and blank it: every cell must show its glyph at
  // some time, and never another one.
  std::vector<bool> shown(80 * 25, false);
  std::string wrong;
  auto glyph = [&](int i) {
    const uint8_t a = end.text_memory[i * 2 + 1];
    return (a & 15) == ((a >> 4) & 7) ? uint8_t{' '} : BbsGlyphByte(end.text_memory[i * 2]);
  };
  const bool complete = door.WaitFor([&](const BbsTerminal& g) {
    int missing = 0;
    for (int i = 0; i < 80 * 25; ++i) {
      const uint8_t got = g.At(i % 80, i / 80).glyph;
      if (got == glyph(i)) shown[i] = true;
      missing += !shown[i];
    }
    return missing == 0;
  });
  for (int i = 0; i < 80 * 25 && complete; ++i) {
    const uint8_t got = door.Screen().At(i % 80, i / 80).glyph;
    if (got != glyph(i) && got != ' ' && wrong.empty())
      wrong = "cell " + std::to_string(i % 80 + 1) + "," + std::to_string(i / 80 + 1);
  }
  int missing = 0;
  for (bool s : shown) missing += !s;
  ASSERT_TRUE(complete) << missing << " cells never showed their glyph\n" << Rows(door.Screen());
  EXPECT_EQ(wrong, "") << "a glyph the end screen does not have";
  door.Send("y");
  EXPECT_EQ(door.WaitExit(), 0) << ReadFile(dir_ + "/err.txt");
  const BbsTerminal grid = door.Screen();
  EXPECT_EQ(grid.Violations(), 0) << grid.Samples();
  EXPECT_EQ(grid.Scrolls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Links, DoorTest, ::testing::Values(Link::kPty, Link::kSocket),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return info.param == Link::kPty ? "Pty" : "Socket";
                         });

}  // namespace
