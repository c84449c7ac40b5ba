// appform as the package's socket-activated door, started the way DOOR.md
// gives for a try (systemd-socket-activate --inetd), reached with Debian's
// telnet client on a pty: each key goes out alone, as it is typed, with no
// Enter to push a line, so the coder form fills only in character mode; its
// ART.VXA must be the headless run's. A client that negotiates nothing (a
// bare TCP connection) is served the same.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "tests/support/child_exec.h"
#include "tests/support/failing_inbox.h"
#include "tests/support/run_program.h"
#include "tests/terminal/door.h"
#include "tests/terminal/door_support.h"

namespace {

using namespace std::chrono_literals;
using door::Door, door::Mismatch, door::Rows;

bool OnPath(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

class TelnetDoor : public door::DoorSession {
 protected:
  void SetUp() override {
    DoorSession::SetUp();
    if (IsSkipped()) return;
    if (!OnPath("systemd-socket-activate") || !OnPath("telnet"))
      GTEST_SKIP() << "needs systemd-socket-activate (systemd) and Debian's telnet";
    // The line of DOOR.md, with this build's appform on a free loopback port.
    port_ = FreePort();
    const std::string log = dir_ + "/activate.log";
    const PreparedExec activator(
        {{"systemd-socket-activate", "--inetd", "-a", "-l", "127.0.0.1:" + std::to_string(port_),
          "-E", "VPC_FRONTEND=terminal", "-E", "TERM=ansi", "-E", "VPC_TERMINAL_TELNET=1", "-E",
          "ASAN_OPTIONS=detect_leaks=0", DistDir() + "/appform"}});
    activator_ = fork();
    if (activator_ == 0) {
      RedirectStderr(log.c_str());
      if (chdir(dir_.c_str()) != 0) _exit(126);
      activator.Exec();
    }
    // Listening once the log says so.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(dir_ + "/activate.log").find("Listening on") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "systemd-socket-activate never listened: " << ReadFile(dir_ + "/activate.log");
      std::this_thread::sleep_for(20ms);
    }
  }

  void TearDown() override {
    if (activator_ > 0) {
      kill(activator_, SIGTERM);
      waitpid(activator_, nullptr, 0);
    }
  }

  // Menu, Down alone: the highlight moves with no Enter after it (in line
  // mode the client would hold the key back). Then the coder form, filled
  // key by key, saved, and Exit.
  void FillTheCoderForm(Door& door) {
    ASSERT_TRUE(ShowsScreen(door, MenuScreen, true, "menu, its first line lit"));
    door.Send("\x1b[B");
    ASSERT_TRUE(door.WaitFor(
        [&](const BbsTerminal& g) { return !Mismatch(g, MenuScreen, true).empty(); }, 5s))
        << "Down, sent alone, moved nothing: the client holds keys for a line\n"
        << Rows(door.Screen());
    door.Send("\r");
    ASSERT_TRUE(ShowsScreen(door, NoticeScreen, true, "notice"));
    door.Send("x");
    ASSERT_TRUE(ShowsScreen(door, CoderScreen, false, "coder form"));
    for (const char* keys :
         {"H", "\x82", "x",  "x", "\x7f", "\r", "H", "a", "l", " ", "E", "x", "\r", "T", "e", "x",
          "a", "s",    "\r", "2", "2",    "\r", "5", "1", "2", "5", "5", "5", "1",  "2", "3", "4"})
      door.Send(keys);
    SaveAndExit(door);
  }

  // The answer file, once the door has written it and gone.
  std::string Answers() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (ReadFile(dir_ + "/activate.log").find("exited") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    return ReadFile(dir_ + "/ART.VXA");
  }

  int port_ = 0;
  pid_t activator_ = -1;
};

TEST_F(TelnetDoor, DebiansTelnetClientFillsTheFormKeyByKey) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());
  Door door(Door::Caller{{"telnet", "127.0.0.1", std::to_string(port_)}}, dir_);
  FillTheCoderForm(door);
  if (HasFatalFailure()) return;
  EXPECT_EQ(door.WaitExit(), 0) << "telnet: " << ReadFile(dir_ + "/client-err.txt");
  EXPECT_EQ(Answers(), want) << ReadFile(dir_ + "/activate.log");
  // The client said goodbye on its own terminal after the door hung up.
  EXPECT_NE(
      (door.Tail() + ReadFile(dir_ + "/client-err.txt")).find("Connection closed by foreign host"),
      std::string::npos);
}

TEST_F(TelnetDoor, AClientThatNegotiatesNothingIsServedTheSame) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());
  const int fd = ConnectLoopback(port_);
  ASSERT_GE(fd, 0) << "no connection to port " << port_;
  // The offer comes first, and is left unanswered: WILL ECHO, WILL SUPPRESS-GO-AHEAD.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char offer[6] = {};
  ASSERT_EQ(recv(fd, offer, sizeof offer, MSG_WAITALL), 6);
  EXPECT_EQ(std::string(offer, 6), "\xff\xfb\x01\xff\xfb\x03");
  Door door(Door::Caller{{}, fd}, dir_);
  FillTheCoderForm(door);
  if (HasFatalFailure()) return;
  EXPECT_EQ(Answers(), want) << ReadFile(dir_ + "/activate.log");
}

}  // namespace
