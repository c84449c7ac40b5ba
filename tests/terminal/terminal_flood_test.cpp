// What a hostile or broken door caller sends: the escape sequences that once
// crashed the key decoder, megabytes of sequences that are no keys, of
// unfinished telnet commands, of random bytes, and a caller who stops reading.
// Afterwards the program takes keys as before: a form fills to the answers
// of the headless run, and Ctrl-C ends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "platform/frontends/terminal/terminal_input.h"
#include "tests/support/run_program.h"
#include "tests/terminal/door.h"

namespace {

using namespace std::chrono_literals;
using door::Door, door::Link;

constexpr size_t kFloodBytes = 2 << 20;
constexpr int kBreakExit = 255;  // Ctrl-Break ends a program with 255

struct Caller {
  Link link;
  bool telnet;
};

void PrintTo(const Caller& c, std::ostream* out) {
  *out << (c.link == Link::kPty ? "pty" : "socket") << (c.telnet ? ", telnet" : "");
}

class FloodTest : public door::DoorSession, public ::testing::WithParamInterface<Caller> {
 protected:
  std::vector<std::string> Environment() const {
    if (GetParam().telnet) return {"VPC_TERMINAL_TELNET=1"};
    return {};
  }
};

// The sequences that overflowed the decoder: a fifth and later parameter of
// ESC [ (4 to 61 semicolons), numbers past any int. In an empty field they
// are Home or nothing.
std::string CrashingSequences() {
  std::string bytes;
  for (int n = 4; n <= 61; ++n)
    bytes += "\x1b[" + std::string(static_cast<size_t>(n), ';') + "99999~";
  bytes += "\x1bO444444444444A\x1b[99999999999999~\x1b[1;99999999999A";
  return bytes;
}

// Megabytes of what no key is: unknown and private sequences, sequences too
// long for any key, modifiers past any key; over telnet also options,
// subnegotiations, and one never ended that runs to its cap.
std::string KeyFreeFlood(bool telnet) {
  const std::string units[] = {
      "\x1b[200~",
      "\x1b[?1;2c",
      "\x1b[" + std::string(100, ';') + "~",
      "\x1b[1;99999A",
      "\x1b[[Z",
      "\x1bO444444444444A",
      telnet ? "\xff\xf1\xff\xfb\x18\xff\xfa\x18" + std::string(100, 'x') + "\xff\xf0" : "",
  };
  std::string bytes;
  if (telnet) bytes = "\xff\xfa" + std::string(TerminalInput::kMaxSubnegotiation, 'x');
  while (bytes.size() < kFloodBytes) {
    for (const std::string& unit : units) bytes += unit;
  }
  return bytes;
}

// Random bytes but Escape and Ctrl-C: in the coder form they type into its
// fields and move between them, and nothing else.
std::string RandomFlood() {
  std::mt19937 random(24);
  std::string bytes(kFloodBytes, '\0');
  for (char& b : bytes) {
    b = static_cast<char>(random());
    if (b == '\x1b' || b == '\x03') b = 'z';
  }
  return bytes;
}

TEST_P(FloodTest, AfterCrashingSequencesAndKeyFreeFloodsTheFormFillsToTheHeadlessAnswers) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());
  Door door("appform", dir_, GetParam().link, Environment());
  ASSERT_TRUE(door.Started());
  OpenCoderForm(door);
  if (HasFatalFailure()) return;

  door.Flood(CrashingSequences());
  door.Flood(KeyFreeFlood(GetParam().telnet));
  ASSERT_FALSE(HasFailure()) << ReadFile(dir_ + "/err.txt");
  ASSERT_TRUE(door.WaitRead());
  ASSERT_TRUE(ShowsScreen(door, CoderScreen, false, "the coder form after the flood"));

  TypeCoderAnswers(door);
  SaveAndExit(door);
  if (HasFatalFailure()) return;
  EXPECT_EQ(door.WaitExit(), 0) << ReadFile(dir_ + "/err.txt");
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), want);
}

// What random keys do to the form cannot be told in advance (a full field
// turns even Escape into Next), but Ctrl-C ends the program whatever the
// state: sent once the program has read the flood, it is acted on.
TEST_P(FloodTest, ARandomFloodThenCtrlCEndsTheProgram) {
  Door door("appform", dir_, GetParam().link, Environment());
  ASSERT_TRUE(door.Started());
  OpenCoderForm(door);
  if (HasFatalFailure()) return;

  door.Flood(RandomFlood());
  ASSERT_FALSE(HasFailure()) << ReadFile(dir_ + "/err.txt");
  ASSERT_TRUE(door.WaitRead());
  ASSERT_EQ(door.WaitExit(100ms), -1)
      << "the flood ended the program: " << ReadFile(dir_ + "/err.txt");
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(write(door.Fd(), "\x03", 1), 1);
  EXPECT_EQ(door.WaitExit(10s), kBreakExit) << ReadFile(dir_ + "/err.txt");
  std::printf("ended %lld ms after the Ctrl-C\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - sent)
                                         .count()));
}

// A caller who no longer reads fills the connection's buffers during the
// show: Ctrl-C still ends the program, which does not wait for him to read.
TEST_P(FloodTest, ACallerWhoStopsReadingStillEndsTheShowWithCtrlC) {
  CopyIntroData(dir_);
  Door door("intro", dir_, GetParam().link, Environment());
  ASSERT_TRUE(door.Started());
  StartShow(door);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(door.WaitFor([](const BbsTerminal& g) { return g.Bytes() > 100'000; }))
      << "the show is not streaming";
  door.PauseReading(true);
  // The link full: bytes wait for the caller, and no more come.
  int held = -1;
  auto since = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const int now = door.Waiting();
        if (now != held) held = now, since = std::chrono::steady_clock::now();
        return held > 0 && std::chrono::steady_clock::now() - since > 300ms;
      },
      [&] { return "the link to fill; it holds " + std::to_string(held) + " bytes"; }));
  door.Send("\x03");
  EXPECT_EQ(door.WaitExit(10s), kBreakExit) << ReadFile(dir_ + "/err.txt");
}

INSTANTIATE_TEST_SUITE_P(Callers, FloodTest,
                         ::testing::Values(Caller{Link::kPty, false}, Caller{Link::kSocket, false},
                                           Caller{Link::kSocket, true}),
                         [](const ::testing::TestParamInfo<Caller>& info) {
                           return info.param.link == Link::kPty ? "Pty"
                                  : info.param.telnet           ? "TelnetSocket"
                                                                : "Socket";
                         });

}  // namespace
