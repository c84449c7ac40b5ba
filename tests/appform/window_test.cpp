// appform in the real SDL window under Xvfb: a form filled in with xdotool,
// finished with Escape, its answer file checked, and the window's pixels
// compared with what the headless front end draws for the same screen.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/appform/reports.h"
#include "tests/support/run_program.h"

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
  for (size_t i = 0; i < image.pixels.size(); ++i)
    image.pixels[i] =
        static_cast<uint32_t>(rgb[i * 3] << 16 | rgb[i * 3 + 1] << 8 | rgb[i * 3 + 2]);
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

void Sleep(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A fade in the window takes its real 1.26 or 1.28 seconds; leave some slack.
constexpr int kFadeMs = 1700;

class AppformWindowTest : public ::testing::Test {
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
    dir_ = MakeTempDir("appform-window");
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

  void StartAppform() {
    program_ = fork();
    if (program_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(126);
      setenv("DISPLAY", display_.c_str(), 1);
      setenv("VPC_FRONTEND", "window", 1);
      setenv("VPC_WINDOW_RENDER", "surface", 1);
      // SDL's and the X libraries' own allocations are not ours to free.
      setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
      const std::string path = DistDir() + "/appform";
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
      Sleep(100);
    }
    return -2;
  }

  pid_t xvfb_ = 0, program_ = 0;
  std::string display_, dir_;
};

TEST_F(AppformWindowTest, FillsTheCoderFormAndWritesItsReport) {
  StartAppform();
  const std::string window = X("xdotool search --sync --limit 1 --name '^appform$'");
  ASSERT_FALSE(window.empty()) << "no window titled appform";
  X("xdotool windowfocus --sync " + window);
  Sleep(kFadeMs);

  // Down to the coder form, Enter; the notice; the form.
  X("xdotool key --window " + window + " Down Return");
  Sleep(2 * kFadeMs);
  X("xdotool key --window " + window + " space");
  Sleep(2 * kFadeMs);
  // Handle, then Enter; the real name; the state; the age fills its field.
  X("xdotool type --delay 40 --window " + window + " 'Hex'");
  X("xdotool key --window " + window + " Return");
  X("xdotool type --delay 40 --window " + window + " 'Hal Ex'");
  X("xdotool key --window " + window + " Down");
  X("xdotool type --delay 40 --window " + window + " 'TX'");
  X("xdotool key --window " + window + " Return");
  X("xdotool type --delay 40 --window " + window + " '123'");
  Sleep(500);

  const std::string shot = dir_ + "/window.png", reference = dir_ + "/headless.png";
  X("import -window " + window + " " + shot);
  const std::string headless_dir = MakeTempDir("appform-window-headless");
  const ProgramRun headless = RunProgram(
      "appform", headless_dir,
      "down enter idle space idle \"Hex\" enter \"Hal Ex\" down \"TX\" enter \"123\" idle snap:" +
          reference + " ctrl-break");
  EXPECT_EQ(headless.exit_code, 255) << headless.err;
  Image got, want;
  ASSERT_TRUE(ReadPng(shot, got));
  ASSERT_TRUE(ReadPng(reference, want));
  ASSERT_EQ(want.width, 720);
  ASSERT_EQ(want.height, 400);
  ASSERT_EQ(got.width * 3, got.height * 4) << "the window is 4:3 and the screen fills it";
  // Each window pixel shows the nearest screen pixel. The cursor's cell
  // (column 17, row 7: field 5, waiting after the age) blinks, so it is left out.
  int mismatches = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      const int sx = x * 720 / got.width, sy = y * 400 / got.height;
      if (sx / 9 == 16 && sy / 16 == 6) continue;
      if (got.At(x, y) != want.At(sx, sy)) ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 0);

  X("xdotool key --window " + window + " Escape");
  Sleep(kFadeMs);
  std::vector<std::string> expected = kEmptyCoder;
  expected[1] += "Hex";
  expected[2] += "Hal Ex";
  expected[3] += "TX";
  expected[4] += "123";
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), Lines(expected));

  // Back in the menu: Up and Up to Exit, Enter; the DOS screen fades back in.
  Sleep(2 * kFadeMs);
  X("xdotool key --window " + window + " Up Up Return");
  EXPECT_EQ(WaitExit(10), 0);
}

}  // namespace
