// The real intro in the real SDL window under Xvfb: keys sent with xdotool,
// the window's pixels compared with what the renderer draws for that screen.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_program.h"

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
bool RequestClose(const std::string& display, unsigned long window);

namespace {

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB
  uint32_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

bool ReadPng(const std::string& path, Image& image) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&png, path.c_str())) return false;
  png.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr)) return false;
  image.width = static_cast<int>(png.width);
  image.height = static_cast<int>(png.height);
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] =
        static_cast<uint32_t>(rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2]);
  }
  return true;
}

bool Have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) out += buffer;
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Have("Xvfb") || !Have("xdotool") || !Have("import"))
      GTEST_SKIP() << "needs Xvfb, xdotool and ImageMagick";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    xvfb_ = fork();
    if (xvfb_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    char number[16] = {};
    const ssize_t n = read(fds[0], number, sizeof number - 1);
    close(fds[0]);
    ASSERT_GT(n, 0) << "Xvfb did not start";
    display_ = ":" + std::string(number, static_cast<size_t>(n - 1));
    dir_ = MakeTempDir("window");
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir_);
    }
  }

  void TearDown() override {
    if (program_ > 0) {
      kill(program_, SIGKILL);
      waitpid(program_, nullptr, 0);
    }
    if (xvfb_ > 0) {
      kill(xvfb_, SIGTERM);
      waitpid(xvfb_, nullptr, 0);
    }
  }

  std::string X(const std::string& command) {
    return Capture("DISPLAY=" + display_ + " " + command);
  }

  void StartIntro() {
    program_ = fork();
    if (program_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      setenv("DISPLAY", display_.c_str(), 1);
      setenv("VPC_FRONTEND", "window", 1);
      setenv("VPC_WINDOW_RENDER", "surface", 1);
      // SDL's and the X libraries' own allocations are not ours to free.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      const std::string path = DistDir() + "/intro";
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }

  int WaitExit(int seconds) {
    for (int i = 0; i < seconds * 10; ++i) {
      int status = 0;
      if (waitpid(program_, &status, WNOHANG) == program_) {
        program_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -2;
  }

  pid_t xvfb_ = 0, program_ = 0;
  std::string display_, dir_;
};

TEST_F(WindowTest, ShowsTheRenderedScreenAndRunsToItsEnd) {
  StartIntro();
  const std::string window = X("xdotool search --sync --limit 1 --name '^intro$'");
  ASSERT_FALSE(window.empty()) << "no window titled intro";
  X("xdotool windowfocus --sync " + window);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  // The first screen: the DOS prompt with the music menu, waiting for its key.
  const std::string shot = dir_ + "/window.png", reference = dir_ + "/headless.png";
  X("import -window " + window + " " + shot);
  const ProgramRun headless =
      RunProgram("intro", dir_, "idle snap:" + reference + " p wait:500 x wait:2000 y");
  EXPECT_EQ(headless.exit_code, 0) << headless.err;
  Image got, want;
  ASSERT_TRUE(ReadPng(shot, got));
  ASSERT_TRUE(ReadPng(reference, want));
  ASSERT_EQ(want.width, 720);
  // The window opens at 640x480: 4:3, the classic VGA size.
  ASSERT_EQ(got.width, 640);
  ASSERT_EQ(got.height, 480);
  // The window is 4:3 and the screen fills it: each window pixel shows the
  // nearest screen pixel. The top text row (the prompt) is the same in both
  // front ends; the device names below it are each front end's own.
  int mismatches = 0;
  for (int y = 0; y < 480 * 16 / 400; ++y) {
    for (int x = 0; x < 640; ++x) {
      if (got.At(x, y) != want.At(x * 720 / 640, y * 400 / 480)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);
  int lit = 0;
  for (int x = 0; x < 640; ++x) lit += got.At(x, 8) == 0xAAAAAA;
  EXPECT_GT(lit, 20) << "the prompt is drawn in light grey";

  // No sound, then the show in mode 13h; a key ends it, another the end screen.
  X("xdotool key p");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  X("import -window " + window + " " + shot);
  ASSERT_TRUE(ReadPng(shot, got));
  // The picture in its colours: far more of them than a text screen has.
  std::set<uint32_t> colours(got.pixels.begin(), got.pixels.end());
  EXPECT_GT(colours.size(), 32u);
  X("xdotool key x");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  X("xdotool key y");
  EXPECT_EQ(WaitExit(10), 0);
}

TEST_F(WindowTest, ClosingTheWindowEndsTheProgramAsCtrlBreak) {
  StartIntro();
  const std::string window = X("xdotool search --sync --limit 1 --name '^intro$'");
  ASSERT_FALSE(window.empty());
  X("xdotool windowfocus --sync " + window + " key p");
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  ASSERT_TRUE(RequestClose(display_, std::stoul(window)));
  EXPECT_EQ(WaitExit(10), 255);
}

}  // namespace
