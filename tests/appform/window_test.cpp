// appform in the real SDL window under Xvfb: a form filled in with xdotool,
// finished with Escape, its answer file checked, and the window's pixels
// compared with what the headless front end draws for the same screen.
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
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

// Cells of the screen whose pixels differ between the window and a headless
// picture; each window pixel shows the nearest screen pixel. The cursor's
// cell blinks, so it is left out.
int Mismatches(const Image& got, const Image& want, int cursor_column, int cursor_row) {
  int mismatches = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      const int sx = x * 720 / got.width, sy = y * 400 / got.height;
      if (sx / 9 == cursor_column && sy / 16 == cursor_row) continue;
      if (got.At(x, y) != want.At(sx, sy)) ++mismatches;
    }
  }
  return mismatches;
}

TEST_F(AppformWindowTest, FillsTheCoderFormAndWritesItsReport) {
  // An accented letter arrives as its code page 437 character (82h). Its
  // keysym gets a key of its own first, so xdotool never remaps one while typing.
  ASSERT_TRUE(x_.MapKeysym("eacute"));
  // Each step's keys, for xdotool and for the headless key script. After each
  // the window must show what the headless run shows at that point before
  // the next keys go: so every key is known to have arrived.
  struct Step {
    std::string xdotool, script;
  };
  const Step steps[] = {
      {"key Down Return", "down enter"},  // the notice
      {"key space", "space"},             // the coder form
      {"type --delay 40 'H\xc3\xa9x'", "\"H\xc3\xa9x\""},
      {"key Return", "enter"},
      {"type --delay 40 'Hal Ex'", "\"Hal Ex\""},
      {"key Down", "down"},
      {"type --delay 40 'TX'", "\"TX\""},
      {"key Return", "enter"},
      {"type --delay 40 '123'", "\"123\""},  // the age fills its field
  };
  const std::string headless_dir = MakeTempDir("appform-window-headless");
  std::string script = "idle";
  for (size_t i = 0; i < std::size(steps); ++i) {
    const std::string name = headless_dir + "/step" + std::to_string(i);
    script += " " + steps[i].script + " idle snap:" + name + ".png dump:" + name + ".dump";
  }
  const ProgramRun headless = RunProgram("appform", headless_dir, script + " ctrl-break");
  ASSERT_EQ(headless.exit_code, 255) << headless.err;

  x_.StartProgram("appform", dir_);
  const std::string window = x_.FindWindow("appform");
  ASSERT_FALSE(window.empty()) << "no window titled appform";
  X("xdotool windowfocus --sync " + window);
  Sleep(kFadeMs);
  const std::string shot = dir_ + "/window.png";
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("after xdotool " + steps[i].xdotool);
    X("xdotool " + steps[i].xdotool.substr(0, steps[i].xdotool.find(' ')) + " --window " + window +
      steps[i].xdotool.substr(steps[i].xdotool.find(' ')));
    const std::string name = headless_dir + "/step" + std::to_string(i);
    Image got, want;
    StateDump dump{};
    ASSERT_TRUE(ReadPng(name + ".png", want));
    ASSERT_TRUE(ReadStateDump((name + ".dump").c_str(), dump));
    ASSERT_EQ(want.width, 720);
    ASSERT_EQ(want.height, 400);
    // Fades take their real time, more on a loaded machine: look again a while.
    int mismatches = -1;
    for (int attempt = 0; attempt < 60 && mismatches != 0; ++attempt) {
      if (attempt > 0) Sleep(200);
      X("import -window " + window + " " + shot);
      ASSERT_TRUE(ReadPng(shot, got));
      ASSERT_EQ(got.width * 3, got.height * 4) << "the window is 4:3 and the screen fills it";
      mismatches = Mismatches(got, want, dump.cursor_column, dump.cursor_row);
    }
    ASSERT_EQ(mismatches, 0) << "pixels that differ from the headless screen after 12 s";
  }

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
