// The real intro in the real SDL window under Xvfb: keys sent with xdotool,
// the window's pixels compared with what the renderer draws for that screen.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"
#include "tests/support/x_session.h"
#include "tests/window/still_picture.h"

namespace {

// Each window pixel of the top text row (the prompt) against the renderer's
// screen, in the 4:3 picture centred in a window of `width` x `height`; the
// bars beside it black. The number of pixels that differ.
int PromptMismatches(const Image& got, const Image& want, int width, int height) {
  const int w = width * 3 > height * 4 ? height * 4 / 3 : width;
  const int h = width * 3 > height * 4 ? height : width * 3 / 4;
  const int left = (width - w) / 2, top = (height - h) / 2;
  int mismatches = 0;
  for (int y = top; y < top + h * 16 / 400; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside = x >= left && x < left + w;
      const uint32_t expected =
          inside ? want.At((x - left) * 720 / w, (y - top) * 400 / h) : 0x000000;
      mismatches += got.At(x, y) != expected;
    }
  }
  return mismatches;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveXTools()) GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick";
    ASSERT_TRUE(x_.Start()) << "Xvfb did not start";
    dir_ = MakeTempDir("window");
    CopyIntroFiles(dir_);
  }

  static void CopyIntroFiles(const std::string& dir) {
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir);
    }
  }

  std::string X(const std::string& command) { return x_.Run(command); }

  // The first screen as the headless front end draws it, made once.
  const Image& HeadlessPrompt() {
    if (prompt_.width == 0) {
      // In a folder of its own: a test may change the files in dir_.
      const std::string dir = MakeTempDir("window-headless");
      CopyIntroFiles(dir);
      const std::string reference = dir + "/headless.png";
      const ProgramRun headless =
          RunProgram("intro", dir, "idle snap:" + reference + " p wait:500 x wait:2000 y");
      EXPECT_EQ(headless.exit_code, 0) << headless.err;
      EXPECT_TRUE(ReadPng(reference, prompt_));
      EXPECT_EQ(prompt_.width, 720);
    }
    return prompt_;
  }

  // Photographs the window until its top text row is the headless one, for
  // at most 10 s: the program then waits at its music menu. The last
  // picture in `got`; false if the row never showed.
  bool WaitForThePrompt(const std::string& window, Image& got) {
    const Image& want = HeadlessPrompt();
    if (want.width != 720) return false;
    const std::string shot = dir_ + "/window.png";
    return static_cast<bool>(WaitUntil(
        [&] {
          X("import -window " + window + " " + shot);
          return ReadPng(shot, got) && PromptMismatches(got, want, got.width, got.height) == 0;
        },
        "the prompt", {std::chrono::seconds(10), std::chrono::milliseconds(100)}));
  }

  // Photographs the window until it shows the picture in its colours: far
  // more of them than a text screen has.
  ::testing::AssertionResult WaitForThePicture(const std::string& window) {
    const std::string shot = dir_ + "/window.png";
    size_t colours = 0;
    return WaitUntil(
        [&] {
          Image got;
          X("import -window " + window + " " + shot);
          if (!ReadPng(shot, got)) return false;
          colours = std::set<uint32_t>(got.pixels.begin(), got.pixels.end()).size();
          return colours > 32;
        },
        [&] { return "the picture; the window shows " + std::to_string(colours) + " colours"; },
        {std::chrono::seconds(10), std::chrono::milliseconds(100)});
  }

  // Starts intro, answers the music menu with No sound once it waits for
  // that key; the window's id once the show is on.
  std::string StartTheShow() {
    x_.StartProgram("intro", dir_);
    const std::string window = x_.FindWindow("intro");
    if (window.empty()) return window;
    X("xdotool windowfocus --sync " + window);
    Image got;
    if (!WaitForThePrompt(window, got)) return "";
    X("xdotool key --window " + window + " p");
    if (!WaitForThePicture(window)) return "";
    return window;
  }

  // Moves the window to the screen's corner (so that all of it can be
  // photographed) at `width` x `height`, then photographs it until
  // `mismatches` finds none, for at most 5 s; the last count, -1 when the
  // window never had that size.
  template <typename Mismatches>
  int ResizeAndCompare(const std::string& window, int width, int height, Mismatches mismatches) {
    X("xdotool windowmove --sync " + window + " 0 0 windowsize --sync " + window + " " +
      std::to_string(width) + " " + std::to_string(height));
    const std::string shot = dir_ + "/window.png";
    Image got;
    int count = -1;
    WaitUntil(
        [&] {
          X("import -window " + window + " " + shot);
          if (ReadPng(shot, got) && got.width == width && got.height == height)
            count = mismatches(got);
          return count == 0;
        },
        "the window's new size drawn", {std::chrono::seconds(5), std::chrono::milliseconds(100)});
    return count;
  }

  XSession x_;
  std::string dir_;
  Image prompt_;
};

TEST_F(WindowTest, ShowsTheRenderedScreenAndRunsToItsEnd) {
  x_.StartProgram("intro", dir_);
  const std::string window = x_.FindWindow("intro");
  ASSERT_FALSE(window.empty()) << "no window titled intro";
  X("xdotool windowfocus --sync " + window);

  // The first screen: the DOS prompt with the music menu, waiting for its
  // key. The window is 4:3 and the screen fills it: each window pixel shows
  // the nearest screen pixel. The top text row (the prompt) is the same in
  // both front ends; the device names below it are each front end's own.
  Image got;
  EXPECT_TRUE(WaitForThePrompt(window, got)) << "the window never showed the prompt";
  // The window opens at 640x480: 4:3, the classic VGA size.
  ASSERT_EQ(got.width, 640);
  ASSERT_EQ(got.height, 480);
  int lit = 0;
  for (int x = 0; x < 640; ++x) lit += got.At(x, 8) == 0xAAAAAA;
  EXPECT_GT(lit, 20) << "the prompt is drawn in light grey";

  // No sound, then the show in mode 13h; a key ends it, another the end screen.
  X("xdotool key p");
  EXPECT_TRUE(WaitForThePicture(window));
  // The second key waits in the keyboard buffer while the end screen comes.
  X("xdotool key x");
  X("xdotool key y");
  EXPECT_EQ(x_.WaitExit(10), 0);
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProgramAsCtrlBreak) {
  const std::string window = StartTheShow();
  ASSERT_FALSE(window.empty());
  ASSERT_TRUE(x_.RequestClose(window));
  EXPECT_EQ(x_.WaitExit(10), 255);
}

TEST_F(WindowTest, OneCloseIsOneCtrlBreak) {
  // On the end screen a Ctrl-Break counts as a key and intro ends with 0;
  // a close counted twice would end it with 255.
  const std::string window = StartTheShow();
  ASSERT_FALSE(window.empty());
  X("xdotool key --window " + window + " x");
  // Not a wait for a state the window shows: the end screen's colours rotate,
  // so its fade in cannot be told from the screen itself; a close during the
  // fade would be a break. The fades take 2 x 1.26 s of real time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(x_.RequestClose(window));
  EXPECT_EQ(x_.WaitExit(10), 0);
}

// The end screen an endless file: intro reads it without ever waiting. Each
// way out ends it within 2 s all the same, and a second one at once (the
// time counts from the last). So does Ctrl+Break, which the busy program
// never takes.
TEST_F(WindowTest, AProgramThatNeverWaitsEndsSoonAfterACloseOrASignal) {
  MakeEndlessFile(dir_ + "/intro1.da3");
  struct Case {
    const char* what;
    int signal;  // 0: the window's close, -1: Ctrl+Break typed
    int times;
    std::chrono::milliseconds limit;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {"closed", 0, 1, milliseconds(2000)},        {"closed twice", 0, 2, milliseconds(500)},
      {"SIGTERM", SIGTERM, 1, milliseconds(2000)}, {"SIGINT", SIGINT, 1, milliseconds(2000)},
      {"SIGHUP", SIGHUP, 1, milliseconds(2000)},   {"SIGINT twice", SIGINT, 2, milliseconds(500)},
      {"Ctrl+Break", -1, 1, milliseconds(2000)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string window = StartTheShow();
    ASSERT_FALSE(window.empty());
    X("xdotool key --window " + window + " x");
    // Busy once the fade to black is over: reading without a pause.
    ASSERT_TRUE(WaitForEndlessRead(x_.ProgramPid())) << "the program never read the end screen";
    auto asked = std::chrono::steady_clock::now();
    for (int i = 0; i < c.times; ++i) {
      // Two of a signal sent at once may arrive as one: the second comes later.
      if (i > 0) std::this_thread::sleep_for(milliseconds(200));
      asked = std::chrono::steady_clock::now();
      if (c.signal == 0) {
        ASSERT_TRUE(x_.RequestClose(window));
      } else if (c.signal < 0) {
        X("xdotool key --window " + window + " ctrl+Pause");
      } else {
        x_.Signal(c.signal);
      }
    }
    const int code = x_.WaitExit(10);
    const auto took =
        std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - asked);
    EXPECT_EQ(code, 255);
    std::printf("%s: ended %lld ms after\n", c.what, static_cast<long long>(took.count()));
    // WaitExit looks every 100 ms.
    EXPECT_LE(took, c.limit + milliseconds(100)) << "ended after " << took.count() << " ms";
  }
}

TEST_F(WindowTest, TerminationSignalsCloseTheWindowAsCtrlBreak) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_FALSE(StartTheShow().empty());
    x_.Signal(signal);
    EXPECT_EQ(x_.WaitExit(10), 255) << "signal " << signal;
  }
}

TEST_F(WindowTest, AResizedWindowShowsTheScreenLetterboxedAtOnce) {
  const Image& want = HeadlessPrompt();
  ASSERT_EQ(want.width, 720);
  // Our shared image, and SDL's window surface where that cannot be had.
  for (const char* render : {"surface", "sdl-surface"}) {
    SCOPED_TRACE(render);
    x_.StartProgram("intro", dir_, render);
    const std::string window = x_.FindWindow("intro");
    ASSERT_FALSE(window.empty());
    // The program waits for its menu key meanwhile: the new size is drawn
    // without a key or a blink to wake it.
    const struct { int width, height; } sizes[] = {{1000, 600}, {700, 900}, {1280, 960}};
    for (const auto& size : sizes) {
      const int mismatches = ResizeAndCompare(
          window, size.width, size.height,
          [&](const Image& got) { return PromptMismatches(got, want, size.width, size.height); });
      EXPECT_EQ(mismatches, 0) << "at " << size.width << "x" << size.height
                               << " after 5 s (-1: never that size)";
    }
    x_.Signal(SIGTERM);
    EXPECT_EQ(x_.WaitExit(10), 255);
  }
}

// Window pixels that are not what a letterboxed mode 13h still picture puts
// there: the nearest picture pixel inside, black in the bars.
int StillMismatches(const Image& got, bool changed) {
  const int width = got.width, height = got.height;
  const int w = width * 3 > height * 4 ? height * 4 / 3 : width;
  const int h = width * 3 > height * 4 ? height : width * 3 / 4;
  const int left = (width - w) / 2, top = (height - h) / 2;
  int mismatches = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool inside = x >= left && x < left + w && y >= top && y < top + h;
      const uint32_t expected =
          inside ? StillColour((x - left) * 320 / w, (y - top) * 200 / h, changed) : 0x000000;
      mismatches += got.At(x, y) != expected;
    }
  }
  return mismatches;
}

// The picture at the window's first size, then changed in part (the window
// draws only what changed), then at sizes that take the scaler's other loops.
TEST_F(WindowTest, A256ColourScreenFillsItsLetterboxPixelForPixel) {
  for (const char* render : {"surface", "sdl-surface"}) {
    SCOPED_TRACE(render);
    x_.StartProgram(STILL_PICTURE, dir_, render);
    const std::string window = x_.FindWindow("still");
    ASSERT_FALSE(window.empty());
    const auto before = [](const Image& got) { return StillMismatches(got, false); };
    const auto after = [](const Image& got) { return StillMismatches(got, true); };
    EXPECT_EQ(ResizeAndCompare(window, 640, 480, before), 0) << "as first shown";
    X("xdotool windowfocus --sync " + window + " key c");
    EXPECT_EQ(ResizeAndCompare(window, 640, 480, after), 0) << "changed";
    const struct { int width, height; } sizes[] = {{1280, 960}, {1000, 600}, {700, 900}};
    for (const auto& size : sizes) {
      EXPECT_EQ(ResizeAndCompare(window, size.width, size.height, after), 0)
          << "at " << size.width << "x" << size.height << " after 5 s (-1: never that size)";
    }
    X("xdotool windowfocus --sync " + window + " key x");
    EXPECT_EQ(x_.WaitExit(10), 0);
  }
}

}  // namespace
