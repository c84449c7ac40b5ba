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
#include "tests/support/wait_for.h"
#include "tests/support/x_session.h"

namespace {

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
  auto snap = [&](const std::string& step) {
    const std::string name = headless_dir + "/" + step;
    return " idle snap:" + name + ".png dump:" + name + ".dump";
  };
  // The menu first and, after Escape has saved the form, again.
  std::string script = snap("menu");
  for (size_t i = 0; i < std::size(steps); ++i)
    script += " " + steps[i].script + snap("step" + std::to_string(i));
  script += " esc" + snap("menu-again");
  const ProgramRun headless = RunProgram("appform", headless_dir, script + " ctrl-break");
  ASSERT_EQ(headless.exit_code, 255) << headless.err;
  const std::string shot = dir_ + "/window.png";
  // Photographs the window until it shows the headless screen of `step`, the
  // cursor's cell left out. Fades take their real time, more on a loaded machine.
  auto shows = [&](const std::string& window, const std::string& step) {
    const std::string name = headless_dir + "/" + step;
    Image got, want;
    StateDump dump{};
    if (!ReadPng(name + ".png", want) || want.width != 720 || want.height != 400 ||
        !ReadStateDump((name + ".dump").c_str(), dump))
      return ::testing::AssertionFailure() << "no headless screen for " << step;
    int mismatches = -1;
    return WaitUntil(
        [&] {
          X("import -window " + window + " " + shot);
          if (!ReadPng(shot, got) || got.width * 3 != got.height * 4) return false;  // 4:3, filled
          mismatches = Mismatches(got, want, dump.cursor_column, dump.cursor_row);
          return mismatches == 0;
        },
        [&] {
          return "the window to show the headless screen " + step + "; " +
                 std::to_string(mismatches) + " pixels differ (-1: no 4:3 picture)";
        },
        {std::chrono::seconds(12), std::chrono::milliseconds(200)});
  };

  x_.StartProgram("appform", dir_);
  const std::string window = x_.FindWindow("appform");
  ASSERT_FALSE(window.empty()) << "no window titled appform";
  X("xdotool windowfocus --sync " + window);
  ASSERT_TRUE(shows(window, "menu"));
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("after xdotool " + steps[i].xdotool);
    X("xdotool " + steps[i].xdotool.substr(0, steps[i].xdotool.find(' ')) + " --window " + window +
      steps[i].xdotool.substr(steps[i].xdotool.find(' ')));
    ASSERT_TRUE(shows(window, "step" + std::to_string(i)));
  }

  X("xdotool key --window " + window + " Escape");
  std::vector<std::string> expected = kEmptyCoder;
  expected[1] += "H\x82x";
  expected[2] += "Hal Ex";
  expected[3] += "TX";
  expected[4] += "123";
  const std::string answers = dir_ + "/ART.VXA";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(answers) == Lines(expected); },
                        [&] { return "ART.VXA to hold the answers, not:\n" + ReadFile(answers); }));

  // Back in the menu: Up and Up to Exit, Enter; the DOS screen fades back in.
  ASSERT_TRUE(shows(window, "menu-again"));
  X("xdotool key --window " + window + " Up Up Return");
  EXPECT_EQ(x_.WaitExit(10), 0);
}

}  // namespace
