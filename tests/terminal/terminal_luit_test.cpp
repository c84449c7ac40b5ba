// The programs on a BBS terminal shown by tmux: TERM=ansi inside
// `luit -encoding CP437`, which takes their code page 437 bytes to the UTF-8
// that tmux shows and the UTF-8 that tmux types to code page 437. Each test
// has a tmux server of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "platform/runtime/cp437.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"
#include "tests/terminal/door_support.h"

namespace {

using namespace std::chrono_literals;

// A line of UTF-8 as code page 437 bytes ('?' for what it has not).
std::string Cp437Line(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<uint8_t>(utf8[i]);
    int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    uint32_t cp = extra ? b & (0x3F >> extra) : b;
    ++i;
    while (extra-- > 0 && i < utf8.size()) cp = cp << 6 | (utf8[i++] & 0x3F);
    uint8_t c = '?';
    if (!Cp437FromUnicode(cp, c)) c = '?';
    out += static_cast<char>(c);
  }
  return out;
}

// What a cell of a screen image shows through luit: its glyph's byte, a blank
// where the colours meet, and nothing certain for the bytes below 20h, which
// luit passes on as the controls they also are (0: any glyph will do).
uint8_t Expected(const uint8_t* image, int i) {
  const uint8_t a = image[i * 2 + 1];
  const uint8_t glyph = (a & 15) == ((a >> 4) & 7) ? uint8_t{' '} : BbsGlyphByte(image[i * 2]);
  return glyph < 0x20 ? 0 : glyph;
}

class LuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
    ASSERT_TRUE(FileExists(VEXA_LUIT))
        << VEXA_LUIT << " is missing: tools/fetch_luit.sh unpacks it";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = MakeTempDir("luit-" + name);
    socket_ = "vexa-luit-" + std::to_string(getpid()) + "-" + name;
    CopyIntroData(dir_);
  }

  void TearDown() override {
    if (!socket_.empty()) Tmux("kill-server");
  }

  std::string Tmux(const std::string& args) {
    return Capture("tmux -L " + socket_ + " " + args + " 2>/dev/null");
  }

  void Start(const std::string& program) {
    const std::string script =
        "cd " + Quote(dir_) + " && " + VEXA_LUIT +
        " -encoding CP437 -- env TERM=ansi VPC_FRONTEND=terminal ASAN_OPTIONS=detect_leaks=0 " +
        Quote(DistDir() + "/" + program) + " 2> err.txt; echo $? > rc; sleep 600";
    Tmux("-f /dev/null new-session -d -x 80 -y 25 -e LANG=C.UTF-8 " +
         Quote("sh -c " + Quote(script)));
  }

  // The pane's 25 rows in code page 437.
  std::vector<std::string> Rows() {
    std::vector<std::string> rows;
    const std::string captured = Tmux("capture-pane -p -N");
    size_t start = 0;
    while (rows.size() < 25 && start <= captured.size()) {
      size_t end = captured.find('\n', start);
      if (end == std::string::npos) end = captured.size();
      std::string row = Cp437Line(captured.substr(start, end - start));
      row.resize(80, ' ');
      rows.push_back(row);
      start = end + 1;
    }
    rows.resize(25, std::string(80, ' '));
    return rows;
  }

  static std::string Show(const std::vector<std::string>& rows) {
    std::string out;
    for (const std::string& r : rows) out += r + "\n";
    return out;
  }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    return static_cast<bool>(WaitUntil(done, "the pane's state", {limit, 50ms}));
  }

  // Until the pane shows the image: the first cell that differs, or "".
  std::string WaitForImage(const uint8_t* image) {
    std::string seen;
    WaitFor([&] {
      const std::vector<std::string> rows = Rows();
      seen.clear();
      for (int i = 0; i < 80 * 25 && seen.empty(); ++i) {
        const uint8_t want = Expected(image, i), got = static_cast<uint8_t>(rows[i / 80][i % 80]);
        if (want != 0 && got != want) {
          char what[96];
          std::snprintf(what, sizeof what, "cell %d,%d: wants %02X, shows %02X", i % 80 + 1,
                        i / 80 + 1, want, got);
          seen = what;
        }
      }
      return seen.empty();
    });
    return seen.empty() ? "" : seen + "\n" + Show(Rows());
  }

  int WaitExit() {
    if (!WaitFor([&] { return !ReadFile(dir_ + "/rc").empty(); })) return -1;
    return std::stoi(ReadFile(dir_ + "/rc"));
  }

  // Keys as typed: the next ones go once luit has read these.
  void Keys(const std::string& keys) {
    Tmux("send-keys " + keys);
    EXPECT_TRUE(WaitUntil([&] { return PaneUnread() <= 0; }, "luit to read the keys"));
  }
  void Text(const std::string& text) { Keys("-l " + Quote(text)); }
  int PaneUnread() {
    std::string tty = Tmux("display -p '#{pane_tty}'");
    while (!tty.empty() && tty.back() == '\n') tty.pop_back();
    return TtyUnread(tty);
  }

  std::string dir_, socket_;
};

TEST_F(LuitTest, AppformFilledThroughCp437WritesTheHeadlessAnswers) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());

  Start("appform");
  ASSERT_EQ(WaitForImage(MenuScreen), "") << "menu";
  Keys("Down");
  Keys("Enter");
  ASSERT_EQ(WaitForImage(NoticeScreen), "") << "notice";
  Text("x");
  ASSERT_EQ(WaitForImage(CoderScreen), "") << "coder form";
  // é goes in as UTF-8 and reaches the program as 82h.
  Text("H\xc3\xa9xx");
  Keys("BSpace");
  Keys("Enter");
  Text("Hal Ex");
  Keys("Enter");
  Text("Texas");
  Keys("Enter");
  Text("22");
  Keys("Enter");
  Text("5125551234");
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& row : Rows())
      if (row.find("1234") != std::string::npos) return true;
    return false;
  })) << "the last answer typed\n"
      << Show(Rows());
  Keys("Escape");
  ASSERT_TRUE(WaitFor([&] { return FileExists(dir_ + "/ART.VXA"); }));
  ASSERT_EQ(WaitForImage(MenuScreen), "") << "menu again";
  Keys("Down");
  Keys("Down");
  Keys("Enter");
  EXPECT_EQ(WaitExit(), 0) << ReadFile(dir_ + "/err.txt");
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), want);
}

TEST_F(LuitTest, IntroReachesItsEndScreenThroughCp437) {
  StateDump end{};
  ASSERT_TRUE(HeadlessEndScreen(end));

  Start("intro");
  auto shows = [&](const std::string& text) {
    for (const std::string& row : Rows())
      if (row.find(text) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return shows("No sound"); })) << Show(Rows());
  Text("p");
  // The show: rows of code page 437 half blocks.
  ASSERT_TRUE(WaitFor([&] {
    int half_blocks = 0;
    for (const std::string& row : Rows())
      for (const char c : row) half_blocks += c == '\xDF' || c == '\xDC';
    return half_blocks > 200;
  })) << Show(Rows());
  Text("x");
  // The end screen's rotating colours can blank a cell at 16 colours: each
  // cell must show its glyph at some time.
  std::vector<bool> shown(80 * 25, false);
  const bool complete = WaitFor([&] {
    const std::vector<std::string> rows = Rows();
    int missing = 0;
    for (int i = 0; i < 80 * 25; ++i) {
      const uint8_t want = Expected(end.text_memory, i);
      if (want == 0 || static_cast<uint8_t>(rows[i / 80][i % 80]) == want) shown[i] = true;
      missing += !shown[i];
    }
    return missing == 0;
  });
  int missing = 0;
  for (bool s : shown) missing += !s;
  ASSERT_TRUE(complete) << missing << " cells never showed their glyph\n" << Show(Rows());
  Text("y");
  EXPECT_EQ(WaitExit(), 0) << ReadFile(dir_ + "/err.txt");
}

}  // namespace
