#pragma once
// The real programs as a board runs a door: standard input and output on a
// pty nobody sized, or on a socket, TERM=ansi, and every byte that comes back
// read by the strict BBS terminal of bbs_terminal.h. What the door tests share.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "platform/frontends/terminal/terminal_input.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"
#include "tests/terminal/bbs_terminal.h"
#include "tests/terminal/door_support.h"

namespace door {

using namespace std::chrono_literals;

enum class Link { kPty, kSocket };

// Well past the time a lone Escape waits for a sequence's next byte.
constexpr auto kLoneEscapePause =
    std::chrono::microseconds(TerminalInput::kEscapeTimeoutUs * 5 / 2);

// A program on the caller's end of a pty or a socket.
class Door {
 public:
  Door(const std::string& program, const std::string& dir, Link link,
       const std::vector<std::string>& extra_env = {}) {
    ChildCommand command{{DistDir() + "/" + program},
                         {{"VPC_FRONTEND", "terminal"},
                          {"TERM", "ansi"},
                          {"ASAN_OPTIONS", "detect_leaks=0"},
                          {"VPC_VERBOSE", "1"},
                          {"PATH", "/usr/bin:/bin"}},
                         {},
                         true};
    for (const std::string& e : extra_env) SetFrom(command, e);
    // The caller's telnet client takes the door's telnet commands out.
    for (const std::string& e : extra_env) telnet_ = telnet_ || e == "VPC_TERMINAL_TELNET=1";
    const PreparedExec door(command);
    const std::string err = dir + "/err.txt";
    int child_end = -1;
    socket_ = link == Link::kSocket;
    if (socket_) {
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
      RedirectStderr(err.c_str());
      if (chdir(dir.c_str()) != 0) _exit(126);
      door.Exec();
    }
    if (child_end >= 0) close(child_end);
    reader_ = std::thread([this] { Read(); });
  }

  // The door reached through a client on the caller's pty (telnet, ssh):
  // `argv` run with the test's environment plus `extra_env`, in `dir`. Or,
  // with `connected_fd`, a connection the test made itself (the door is not
  // the test's child then: nothing to wait for).
  struct Caller {
    std::vector<std::string> argv;
    int connected_fd = -1;
  };
  Door(const Caller& caller, const std::string& dir,
       const std::vector<std::string>& extra_env = {}) {
    if (caller.connected_fd >= 0) {
      socket_ = true;
      fd_ = caller.connected_fd;
      pid_ = 0;
      ended_ = true;
      reader_ = std::thread([this] { Read(); });
      return;
    }
    ChildCommand command{caller.argv};
    for (const std::string& e : extra_env) SetFrom(command, e);
    const PreparedExec client(command);
    const std::string err = dir + "/client-err.txt";
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 25;
    pid_ = forkpty(&fd_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      RedirectStderr(err.c_str());
      if (chdir(dir.c_str()) != 0) _exit(126);
      client.Exec();
    }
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

  // Keys as typed: the next ones go once the program has read these.
  void Send(const std::string& bytes) {
    if (fd_ < 0) return;
    if (Write(bytes.data(), bytes.size()) < 0) ADD_FAILURE() << "send failed";
    EXPECT_TRUE(WaitRead());
    // Escape alone is told from the start of a sequence by the pause after
    // it: the pause is the key as typed, not a wait for the program.
    if (bytes == "\x1b") std::this_thread::sleep_for(kLoneEscapePause);
  }

  // Waits until the program has read all that was sent.
  ::testing::AssertionResult WaitRead(std::chrono::milliseconds limit = 20s) const {
    return WaitUntil([&] { return Unread() <= 0; },
                     [&] {
                       return "the program to read what was sent; " + std::to_string(Unread()) +
                              " bytes left";
                     },
                     {limit});
  }

  // What the program sent that the caller has not read yet.
  int Waiting() const {
    int n = -1;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }

  // What was sent and the program has not read yet (a socket's count may be
  // in the kernel's units, but it is 0 once all is read); -1 when the link
  // cannot say (the program is gone).
  int Unread() const {
    int n = -1;
    if (socket_) return ioctl(fd_, SIOCOUTQ, &n) == 0 ? n : -1;
    char name[64];
    return ptsname_r(fd_, name, sizeof name) == 0 ? TtyUnread(name) : -1;
  }

  // Bytes as fast as the link takes them, with no pause after.
  void Flood(const std::string& bytes) {
    for (size_t at = 0; fd_ >= 0 && at < bytes.size();) {
      const ssize_t n = Write(bytes.data() + at, bytes.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "flood cut short after " << at << " bytes: the program is gone";
        return;
      }
      at += static_cast<size_t>(n);
    }
  }

  // The caller stops reading what comes back, or reads again.
  void PauseReading(bool paused) { paused_ = paused; }

  // The caller hangs up.
  void Drop() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  template <typename Check>
  bool WaitFor(Check check, std::chrono::milliseconds limit = 20s) {
    return static_cast<bool>(WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return check(grid_);
        },
        "the screen's state", {limit, 30ms}));
  }

  // The exit status, 128 + N for a signal; -1 when it did not end in time.
  int WaitExit(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    ended_ = static_cast<bool>(WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                                         "the end", {limit, 20ms}));
    if (!ended_) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
  // NAME=value, as putenv takes it.
  static void SetFrom(ChildCommand& command, const std::string& entry) {
    const size_t equals = entry.find('=');
    command.set[entry.substr(0, equals)] =
        equals == std::string::npos ? std::string() : entry.substr(equals + 1);
  }

  // A program that is gone fails the write rather than killing the test.
  ssize_t Write(const char* data, size_t size) {
    return socket_ ? send(fd_, data, size, MSG_NOSIGNAL) : write(fd_, data, size);
  }

  void Read() {
    char buffer[65536];
    while (!stop_) {
      if (paused_) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n == 0 || errno != EINTR) break;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      const std::string got = telnet_ ? WithoutTelnet(buffer, static_cast<size_t>(n))
                                      : std::string(buffer, static_cast<size_t>(n));
      grid_.Feed(got);
      tail_.append(got);
      if (tail_.size() > 256) tail_.erase(0, tail_.size() - 256);
    }
  }

  // What a telnet client shows of the bytes: commands (IAC verb option,
  // IAC SB ... IAC SE) out, IAC IAC as FFh.
  std::string WithoutTelnet(const char* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
      const uint8_t b = static_cast<uint8_t>(data[i]);
      switch (iac_) {
        case 0:
          if (b == 0xFF)
            iac_ = 1;
          else
            out += static_cast<char>(b);
          break;
        case 1:  // after IAC
          iac_ = b == 0xFF ? 0 : b == 0xFA ? 3 : b >= 0xFB ? 2 : 0;
          if (b == 0xFF) out += '\xff';
          break;
        case 2:  // the option
          iac_ = 0;
          break;
        case 3:  // inside SB, up to IAC SE
          iac_ = b == 0xFF ? 4 : 3;
          break;
        case 4:
          iac_ = b == 0xF0 ? 0 : 3;
          break;
      }
    }
    return out;
  }

  bool telnet_ = false;
  int iac_ = 0;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool ended_ = false, socket_ = false;
  std::atomic<bool> stop_{false}, paused_{false};
  std::thread reader_;
  std::mutex mutex_;
  BbsTerminal grid_;
  std::string tail_;
};

// The first cell where the terminal differs from the stored screen: its glyph
// as the BBS terminal gets it (a blank where the colours make it one), and
// with colours, the 16 colours, dark backgrounds and blink. Empty when equal.
inline std::string Mismatch(const BbsTerminal& grid, const uint8_t* image, bool colours) {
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

inline std::string Rows(const BbsTerminal& grid) {
  std::string out;
  for (int y = 0; y < 25; ++y) out += grid.Row(y) + "\n";
  return out;
}

// A check for Door::WaitFor: `text` is on the screen.
inline auto Shows(std::string text) {
  return [text](const BbsTerminal& g) {
    for (int y = 0; y < 25; ++y)
      if (g.Row(y).find(text) != std::string::npos) return true;
    return false;
  };
}

// A check for Door::WaitFor: the show's picture in half blocks.
inline auto ShowsHalfBlocks(int at_least = 200) {
  return [at_least](const BbsTerminal& g) {
    int half_blocks = 0;
    for (int y = 0; y < 25; ++y)
      for (int x = 0; x < 80; ++x)
        half_blocks += g.At(x, y).glyph == 0xDF || g.At(x, y).glyph == 0xDC;
    return half_blocks > at_least;
  };
}

// A folder of the test's own, and the ways through appform that the door tests share.
class DoorSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!FileExists(DistDir() + "/appform")) GTEST_SKIP() << "appform is not built";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string safe = name;
    for (char& c : safe) c = c == '/' ? '-' : c;
    dir_ = MakeTempDir(safe);
  }

  // Waits until the door shows a stored screen; a failure names it and shows
  // what the door shows instead.
  static ::testing::AssertionResult ShowsScreen(Door& door, const uint8_t* image, bool colours,
                                                const char* what) {
    std::string seen;
    if (door.WaitFor(
            [&](const BbsTerminal& g) { return (seen = Mismatch(g, image, colours)).empty(); }))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << seen << "\n" << Rows(door.Screen());
  }

  // Menu to the coder form, each stored screen checked on the way.
  void OpenCoderForm(Door& door) {
    ASSERT_TRUE(ShowsScreen(door, MenuScreen, false, "menu"));
    door.Send("\x1b[B");
    door.Send("\r");
    ASSERT_TRUE(ShowsScreen(door, NoticeScreen, true, "notice"));
    door.Send("x");
    ASSERT_TRUE(ShowsScreen(door, CoderScreen, false, "coder form"));
  }

  // The intro's question for the sound output, answered: the show starts.
  static void StartShow(Door& door) {
    ASSERT_TRUE(door.WaitFor(Shows("No sound"))) << Rows(door.Screen());
    door.Send("p");
  }

  // The coder form's answers as the caller's BBS terminal types them: code
  // page 437 bytes, DEL for Backspace. They give the answers of HeadlessCoderAnswers.
  static void TypeCoderAnswers(Door& door) {
    for (const char* keys : {"H", "\x82", "x", "x", "\x7f", "\r", "Hal Ex", "\r", "Texas", "\r",
                             "22", "\r", "512", "555", "1234"})
      door.Send(keys);
  }

  // Escape writes the answer file (it waits in the keyboard buffer behind
  // the keys typed before); back on the menu after the fade, Exit.
  void SaveAndExit(Door& door) {
    door.Send("\x1b");
    std::string seen;
    ASSERT_TRUE(door.WaitFor([&](const BbsTerminal& g) {
      return FileExists(dir_ + "/ART.VXA") && (seen = Mismatch(g, MenuScreen, false)).empty();
    })) << seen;
    door.Send("\x1b[B");
    door.Send("\x1b[B");
    door.Send("\r");
  }

  std::string dir_;
};

class DoorTest : public DoorSession, public ::testing::WithParamInterface<Link> {};

}  // namespace door
