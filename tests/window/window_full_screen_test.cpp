// Alt+Enter into full screen and back gives the window its own size, place
// and picture again (the screen scaled to the window, not to the desktop),
// with no window manager (the program's window alone on the X server) and
// with one (openbox, when installed).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/x_session.h"

namespace {

using namespace std::chrono_literals;

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

std::string Text(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
         "+" + std::to_string(g.y);
}

class WindowFullScreen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!HaveXTools()) GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick";
    if (GetParam() && std::system("command -v openbox >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs openbox for the case with a window manager";
    ASSERT_TRUE(x_.Start()) << "Xvfb did not start";
    dir_ = MakeTempDir("window-full-screen");
    if (GetParam()) {
      wm_ = x_.Run("openbox --sm-disable >/dev/null 2>&1 & echo $!");
      // Managing once it has taken the root window's substructure.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (x_.Run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") ==
             std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "openbox never took the screen";
        std::this_thread::sleep_for(50ms);
      }
    }
  }

  void TearDown() override {
    if (!wm_.empty()) x_.Run("kill " + wm_);
  }

  Geometry Of(const std::string& window) {
    Geometry g;
    const std::string shell = x_.Run("xdotool getwindowgeometry --shell " + window);
    std::sscanf(shell.c_str(), "WINDOW=%*d X=%d Y=%d WIDTH=%d HEIGHT=%d", &g.x, &g.y, &g.width,
                &g.height);
    return g;
  }

  // Waits up to 5 s for `window` to have `want`; the last geometry seen.
  Geometry WaitFor(const std::string& window, const Geometry& want, bool size_only) {
    Geometry got;
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
      got = Of(window);
      const bool same =
          size_only ? got.width == want.width && got.height == want.height : got == want;
      if (same) return got;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return got;
  }

  // Photographs `window` until it shows `want` (or, `same` false, anything
  // else), for at most 5 s (the cursor blinks): whether it did.
  bool ShowsPicture(const std::string& window, const Image& want, bool same = true) {
    const std::string shot = dir_ + "/now.png";
    const auto until = std::chrono::steady_clock::now() + 5s;
    do {
      Image got;
      x_.Run("import -window " + window + " " + shot);
      if (ReadPng(shot, got) && (got.width == want.width && got.height == want.height &&
                                 got.pixels == want.pixels) == same)
        return true;
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }

  XSession x_;
  std::string dir_, wm_;
};

TEST_P(WindowFullScreen, AltEnterBackGivesTheWindowItsOwnSizePlaceAndPicture) {
  x_.StartProgram("appform", dir_);
  const std::string window = x_.FindWindow("appform");
  ASSERT_FALSE(window.empty()) << "no appform window";
  // A size and place of the user's own, not the one it opened at.
  x_.Run("xdotool windowsize --sync " + window + " 800 600 windowmove --sync " + window +
         " 100 80");
  const Geometry own = Of(window);
  ASSERT_EQ(own.width, 800) << Text(own);
  ASSERT_EQ(own.height, 600) << Text(own);
  // The menu as drawn at that size, once it no longer changes.
  Image picture;
  const std::string first = dir_ + "/own.png";
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(100ms);
    x_.Run("import -window " + window + " " + first);
    if (ReadPng(first, picture) && picture.width == 800 && ShowsPicture(window, picture)) break;
  }
  ASSERT_EQ(picture.width, 800);

  for (int round = 1; round <= 2; ++round) {
    x_.Run("xdotool windowfocus --sync " + window + " key --clearmodifiers alt+Return");
    if (GetParam()) {  // only a window manager takes the whole screen
      const Geometry full = WaitFor(window, {0, 0, 1280, 1024}, true);
      EXPECT_EQ(Text(full).substr(0, 9), "1280x1024") << "round " << round << ": not full screen";
    } else {  // the window stays as it is, and the picture is drawn for the desktop
      EXPECT_TRUE(ShowsPicture(window, picture, false)) << "round " << round << ": no change";
    }
    x_.Run("xdotool windowfocus --sync " + window + " key --clearmodifiers alt+Return");
    const Geometry back = WaitFor(window, own, false);
    EXPECT_EQ(back, own) << "round " << round << ": back at " << Text(back) << ", not "
                         << Text(own);
    EXPECT_TRUE(ShowsPicture(window, picture))
        << "round " << round << ": the window shows another picture than before (in "
        << dir_ + "/now.png"
        << ")";
  }
  x_.Signal(SIGTERM);
  EXPECT_NE(x_.WaitExit(10), -2);
}

INSTANTIATE_TEST_SUITE_P(Managers, WindowFullScreen, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "WithOpenbox" : "WithoutAWindowManager";
                         });

}  // namespace
