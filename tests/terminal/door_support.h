#pragma once
// What the code page 437 tests share: shell helpers, the intro's data files,
// the end screen and the coder form as the headless front end gives them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/display/state_dump.h"
#include "tests/support/run_program.h"

// A connection to a loopback port, or -1 where nothing takes it.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  close(fd);
  return -1;
}

inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Bytes typed into the terminal at `tty` (the program's end) that its
// reader has not read yet; -1 if that cannot be told (the terminal is gone).
inline int TtyUnread(const std::string& tty) {
  const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  int n = -1;
  if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
  close(fd);
  return n;
}

inline void CopyIntroData(const std::string& dir) {
  for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
    if (FileExists(DistDir() + "/" + f)) CopyFile(DistDir() + "/" + f, dir);
  }
}

// The intro's end screen as a headless run leaves it.
inline ::testing::AssertionResult HeadlessEndScreen(StateDump& end) {
  const std::string dir = MakeTempDir("headless-end-screen");
  CopyIntroData(dir);
  const ProgramRun run = RunProgram("intro", dir, "p wait:1000 x wait:3000 dump:" + dir + "/end y");
  if (run.exit_code != 0) return ::testing::AssertionFailure() << "headless intro: " << run.err;
  if (!ReadStateDump((dir + "/end").c_str(), end))
    return ::testing::AssertionFailure() << "no state dump";
  return ::testing::AssertionSuccess();
}

// The coder form filled in: Backspace, an accented letter (82h, é), fields
// that fill up and move on, Escape to write ART.VXA, then Exit.
inline constexpr char kHeadlessCoderKeys[] =
    "down enter idle x idle \"H\xc3\xa9xx\" bksp enter idle \"Hal Ex\" enter idle "
    "\"Texas\" enter idle \"22\" enter idle \"512\" idle \"555\" idle \"1234\" idle esc "
    "idle down down enter";

// ART.VXA as the headless run of those keys writes it ("" if it failed).
inline std::string HeadlessCoderAnswers() {
  const std::string dir = MakeTempDir("headless-coder");
  const ProgramRun run = RunProgram("appform", dir, kHeadlessCoderKeys);
  return run.exit_code == 0 ? ReadFile(dir + "/ART.VXA") : "";
}
