// appform in the real SDL window under Xvfb: a form filled in with xdotool,
// finished with Escape, its answer file checked, and the window's pixels
// compared with what the headless front end draws for the same screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/appform/reports.h"
#include "tests/support/run_program.h"
#include "tests/support/x_session.h"

namespace {

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A fade in the window takes its real 1.26 or 1.28 seconds; leave some slack.
constexpr int kFadeMs = 1700;

class AppformWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveXTools()) GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick";
    ASSERT_TRUE(x_.Start()) << "Xvfb did not start";
    dir_ = MakeTempDir("appform-window");
  }

  std::string X(const std::string& command) { return x_.Run(command); }

  XSession x_;
  std::string dir_;
};

TEST_F(AppformWindowTest, FillsTheCoderFormAndWritesItsReport) {
  x_.StartProgram("appform", dir_);
  const std::string window = x_.FindWindow("appform");
  ASSERT_FALSE(window.empty()) << "no window titled appform";
  X("xdotool windowfocus --sync " + window);
  Sleep(kFadeMs);

  // Down to the coder form, Enter; the notice; the form.
  X("xdotool key --window " + window + " Down Return");
  Sleep(2 * kFadeMs);
  X("xdotool key --window " + window + " space");
  Sleep(2 * kFadeMs);
  // Handle, then Enter; the real name; the state; the age fills its field.
  // An accented letter arrives as its code page 437 character (82h).
  X("xdotool type --delay 40 --window " + window + " 'Héx'");
  X("xdotool key --window " + window + " Return");
  X("xdotool type --delay 40 --window " + window + " 'Hal Ex'");
  X("xdotool key --window " + window + " Down");
  X("xdotool type --delay 40 --window " + window + " 'TX'");
  X("xdotool key --window " + window + " Return");
  X("xdotool type --delay 40 --window " + window + " '123'");
  Sleep(500);

  const std::string shot = dir_ + "/window.png", reference = dir_ + "/headless.png";
  const std::string headless_dir = MakeTempDir("appform-window-headless");
  const ProgramRun headless = RunProgram(
      "appform", headless_dir,
      "down enter idle space idle \"Héx\" enter \"Hal Ex\" down \"TX\" enter \"123\" idle snap:" +
          reference + " ctrl-break");
  EXPECT_EQ(headless.exit_code, 255) << headless.err;
  Image got, want;
  ASSERT_TRUE(ReadPng(reference, want));
  ASSERT_EQ(want.width, 720);
  ASSERT_EQ(want.height, 400);
  // Each window pixel shows the nearest screen pixel. The cursor's cell
  // (column 17, row 7: field 5, waiting after the age) blinks, so it is left
  // out. A loaded machine may still be fading or typing: look again a while.
  int mismatches = -1;
  for (int attempt = 0; attempt < 20 && mismatches != 0; ++attempt) {
    if (attempt > 0) Sleep(250);
    X("import -window " + window + " " + shot);
    ASSERT_TRUE(ReadPng(shot, got));
    ASSERT_EQ(got.width * 3, got.height * 4) << "the window is 4:3 and the screen fills it";
    mismatches = 0;
    for (int y = 0; y < got.height; ++y) {
      for (int x = 0; x < got.width; ++x) {
        const int sx = x * 720 / got.width, sy = y * 400 / got.height;
        if (sx / 9 == 16 && sy / 16 == 6) continue;
        if (got.At(x, y) != want.At(sx, sy)) ++mismatches;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);

  X("xdotool key --window " + window + " Escape");
  std::vector<std::string> expected = kEmptyCoder;
  expected[1] += "H\x82x";
  expected[2] += "Hal Ex";
  expected[3] += "TX";
  expected[4] += "123";
  const std::string answers = dir_ + "/ART.VXA";
  for (int i = 0; i < 40 && ReadFile(answers) != Lines(expected); ++i) Sleep(250);
  EXPECT_EQ(ReadFile(answers), Lines(expected));

  // Back in the menu: Up and Up to Exit, Enter; the DOS screen fades back in.
  Sleep(2 * kFadeMs);
  X("xdotool key --window " + window + " Up Up Return");
  EXPECT_EQ(x_.WaitExit(10), 0);
}

}  // namespace
