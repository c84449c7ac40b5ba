// The real programs as a board runs a door: standard input and output on a
// pty nobody sized, or on a socket, TERM=ansi, and every byte that comes back
// read by the strict BBS terminal of bbs_terminal.h.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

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
using door::Door, door::DoorTest, door::Link, door::Mismatch, door::Rows, door::Shows;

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
  ASSERT_TRUE(door.WaitFor(door::ShowsHalfBlocks())) << "no show\n" << Rows(door.Screen());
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

// The end screen an endless file, read without a wait: the caller's one
// Ctrl-C ends the program within 2 s as Ctrl-Break ends it, and the caller's
// terminal is given back (the colours reset; a pty's modes as they were).
TEST_P(DoorTest, OneCtrlCEndsAProgramThatNeverWaits) {
  CopyIntroData(dir_);
  MakeEndlessFile(dir_ + "/intro1.da3");
  // The modes of a pty nobody has changed: the program's pty had them at its start.
  int fresh_master = -1, fresh_slave = -1;
  ASSERT_EQ(openpty(&fresh_master, &fresh_slave, nullptr, nullptr, nullptr), 0);
  termios fresh{};
  ASSERT_EQ(tcgetattr(fresh_slave, &fresh), 0);
  close(fresh_master);
  close(fresh_slave);

  Door door("intro", dir_, GetParam());
  ASSERT_TRUE(door.Started());
  StartShow(door);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(door.WaitFor(door::ShowsHalfBlocks())) << "no show\n" << Rows(door.Screen());
  door.Send("x");
  // Busy once the fade to black is over: reading without a pause.
  ASSERT_TRUE(WaitForEndlessRead(door.Pid())) << "the program never read the end screen";
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(write(door.Fd(), "\x03", 1), 1);
  const int status = door.WaitExit(5s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  std::printf("ended %lld ms after the Ctrl-C\n", static_cast<long long>(took.count()));
  EXPECT_EQ(status, 255) << ReadFile(dir_ + "/err.txt");
  EXPECT_LE(took, 2000ms + 20ms);  // WaitExit looks every 20 ms
  if (GetParam() == Link::kPty) {
    termios now{};
    ASSERT_EQ(tcgetattr(door.Fd(), &now), 0);
    EXPECT_EQ(now.c_lflag, fresh.c_lflag);
    EXPECT_EQ(now.c_iflag, fresh.c_iflag);
    EXPECT_EQ(now.c_oflag, fresh.c_oflag);
  }
  const std::string tail = door.Tail();
  EXPECT_TRUE(tail.ends_with("\x1b[0m")) << "the colours reset at the end";
  EXPECT_TRUE(door.Screen().Idle()) << "the stream ended inside a sequence";
}

INSTANTIATE_TEST_SUITE_P(Links, DoorTest, ::testing::Values(Link::kPty, Link::kSocket),
                         [](const ::testing::TestParamInfo<Link>& info) {
                           return info.param == Link::kPty ? "Pty" : "Socket";
                         });

}  // namespace
