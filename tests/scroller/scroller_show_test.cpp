// The scroller in the real intro, headless: after some seconds of the show the
// dots spell the text at the frame reached, one dot column per refresh, over
// a picture that stays as it was.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "intro/scroller.h"
#include "platform/display/state_dump.h"
#include "tests/scroller/scroller_model.h"
#include "tests/support/run_program.h"

namespace {

// "p" answers the music menu with No sound.
constexpr const char* kMenu = "p ";

class ScrollerShowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"})
      if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir_);
    BuildDotTable();  // the same positions the intro computes
    for (int y = 1; y <= kDotRows; ++y)
      for (int x = 1; x <= kDotColumns; ++x) dots_.insert(Dot(y, x).ScreenOffset);
  }

  bool DotsMatch(const StateDump& dump, int frames) const {
    std::array<uint8_t, 0x10000> expected{};
    ModelScreen(ScrollText, frames, dump.linear, expected);
    for (uint16_t at : dots_)
      if (dump.linear[at] != expected[at]) return false;
    return true;
  }
  // The frames of the show that the dump's dots show; 0 when none fits.
  int FramesShown(const StateDump& dump, int most) const {
    for (int n = 1; n <= most; ++n)
      if (DotsMatch(dump, n)) return n;
    return 0;
  }

  std::string dir_;
  std::set<uint16_t> dots_;
};

TEST_F(ScrollerShowTest, DotsSpellTheTextOneColumnPerRefresh) {
  const std::string a = dir_ + "/a.dump", b = dir_ + "/b.dump";
  const ProgramRun run = RunProgram(
      "intro", dir_,
      std::string(kMenu) + "wait:4000 dump:" + a + " wait:1500 dump:" + b + " x wait:2000 y");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  StateDump first{}, second{};
  ASSERT_TRUE(ReadStateDump(a.c_str(), first));
  ASSERT_TRUE(ReadStateDump(b.c_str(), second));
  ASSERT_EQ(first.mode, 0x13);

  // About 4 s of the show at 70 Hz have gone by: some 280 frames.
  const int n1 = FramesShown(first, 1663);
  ASSERT_GT(n1, 200) << "the dots show no frame of the text";
  EXPECT_LT(n1, 300);
  const int n2 = FramesShown(second, 1663);
  EXPECT_EQ(n2 - n1, static_cast<int>(second.frames - first.frames)) << "one frame per refresh";
  EXPECT_EQ(n2 - n1, 105);

  // Text is on screen: a good share of the dots is lit, in entries 50-99.
  int lit = 0;
  for (uint16_t at : dots_) {
    const uint8_t v = first.linear[at];
    EXPECT_TRUE(v == 0 || (v >= 50 && v <= 99)) << "offset " << at;
    lit += v != 0;
  }
  EXPECT_GT(lit, 60);

  // Everything but the dot pixels is the picture, and stays as it was.
  for (int i = 0; i < 64000; ++i) {
    if (!dots_.count(static_cast<uint16_t>(i))) {
      ASSERT_EQ(first.linear[i], second.linear[i]) << "offset " << i;
    }
  }
}

}  // namespace
