// The real programs as a board runs a door: standard input and output on a
// pty nobody sized, or on a socket, TERM=ansi, and every byte that comes back
// read by the strict BBS terminal of bbs_terminal.h.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "tests/support/run_program.h"
#include "tests/terminal/bbs_terminal.h"
#include "tests/terminal/door_support.h"

namespace {

using namespace std::chrono_literals;

enum class Link { kPty, kSocket };

// A program on the caller's end of a pty or a socket.
class Door {
 public:
  Door(const std::string& program, const std::string& dir, Link link,
       const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> env = {"VPC_FRONTEND=terminal", "TERM=ansi",
                                    "ASAN_OPTIONS=detect_leaks=0", "VPC_VERBOSE=1",
                                    "PATH=/usr/bin:/bin"};
    for (const std::string& e : extra_env) env.push_back(e);
    const std::string path = DistDir() + "/" + program;
    int child_end = -1;
    if (link == Link::kSocket) {
      int pair[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
      fd_ = pair[0];
      child_end = pair[1];
      pid_ = fork();
    } else {
      pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);  // 0x0: the size cannot be asked
    }
    if (pid_ == 0) {
      if (child_end >= 0) {
        dup2(child_end, STDIN_FILENO);
        dup2(child_end, STDOUT_FILENO);
        setsid();
      }
      const int err = open((dir + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) dup2(err, STDERR_FILENO);
      if (chdir(dir.c_str()) != 0) _exit(126);
      std::vector<char*> envp;
      for (std::string& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      execle(path.c_str(), path.c_str(), static_cast<char*>(nullptr), envp.data());
      _exit(127);
    }
    if (child_end >= 0) close(child_end);
    reader_ = std::thread([this] { Read(); });
  }

  ~Door() {
    Drop();
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0 && fd_ >= 0; }
  pid_t Pid() const { return pid_; }
  // The caller's end: for a pty, its modes are the program's terminal's.
  int Fd() const { return fd_; }

  void Send(const std::string& bytes) {
    if (fd_ >= 0 && write(fd_, bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "send failed";
    std::this_thread::sleep_for(120ms);  // apart from the next, as typed
  }

  // The caller hangs up.
  void Drop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  template <typename Check>
  bool WaitFor(Check check, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (check(grid_)) return true;
      }
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(30ms);
    }
  }

  // The exit status, 128 + N for a signal; -1 when it did not end in time.
  int WaitExit(std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // What the terminal shows, as a copy.
  BbsTerminal Screen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return grid_;
  }

  // Once the program has closed its end: all it sent has been read. The last
  // bytes it sent.
  std::string Tail() {
    if (reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return tail_;
  }

 private:
  void Read() {
    char buffer[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n == 0 || errno != EINTR) break;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      grid_.Feed(std::string(buffer, static_cast<size_t>(n)));
      tail_.append(buffer, static_cast<size_t>(n));
      if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  std::mutex mutex_;
  BbsTerminal grid_;
  std::string tail_;
};

// The first cell where the terminal differs from the stored screen: its glyph
// as the BBS terminal gets it (a blank where the colours make it one), and
// with colours, the 16 colours, dark backgrounds and blink. Empty when equal.
std::string Mismatch(const BbsTerminal& grid, const uint8_t* image, bool colours) {
  for (int i = 0; i < 80 * 25; ++i) {
    const uint8_t c = image[i * 2], a = image[i * 2 + 1];
    const uint8_t fg = a & 15, bg = (a >> 4) & 7;
    uint8_t glyph = BbsGlyphByte(c);
    if (fg == bg) glyph = ' ';
    const BbsCell& got = grid.At(i % 80, i / 80);
    bool ok = got.glyph == glyph;
    if (ok && colours) {
      ok = glyph == ' '    ? got.bg == bg
           : glyph == 0xDB ? got.fg == fg && got.blink == ((a & 0x80) != 0)
                           : got.fg == fg && got.bg == bg && got.blink == ((a & 0x80) != 0);
    }
    if (!ok) {
      char what[160];
      std::snprintf(what, sizeof what,
                    "cell %d,%d: wants %02X fg %d bg %d, shows %02X fg %d bg %d blink %d",
                    i % 80 + 1, i / 80 + 1, glyph, fg, bg, got.glyph, got.fg, got.bg, got.blink);
      return what;
    }
  }
  return "";
}

std::string Rows(const BbsTerminal& grid) {
  std::string out;
  for (int y = 0; y < 25; ++y) out += grid.Row(y) + "\n";
  return out;
}

// A check for Door::WaitFor: `text` is on the screen.
auto Shows(std::string text) {
  return [text](const BbsTerminal& g) {
    for (int y = 0; y < 25; ++y)
      if (g.Row(y).find(text) != std::string::npos) return true;
    return false;
  };
}

class DoorTest : public ::testing::TestWithParam<Link> {
 protected:
  void SetUp() override {
    if (!FileExists(DistDir() + "/appform")) GTEST_SKIP() << "appform is not built";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string safe = name;
    for (char& c : safe) c = c == '/' ? '-' : c;
    dir_ = MakeTempDir(safe);
  }

  // Menu to the coder form, each stored screen checked on the way.
  void OpenCoderForm(Door& door) {
    std::string seen;
    ASSERT_TRUE(door.WaitFor([&](const BbsTerminal& g) {
      return (seen = Mismatch(g, MenuScreen, false)).empty();
    })) << "menu: "
        << seen << "\n"
        << Rows(door.Screen());
    door.Send("\x1b[B");
    door.Send("\r");
    ASSERT_TRUE(door.WaitFor([&](const BbsTerminal& g) {
      return (seen = Mismatch(g, NoticeScreen, true)).empty();
    })) << "notice: "
        << seen << "\n"
        << Rows(door.Screen());
    door.Send("x");
    ASSERT_TRUE(door.WaitFor([&](const BbsTerminal& g) {
      return (seen = Mismatch(g, CoderScreen, false)).empty();
    })) << "coder form: "
        << seen << "\n"
        << Rows(door.Screen());
  }

  std::string dir_;
};

TEST_P(DoorTest, AppformFilledOverTheConnectionWritesTheHeadlessAnswers) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());

  Door door("appform", dir_, GetParam());
  ASSERT_TRUE(door.Started());
  OpenCoderForm(door);
  if (HasFatalFailure()) return;
  // As the caller's BBS terminal types: code page 437 bytes, DEL for Backspace.
  for (const char* keys : {"H", "\x82", "x", "x", "\x7f", "\r", "Hal Ex", "\r", "Texas", "\r", "22",
                           "\r", "512", "555", "1234"})
    door.Send(keys);
  std::this_thread::sleep_for(300ms);
  door.Send("\x1b");
  // Back on the menu after the fade.
  std::string seen;
  ASSERT_TRUE(door.WaitFor([&](const BbsTerminal& g) {
    return FileExists(dir_ + "/ART.VXA") && (seen = Mismatch(g, MenuScreen, false)).empty();
  })) << seen;
  door.Send("\x1b[B");
  door.Send("\x1b[B");
  door.Send("\r");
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
  ASSERT_TRUE(door.WaitFor(Shows("No sound"))) << Rows(door.Screen());
  door.Send("p");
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
  ASSERT_TRUE(door.WaitFor(Shows("No sound"))) << Rows(door.Screen());
  door.Send("p");
  std::this_thread::sleep_for(1s);
  door.Send("x");
  // Busy once the fade to black is over (see the tmux tests).
  std::this_thread::sleep_for(1500ms);
  const double before = CpuSeconds(door.Pid());
  std::this_thread::sleep_for(500ms);
  ASSERT_GT(CpuSeconds(door.Pid()) - before, 0.1) << "the program is not busy";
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
