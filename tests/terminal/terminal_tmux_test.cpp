// The real programs in a real terminal: tmux, each test with a server of its
// own. Keys go in with send-keys, the screen comes back with capture-pane -e
// and is read by the small terminal of vt_grid.h.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/cp437.h"
#include "tests/support/failing_inbox.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"
#include "tests/terminal/door_support.h"
#include "tests/terminal/vt_grid.h"

namespace {

using namespace std::chrono_literals;

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Code page 437 text of a row of the small terminal.
std::string Cp437Row(const VtGrid& grid, int row, int columns = 80) {
  std::string out;
  for (int x = 0; x < columns; ++x) {
    uint8_t c = '?';
    if (!Cp437FromUnicode(grid.At(x, row).glyph, c)) c = '?';
    out += static_cast<char>(c);
  }
  return out;
}

// Blanks of the screen (0, 32, 255) are all shown as blanks.
std::string Blanked(std::string row) {
  for (char& c : row) {
    if (c == '\0' || c == '\xFF') c = ' ';
  }
  return row;
}

class TmuxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs tmux";
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = MakeTempDir(name);
    socket_ = "vexa-" + std::to_string(getpid()) + "-" + name;
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      if (FileExists(DistDir() + "/" + f)) CopyFile(DistDir() + "/" + f, dir_);
    }
  }

  void TearDown() override {
    if (!socket_.empty()) Tmux("kill-server");
  }

  std::string Tmux(const std::string& args) {
    return Capture("tmux -L " + socket_ + " " + args + " 2>/dev/null");
  }

  // Starts `program` in a session of the given size, between two snapshots of
  // the terminal's modes; the shell stays for a while so that the pane can be
  // looked at after the program ended. `env` is given to env(1) before the
  // program, `redirect` to the shell after it.
  void Start(const std::string& program, int columns = 80, int rows = 25,
             const std::string& env = "VPC_FRONTEND=terminal COLORTERM=truecolor",
             const std::string& redirect = "2> err.txt") {
    // A path (from ProgramAlone) stands as it is.
    const std::string path = program[0] == '/' ? program : DistDir() + "/" + program;
    const std::string script = "cd " + Quote(dir_) +
                               " && ulimit -c 0; stty -g > modes.before; sh -c 'echo $$ > pid; "
                               "exec env " +
                               env + " VPC_VERBOSE=1 ASAN_OPTIONS=detect_leaks=0 " + Quote(path) +
                               " " + redirect + "'; echo $? > rc; stty -g > modes.after; sleep 600";
    Tmux("-f /dev/null new-session -d -x " + std::to_string(columns) + " -y " +
         std::to_string(rows) + " -e TERM=tmux-256color " + Quote("sh -c " + Quote(script)));
    columns_ = columns;
    rows_ = rows;
  }

  void Keys(const std::string& keys) { Tmux("send-keys " + keys); }
  void Text(const std::string& text) { Tmux("send-keys -l " + Quote(text)); }

  // The pane as the small terminal reads it.
  VtGrid Screen() {
    VtGrid grid(columns_, rows_);
    const std::string captured = Tmux("capture-pane -p -e -N");
    size_t start = 0;
    for (int row = 0; row < rows_ && start <= captured.size(); ++row) {
      size_t end = captured.find('\n', start);
      if (end == std::string::npos) end = captured.size();
      grid.Feed("\x1b[" + std::to_string(row + 1) + "H\x1b[0m" +
                captured.substr(start, end - start));
      start = end + 1;
    }
    return grid;
  }

  std::string Row(int row) { return Cp437Row(Screen(), row - 1, columns_); }

  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    return static_cast<bool>(WaitUntil(done, "the pane's state", {limit, 50ms}));
  }
  bool WaitForText(const std::string& text, std::chrono::milliseconds limit = 15s) {
    return WaitFor(
        [&] {
          const VtGrid grid = Screen();
          for (int y = 0; y < rows_; ++y) {
            if (Cp437Row(grid, y, columns_).find(text) != std::string::npos) return true;
          }
          return false;
        },
        limit);
  }
  // The program's exit status as the shell saw it; -1 if it did not end.
  int WaitExit(std::chrono::milliseconds limit = 15s) {
    if (!WaitFor([&] { return FileExists(dir_ + "/rc") && !ReadFile(dir_ + "/rc").empty(); },
                 limit))
      return -1;
    // The shell notes the terminal's modes after it.
    WaitFor([&] { return !ReadFile(dir_ + "/modes.after").empty(); }, 5s);
    return std::stoi(ReadFile(dir_ + "/rc"));
  }
  pid_t ProgramPid() {
    if (!WaitFor([&] { return !ReadFile(dir_ + "/pid").empty(); })) return 0;
    return static_cast<pid_t>(std::stoi(ReadFile(dir_ + "/pid")));
  }
  // appform's menu with `item` lit: its marker in light red, its text white.
  bool MenuItemLit(int item) {
    const VtGrid g = Screen();
    const VtCell& left = g.At(25, item + 8);
    return left.glyph == 0x25A0 && left.fg == Direct(0xFF5555) &&
           g.At(26, item + 8).fg == Direct(0xFFFFFF);
  }

  // Bytes typed into the pane that the program has not read; -1 if unknown.
  int PaneUnread() { return TtyUnread(Trim(Tmux("display -p '#{pane_tty}'"))); }
  std::string PaneModes() {
    return Trim(Capture("stty -g -F " + Trim(Tmux("display -p '#{pane_tty}'"))));
  }

  void ExpectTerminalRestored() {
    EXPECT_EQ(ReadFile(dir_ + "/modes.after"), ReadFile(dir_ + "/modes.before"));
    EXPECT_FALSE(ReadFile(dir_ + "/modes.before").empty());
    // tmux takes the program's last output in its own time.
    const auto alternate = [&] { return Trim(Tmux("display -p '#{alternate_on}'")); };
    const auto cursor = [&] { return Trim(Tmux("display -p '#{cursor_flag}'")); };
    WaitFor([&] { return alternate() == "0" && cursor() == "1"; }, 2s);
    EXPECT_EQ(alternate(), "0") << "alternate screen left";
    EXPECT_EQ(cursor(), "1") << "cursor shown";
  }

  // The show, then x: the end screen's endless file, read without a wait.
  void StartAProgramThatNeverWaits() {
    MakeEndlessFile(dir_ + "/intro1.da3");
    Start("intro");
    ASSERT_TRUE(WaitForText("No sound")) << Row(3);
    Text("p");
    ASSERT_TRUE(WaitFor([&] { return Screen().At(40, 12).glyph == 0x2580; })) << Row(13);
    Text("x");
    const pid_t pid = ProgramPid();
    ASSERT_GT(pid, 0);
    // Busy once the fade to black is over: reading without a pause.
    ASSERT_TRUE(WaitForEndlessRead(pid)) << "the program never read the end screen";
    ASSERT_FALSE(FileExists(dir_ + "/rc")) << "it ended already";
  }

  // From the menu: the device's key, the show, the end screen, the end.
  void RunThroughTheShow(const std::string& device) {
    Text(device);
    ASSERT_TRUE(WaitFor([&] { return Screen().At(40, 12).glyph == 0x2580; })) << Row(13);
    Text("x");
    ASSERT_TRUE(WaitForText("press any key")) << "the end screen\n" << Tmux("capture-pane -p");
    Text("y");
    EXPECT_EQ(WaitExit(), 0);
    ExpectTerminalRestored();
  }

  // Ready for another Start in the same test, on a server of its own: a new
  // session could reach the old server while it is still going down.
  void Restart() {
    Tmux("kill-server");
    socket_ += "+";
    for (const char* f : {"rc", "pid", "modes.before", "modes.after", "err.txt"})
      std::remove((dir_ + "/" + f).c_str());
  }

  std::string dir_, socket_;
  int columns_ = 80, rows_ = 25;
};

TEST_F(TmuxTest, TheControllingTerminalIsUsedWhenOutputGoesToAFile) {
  // As "./intro > log 2>&1" from a shell with a stale DISPLAY.
  Start("intro", 80, 25, "-u VPC_FRONTEND -u WAYLAND_DISPLAY DISPLAY=:4242", "> out.txt 2>&1");
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro")) << Row(1);
  EXPECT_EQ(Trim(Tmux("display -p '#{alternate_on}'")), "1");
  Keys("C-c");
  EXPECT_EQ(WaitExit(), 255);
  ExpectTerminalRestored();
  EXPECT_NE(ReadFile(dir_ + "/out.txt").find("terminal: 80 x 25"), std::string::npos)
      << ReadFile(dir_ + "/out.txt");
}

TEST_F(TmuxTest, EveryTerminatingSignalRestoresTheTerminalAndEndsByIt) {
  for (int signal :
       {SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE, SIGQUIT, SIGXCPU, SIGSEGV, SIGABRT, SIGBUS, SIGFPE}) {
    SCOPED_TRACE(strsignal(signal));
    Restart();
    Start("intro");
    ASSERT_TRUE(WaitForText("C:\\VEXA>intro"));
    const pid_t pid = ProgramPid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(Trim(Tmux("display -p '#{alternate_on}'")), "1");
    ASSERT_EQ(kill(pid, signal), 0);
    EXPECT_EQ(WaitExit(5s), 128 + signal);
    ExpectTerminalRestored();
  }
}

// The end screen an endless file, read without a wait: one Ctrl-C ends it
// within 2 s (the break it never takes), a second one at once, and a signal
// at once by that signal; the terminal comes back each time.
TEST_F(TmuxTest, EachWayOutEndsAProgramThatNeverWaits) {
  struct Case {
    const char* what;
    int ctrl_c;  // how many, else
    int signal;  // sent with kill
    int status;
    std::chrono::milliseconds limit;
  };
  const Case cases[] = {
      {"one Ctrl-C", 1, 0, 255, 2000ms},
      {"Ctrl-C twice", 2, 0, 255, 1000ms},
      {"SIGINT", 0, SIGINT, 128 + SIGINT, 1000ms},
      {"SIGTERM", 0, SIGTERM, 128 + SIGTERM, 1000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    StartAProgramThatNeverWaits();
    if (HasFatalFailure()) return;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < c.ctrl_c; ++i) Keys("C-c");
    if (c.signal != 0) {
      ASSERT_EQ(kill(ProgramPid(), c.signal), 0);
    }
    ASSERT_TRUE(WaitFor([&] { return FileExists(dir_ + "/rc"); }, 3s)) << "still running after 3 s";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sent);
    std::printf("%s: ended %lld ms after\n", c.what, static_cast<long long>(took.count()));
    // WaitFor looks every 50 ms.
    EXPECT_LE(took, c.limit + 50ms);
    EXPECT_EQ(WaitExit(), c.status);
    ExpectTerminalRestored();
  }
}

// What the program said on standard error while it drew in the terminal
// shows on the user's screen once the terminal is back.
TEST_F(TmuxTest, TheMusicsMessageIsOnTheUsersScreenAfterTheRun) {
  WriteFile(dir_ + "/intro1.da1", std::string(3000, 'x'));
  // SDL's disk output stands in for a sound card.
  Start("intro", 80, 25, "VPC_FRONTEND=terminal SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE=/dev/null",
        "");
  ASSERT_TRUE(WaitForText("a.    Default output")) << Row(2);
  RunThroughTheShow("a");
  EXPECT_TRUE(WaitForText("intro: no music from intro1.da1: Not a mod", 2s))
      << "the user's screen:\n"
      << Tmux("capture-pane -p");
}

// An answer the inbox did not take is named on the user's own screen once
// the terminal is back, with the file's full path.
TEST_F(TmuxTest, AnUnsentAnswerIsNamedOnTheUsersScreenAfterTheRun) {
  if (!FileExists(DistDir() + "/appform")) GTEST_SKIP() << "appform is not built";
  const ClosedPort inbox;
  Start("appform", 80, 25, "VPC_FRONTEND=terminal COLORTERM=truecolor VPC_INBOX=" + inbox.Url(),
        "");
  ASSERT_TRUE(WaitFor([&] { return MenuItemLit(1); })) << Row(10);
  const std::string menu_row = Row(10);
  // Keys wait in the keyboard buffer: each screen is waited for only so that
  // a failure names where the run stopped.
  Keys("Enter");
  ASSERT_TRUE(WaitFor([&] { return Row(10) != menu_row; })) << "the notice";
  Text("x");
  ASSERT_TRUE(WaitFor([&] { return Trim(Tmux("display -p '#{cursor_flag}'")) == "1"; }))
      << "the form's cursor";
  Keys("Escape");
  ASSERT_TRUE(WaitFor([&] { return FileExists(dir_ + "/ART.VXA"); }));
  ASSERT_TRUE(WaitFor([&] { return MenuItemLit(1); })) << "the menu again\n" << Row(10);
  for (int i = 0; i < 3; ++i) Keys("Down");
  Keys("Enter");
  EXPECT_EQ(WaitExit(), 0);
  ExpectTerminalRestored();
  // The line is longer than the pane: its wrapped rows are joined (-J).
  const std::string screen = Tmux("capture-pane -p -J");
  EXPECT_NE(screen.find("appform: ART.VXA was not sent to the inbox " + inbox.Url() +
                        ": no connection to the inbox"),
            std::string::npos)
      << screen;
  EXPECT_NE(screen.find("the answer is kept in " + std::filesystem::canonical(dir_).string() +
                        "/ART.VXA"),
            std::string::npos)
      << screen;
}

TEST_F(TmuxTest, WithoutASoundCardTheMenuOffersNoOutputAndTheLibrarySaysNothing) {
  if (access("/dev/snd", F_OK) == 0) GTEST_SKIP() << "this machine has a sound card";
  Start("intro", 80, 25, "-u SDL_AUDIODRIVER VPC_FRONTEND=terminal", "");
  ASSERT_TRUE(WaitForText("p.    No sound")) << Row(2);
  EXPECT_EQ(Row(2).substr(0, 14), "p.    No sound") << "the only choice";
  RunThroughTheShow("p");
  const std::string screen = Tmux("capture-pane -p");
  EXPECT_EQ(screen.find("ALSA"), std::string::npos) << screen;
}

TEST_F(TmuxTest, IntroShowsItsShowAndEndScreenAndExits) {
  // The same run headless gives the end screen to compare with.
  const std::string headless_dir = MakeTempDir("intro-headless");
  for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
    if (FileExists(DistDir() + "/" + f)) CopyFile(DistDir() + "/" + f, headless_dir);
  }
  const ProgramRun headless =
      RunProgram("intro", headless_dir, "p wait:1000 x wait:3000 dump:" + headless_dir + "/end y");
  ASSERT_EQ(headless.exit_code, 0) << headless.err;
  StateDump end{};
  ASSERT_TRUE(ReadStateDump((headless_dir + "/end").c_str(), end));

  Start("intro");
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro")) << Row(1);
  EXPECT_NE(PaneModes(), Trim(ReadFile(dir_ + "/modes.before"))) << "raw while it runs";
  if (WaitForText("No sound", 3s)) Text("p");
  // The show: the picture in half blocks, in 24-bit colour, changing colours.
  ASSERT_TRUE(WaitFor([&] {
    const VtGrid g = Screen();
    return g.At(40, 12).glyph == 0x2580 || g.At(40, 5).glyph == 0x2580;
  })) << Row(13);
  const VtGrid show = Screen();
  int half_blocks = 0, direct = 0;
  for (int y = 0; y < 25; ++y) {
    for (int x = 0; x < 80; ++x) {
      half_blocks += show.At(x, y).glyph == 0x2580;
      direct += (show.At(x, y).bg >> 24) == 1;
    }
  }
  EXPECT_GT(half_blocks, 200);
  EXPECT_GT(direct, 1000);
  Text("x");
  // The end screen, character for character as headless, every row of it
  // (it is drawn while black and fades in). Blinking text may be caught in
  // its hidden phase.
  std::string mismatch;
  const bool drawn = WaitFor([&] {
    const VtGrid shown = Screen();
    for (int row = 1; row <= 25; ++row) {
      std::string want = Blanked(ScreenRow(end, row)), blinking = want;
      for (int column = 1; column <= 80; ++column) {
        if (CellAttribute(end, column, row) & 0x80) blinking[column - 1] = ' ';
      }
      const std::string got = Cp437Row(shown, row - 1);
      if (got != want && got != blinking) {
        mismatch = "row " + std::to_string(row) + "\n" + got + "\n" + want;
        return false;
      }
    }
    return true;
  });
  ASSERT_TRUE(drawn) << "the end screen, last seen:\n" << mismatch;
  Text("y");
  EXPECT_EQ(WaitExit(), 0);
  ExpectTerminalRestored();
  // The show's stream, as the front end counted it.
  std::printf("%s", ReadFile(dir_ + "/err.txt").c_str());
}

TEST_F(TmuxTest, SigtermRestoresTheTerminal) {
  Start("intro");
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro"));
  const pid_t pid = ProgramPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(PaneModes(), Trim(ReadFile(dir_ + "/modes.before")));
  EXPECT_EQ(Trim(Tmux("display -p '#{alternate_on}'")), "1");
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 128 + SIGTERM);
  ExpectTerminalRestored();
}

TEST_F(TmuxTest, SigtermDuringTheShowRestoresTheTerminal) {
  Start("intro");
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro"));
  if (WaitForText("No sound", 3s)) Text("p");
  ASSERT_TRUE(WaitFor([&] { return Screen().At(40, 12).glyph == 0x2580; }));
  ASSERT_EQ(kill(ProgramPid(), SIGTERM), 0);
  EXPECT_EQ(WaitExit(), 128 + SIGTERM);
  ExpectTerminalRestored();
}

TEST_F(TmuxTest, PictureFailureEndsWithTheTerminalRestored) {
  std::remove((dir_ + "/intro1.da2").c_str());
  Start(ProgramAlone("intro"));
  if (WaitForText("No sound", 3s)) Text("p");
  EXPECT_EQ(WaitExit(), 0);
  ExpectTerminalRestored();
}

TEST_F(TmuxTest, CtrlCIsCtrlBreak) {
  Start("intro");
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro"));
  Keys("C-c");
  EXPECT_EQ(WaitExit(), 255);
  ExpectTerminalRestored();
}

TEST_F(TmuxTest, LostTerminalEndsTheProgram) {
  Start("intro");
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro"));
  const pid_t pid = ProgramPid();
  ASSERT_GT(pid, 0);
  Tmux("kill-server");
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0; }, 10s)) << "still running";
}

TEST_F(TmuxTest, SmallTerminalSaysSoAndWaitsForRoom) {
  Start("intro", 60, 20);
  ASSERT_TRUE(WaitForText("80x25")) << Row(10);
  EXPECT_TRUE(WaitForText("60x20"));
  // Keys typed meanwhile reach nothing: the menu still waits once there is room.
  Text("p");
  ASSERT_TRUE(WaitUntil([&] { return PaneUnread() == 0; }, "the program to read the key"));
  Tmux("resize-window -x 80 -y 25");
  columns_ = 80;
  rows_ = 25;
  ASSERT_TRUE(WaitForText("C:\\VEXA>intro")) << Row(1);
  if (WaitForText("No sound", 2s)) {
    // A key kept would start the show at once: that nothing happens can only
    // be watched for a while.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(WaitForText("No sound", 100ms)) << "the key typed unseen was dropped";
  }
  Keys("C-c");
  EXPECT_EQ(WaitExit(), 255);
  ExpectTerminalRestored();
}

// The form filled in the terminal writes the same answer file as the same
// keys in the headless front end.
TEST_F(TmuxTest, AppformFilledInTheTerminalWritesTheHeadlessAnswers) {
  if (!FileExists(DistDir() + "/appform")) GTEST_SKIP() << "appform is not built";
  // The coder form: Backspace, a character typed as UTF-8, fields that fill up.
  const ProgramRun headless = RunProgram(
      "appform", dir_,
      "down enter idle x idle \"H\xc3\xa9xx\" bksp enter idle \"Hal Ex\" enter idle "
      "\"Texas\" enter idle \"22\" enter idle \"512\" idle \"555\" idle \"1234\" idle esc "
      "idle down down enter");
  ASSERT_EQ(headless.exit_code, 0) << headless.err;
  const std::string want = ReadFile(dir_ + "/ART.VXA");
  ASSERT_FALSE(want.empty());
  std::remove((dir_ + "/ART.VXA").c_str());

  Start("appform");
  // The menu, item 1 lit; Down lights item 2 (its marker in light red and white).
  auto lit = [&](int item) { return MenuItemLit(item); };
  ASSERT_TRUE(WaitFor([&] { return lit(1); })) << Row(10);
  Keys("Down");
  ASSERT_TRUE(WaitFor([&] { return lit(2) && !lit(1); })) << Row(11);
  const VtGrid menu = Screen();
  EXPECT_EQ(menu.At(25, 9).fg, Direct(0xAA0000)) << "item 1 back to plain red";
  const std::string menu_row = Row(11);
  Keys("Enter");
  ASSERT_TRUE(WaitFor([&] { return Row(11) != menu_row; }));  // the notice
  Text("x");
  ASSERT_TRUE(WaitFor([&] { return Trim(Tmux("display -p '#{cursor_flag}'")) == "1"; }))
      << "the form's cursor";
  Text("H\xc3\xa9xx");
  Keys("BSpace Enter");
  Text("Hal Ex");
  Keys("Enter");
  Text("Texas");
  Keys("Enter");
  Text("22");
  Keys("Enter");
  Text("5125551234");
  ASSERT_TRUE(WaitForText("1234")) << "the last answer typed\n" << Tmux("capture-pane -p");
  Keys("Escape");
  ASSERT_TRUE(WaitFor([&] { return FileExists(dir_ + "/ART.VXA") && lit(2); }));
  Keys("Down");
  Keys("Down");
  Keys("Enter");
  EXPECT_EQ(WaitExit(), 0);
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), want);
  ExpectTerminalRestored();
}

// A bad setting in a real terminal: the program stops before it touches the
// terminal, whether the terminal reads the setting at start or only at exit.
// Every byte the pane receives is piped to a file; the program's share of it
// is nothing, the marker the shell writes after it arrives.
TEST_F(TmuxTest, ABadSettingStopsTheProgramBeforeItTouchesTheTerminal) {
  for (const char* setting : {"VPC_TERMINAL_RATE=1.5MB", "VPC_VERBOSE=on"}) {
    const std::string script = "cd " + Quote(dir_) +
                               " && while [ ! -e go ]; do sleep 0.05; done; " +
                               "env VPC_FRONTEND=terminal " + setting +
                               " ASAN_OPTIONS=detect_leaks=0 " + Quote(DistDir() + "/appform") +
                               " 2> err.txt; echo $? > rc; echo after-the-program; sleep 600";
    Tmux("-f /dev/null new-session -d -x 80 -y 25 -e TERM=tmux-256color " +
         Quote("sh -c " + Quote(script)));
    Tmux("pipe-pane -o " + Quote("cat > " + Quote(dir_ + "/bytes")));
    WriteFile(dir_ + "/go", "");
    EXPECT_EQ(WaitExit(), 2) << setting;
    EXPECT_NE(ReadFile(dir_ + "/err.txt").find(std::string("appform: bad setting ") + setting),
              std::string::npos)
        << ReadFile(dir_ + "/err.txt");
    WaitFor([&] { return ReadFile(dir_ + "/bytes").find("after") != std::string::npos; }, 3s);
    EXPECT_EQ(ReadFile(dir_ + "/bytes"), "after-the-program\r\n") << setting;
    Keys("C-c");  // the program, if it runs on
    Restart();
    std::remove((dir_ + "/go").c_str());
    std::remove((dir_ + "/bytes").c_str());
  }
}

}  // namespace
