// The application generator from start to exit, through the headless front
// end: the menu, the notice screen, the three forms and their answer files.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/display/state_dump.h"
#include "tests/appform/reports.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"

namespace {

// The fields' lengths in visiting order, as the forms define them.
const std::vector<int> kPersonal = {19, 19, 8, 3, 3, 3, 4, 3, 3, 4};
// Six lines of other aspects, the first a short one, then five lines of reasons.
const std::vector<int> kClosing = {15, 29, 29, 29, 29, 29, 29, 29, 29, 29, 29};
// Puts a form's own fields between the ten personal and the eleven closing ones that the three
// forms share. That makes 33 fields for the artist and the coder and 35 for the distribution form,
// and the tests' answer lists must have as many entries.
std::vector<int> Lengths(const std::vector<int>& own) {
  std::vector<int> all = kPersonal;
  all.insert(all.end(), own.begin(), own.end());
  all.insert(all.end(), kClosing.begin(), kClosing.end());
  return all;
}
// Ten ratings of two characters each, then the two influential artists.
const std::vector<int> kArtistLengths = Lengths({2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 29, 29});
// Five languages, each a two-character mark and a ten-character experience, then two lines of
// expertise.
const std::vector<int> kCoderLengths = Lengths({2, 10, 2, 10, 2, 10, 2, 10, 2, 10, 29, 29});
const std::vector<int> kDistributionLengths =
    Lengths({20, 2, 5, 15, 15, 2, 2, 5, 16, 20, 20, 20, 29, 16});

// Keys that fill the fields one after another: each answer typed once the
// field waits, then Enter unless the answer filled the field (which moves on by itself).
std::string FillKeys(const std::vector<std::string>& answers, const std::vector<int>& lengths) {
  // Each piece begins with a space, so the helpers' results can be joined without separators.
  std::string keys;
  for (size_t i = 0; i < answers.size(); ++i) {
    keys += " idle";
    if (!answers[i].empty()) keys += " \"" + answers[i] + "\"";
    // "0123" fills a field of four and moves on by itself, while "19" in a field of three needs
    // the Enter. An Enter after a full field would land in the next one and leave it empty.
    if (static_cast<int>(answers[i].size()) < lengths[i]) keys += " enter";
  }
  return keys;
}

// Enter on the item (reached with Down from item 1), any key for the notice.
std::string OpenForm(int item) {
  std::string keys;
  // Counts from item 1, so the highlight has to be there: `OpenForm(3)` gives " down down enter
  // idle x". The notice is ended with a plain character, because an arrow key there would carry
  // its scan code into the form's first field.
  for (int i = 1; i < item; ++i) keys += " down";
  return keys + " enter idle x";
}
// From the menu with item `item` highlighted: Up to item 4, Enter.
std::string ExitFrom(int item) {
  // Takes 4 - item steps down, three from item 1 and none from item 4, so the Enter falls on Exit.
  // The leading idle lets a form that has just been finished return to the menu first.
  std::string keys = " idle";
  for (int i = item; i < 4; ++i) keys += " down";
  return keys + " enter";
}

// Which item's marker cells carry the highlight (0 if none or the cells are damaged).
int HighlightedItem(const StateDump& d) {
  int found = 0;
  for (int item = 1; item <= 4; ++item) {
    // The four items stand on rows 10 to 13.
    const int row = item + 9;
    // Text memory holds two bytes a cell, the glyph and then its attribute, in rows of 80. Item 1
    // begins at (9 * 80 + 25) * 2 = 1490, which is column 26 of row 10.
    const uint8_t* cell = &d.text_memory[((row - 1) * 80 + 25) * 2];
    if (cell[0] != 254 || cell[2] != "APDE"[item - 1] || cell[4] != 254) return 0;
    // A lit item has bright red marks around a white letter, a plain one has dark red marks around
    // a grey letter.
    const bool lit = cell[1] == 0x0C && cell[3] == 0x0F && cell[5] == 0x0C;
    const bool plain = cell[1] == 0x04 && cell[3] == 0x08 && cell[5] == 0x04;
    // A second lit item gives 0, as does a cell of neither look below, so a result from 1 to 4
    // also shows that the other three items are plain.
    if (lit && found != 0) return 0;
    if (lit) found = item;
    if (!lit && !plain) return 0;
  }
  return found;
}

// DAC entries 0-63 of mode 3 at boot: the 64 EGA colours.
bool BootColours(const StateDump& d) {
  // Bits 2, 1 and 0 add 42 to red, green and blue, and bits 5, 4 and 3 add 21. Entry 20 has bits 4
  // and 2, which gives (42, 21, 0), brown; entry 63 has all six and is (63, 63, 63).
  for (int i = 0; i < 64; ++i) {
    const int r = ((i >> 2) & 1) * 42 + ((i >> 5) & 1) * 21;
    const int g = ((i >> 1) & 1) * 42 + ((i >> 4) & 1) * 21;
    const int b = (i & 1) * 42 + ((i >> 3) & 1) * 21;
    if (d.dac[i][0] != r || d.dac[i][1] != g || d.dac[i][2] != b) return false;
  }
  return true;
}

// Runs appform in a folder made for the test, where its answer files and the screen dumps end up.
// A test builds one key script from the helpers above and `DumpAt`, passes it to `Run`, and
// afterwards reads the dumps back by name with `Dump` and the answers with `File`.
class AppformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  // `at_exit` receives the machine as the program left it. A dump that cannot be read is reported
  // along with the program's error output, but the run is still returned, so the test's own checks
  // follow.
  ProgramRun Run(const std::string& keys, StateDump& at_exit) {
    ProgramRun run = RunProgram("appform", dir_, keys, {{"VPC_DUMP_AT_EXIT", dir_ + "/exit.dump"}});
    EXPECT_TRUE(ReadStateDump((dir_ + "/exit.dump").c_str(), at_exit)) << run.err;
    return run;
  }
  // For tests that do not look at the final screen; that the exit dump was written is still
  // checked.
  ProgramRun Run(const std::string& keys) {
    StateDump dump{};
    return Run(keys, dump);
  }
  // Call it after the run with the name given to `DumpAt`. An unreadable dump is reported by that
  // name and does not end the test.
  StateDump Dump(const std::string& name) {
    StateDump dump{};
    EXPECT_TRUE(ReadStateDump((dir_ + "/" + name).c_str(), dump)) << name;
    return dump;
  }
  // Only makes key script text; the dump is taken when the program reaches it. The idle before it
  // lets the keys typed so far take effect first.
  std::string DumpAt(const std::string& name) { return " idle dump:" + dir_ + "/" + name; }
  std::string File(const std::string& name) { return ReadFile(dir_ + "/" + name); }

  std::string dir_;
};

TEST_F(AppformTest, StartsWithTheMenuFadedInItemOneLitAndTheCursorHidden) {
  const ProgramRun run = Run(DumpAt("menu") + " ctrl-break");
  // Ctrl-Break ends the program with 255, so this also shows that it did not leave by the Exit
  // item, which gives 0.
  EXPECT_EQ(run.exit_code, 255);
  const StateDump d = Dump("menu");
  EXPECT_EQ(HighlightedItem(d), 1);
  EXPECT_TRUE(BootColours(d)) << "the menu ends its fade-in at the saved colours";
  // Bit 5 of the cursor's start line, 0x20 in the high byte, turns the text cursor off.
  EXPECT_EQ(d.cursor_shape, 0x2000);
  EXPECT_EQ(d.cursor_column, 0);
  EXPECT_EQ(d.cursor_row, 0);
  EXPECT_NE(ScreenRow(d, 10).find("Artist"), std::string::npos);
  // Start-up: clear (no wait), then a fade-in of 63 steps of 20 ms.
  EXPECT_EQ(d.now_us, 63u * 20000);
}

TEST_F(AppformTest, UpAndDownMoveTheHighlightAndWrapAround) {
  // Each step goes on from the one before, starting at item 1, and `item` is where it should end.
  // The fourth step wraps from 4 to 1, the first from 1 to 4, and the last goes once round with
  // four Ups.
  const struct {
    const char* keys;
    int item;
  } steps[] = {{"up", 4},   {"up", 3},        {"down", 4}, {"down", 1},
               {"down", 2}, {"down down", 4}, {"down", 1}, {"up up up up", 1}};
  std::string keys;
  for (size_t i = 0; i < std::size(steps); ++i)
    keys += std::string(" ") + steps[i].keys + DumpAt("step" + std::to_string(i));
  // One run takes all eight dumps, which are compared afterwards, so a wrong step shows up
  // together with those after it.
  EXPECT_EQ(Run(keys + " ctrl-break").exit_code, 255);
  for (size_t i = 0; i < std::size(steps); ++i) {
    const StateDump d = Dump("step" + std::to_string(i));
    EXPECT_EQ(HighlightedItem(d), steps[i].item) << "step " << i;
    EXPECT_EQ(d.cursor_column + d.cursor_row, 0) << "cursor back at column 1, row 1";
  }
  // The moves redraw at once: no fade, no waiting beyond the start-up fade.
  EXPECT_EQ(Dump("step7").now_us, 63u * 20000);
}

TEST_F(AppformTest, OtherKeysDoNothingOnTheMenu) {
  // The menu's own letters, A, P, D and E, are among the keys: they are labels, not shortcuts.
  const ProgramRun run = Run(DumpAt("before") +
                             " a p d e A P D E esc left right tab bksp space home end pgup pgdn "
                             "f1 f10 ins del x ctrl-a" +
                             DumpAt("after") + " ctrl-break");
  EXPECT_EQ(run.exit_code, 255);
  const StateDump before = Dump("before"), after = Dump("after");
  EXPECT_EQ(HighlightedItem(after), 1);
  // 4000 bytes are the 80 by 25 cells with their attributes, so a changed colour would show as
  // well as a changed glyph.
  EXPECT_EQ(0, std::memcmp(before.text_memory, after.text_memory, 4000));
  EXPECT_EQ(before.now_us, after.now_us) << "no key started a fade";
}

TEST_F(AppformTest, ExitPutsBackTheDosScreenCursorAndColours) {
  StateDump d{};
  // Up from item 1 wraps to item 4, Exit, the shortest way out of the menu.
  const ProgramRun run = Run("up enter", d);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The prompt with the command is 15 characters long, and 65 blanks fill the row to 80.
  EXPECT_EQ(ScreenRow(d, 1), "C:\\VEXA>appform" + std::string(65, ' '));
  for (int row = 2; row <= 25; ++row) ASSERT_EQ(ScreenRow(d, row), std::string(80, ' '));
  // Odd offsets hold the attributes; 0x07 is light grey on black.
  for (int i = 1; i < 4000; i += 2) ASSERT_EQ(d.text_memory[i], 0x07) << "cell " << i / 2;
  EXPECT_EQ(d.cursor_column, 0);
  // Rows count from 0 here, so the cursor stands in the first column of the line under the
  // command.
  EXPECT_EQ(d.cursor_row, 1);
  EXPECT_EQ(d.cursor_shape, 0x0607);
  EXPECT_TRUE(BootColours(d));
  // Menu fade-in, its fade-out, the DOS screen's fade-in; no notice for Exit.
  EXPECT_EQ(d.now_us, (63u + 64u + 63u) * 20000);
}

TEST_F(AppformTest, FadesStepThroughEveryLevelAtTwentyMilliseconds) {
  // Entry 63 is white (63, 63, 63): its red shows the fade level itself.
  // Level L of the start-up fade-in is set at (L - 1) * 20 ms.
  std::string keys;
  // The first two, a middle one and the last two levels: a fade that is off by one step fails at
  // an end.
  const int in_levels[] = {1, 2, 31, 62, 63};
  uint64_t at_ms = 0;
  // `wait` counts from the previous dump, so the lambda turns a moment on the program's clock into
  // the time left until then. Moments must therefore be asked for in rising order, or the unsigned
  // difference would wrap.
  auto dump_at = [&](uint64_t t_ms, const std::string& name) {
    keys += " wait:" + std::to_string(t_ms - at_ms) + " dump:" + dir_ + "/" + name;
    at_ms = t_ms;
  };
  // The extra 10 ms puts each dump in the middle of its 20 ms step: level 31 is set at 600 ms and
  // looked at at 610 ms.
  for (int level : in_levels) dump_at(20 * (level - 1) + 10, "in" + std::to_string(level));
  // Enter at 1270 ms: the fade-out runs from 1270 ms, level 63 - k at 1270 + 20 k.
  keys += " wait:" + std::to_string(1270 - at_ms) + " up enter";
  // The fade-in takes 63 * 20 = 1260 ms, so the menu is already waiting when Up and Enter come at
  // 1270 ms.
  at_ms = 1270;
  const int out_levels[] = {63, 62, 20, 1, 0};
  // Level 63 is looked at at 1280 ms and level 0 at 1270 + 1260 + 10 = 2540 ms.
  for (int level : out_levels)
    dump_at(1270 + 20 * (63 - level) + 10, "out" + std::to_string(level));
  EXPECT_EQ(Run(keys).exit_code, 0);
  for (int level : in_levels) {
    const StateDump d = Dump("in" + std::to_string(level));
    EXPECT_EQ(d.dac[63][0], level) << "fade-in level " << level;
    // The scaled colours are rounded down: at level 31, 42 * 31 / 63 is 20.67 and the entry must
    // hold 20.
    EXPECT_EQ(d.dac[7][0], 42 * level / 63) << "fade-in level " << level;
    EXPECT_EQ(d.dac[1][2], 42 * level / 63);
  }
  for (int level : out_levels) {
    const StateDump d = Dump("out" + std::to_string(level));
    EXPECT_EQ(d.dac[63][1], level) << "fade-out level " << level;
    // Entry 56 is dark grey with 21 in each primary, so at level 20 it holds 420 / 63, rounded
    // down to 6.
    EXPECT_EQ(d.dac[56][0], 21 * level / 63) << "fade-out level " << level;
  }
  // Up moved the highlight to item 4 before the fade. The screen is black at level 0, yet its
  // cells are still there to be read.
  EXPECT_EQ(HighlightedItem(Dump("out0")), 4) << "a fade-out leaves video memory alone";
}

TEST_F(AppformTest, CtrlBreakInAFormEndsAt255LeavingTheFormShown) {
  StateDump d{};
  const ProgramRun run = Run(OpenForm(2) + " idle \"abc\" idle ctrl-break", d);
  EXPECT_EQ(run.exit_code, 255);
  // A form writes its report when it is finished, so one that is broken off leaves no file.
  EXPECT_FALSE(FileExists(dir_ + "/ART.VXA"));
  EXPECT_EQ(d.cursor_shape, 0x0607) << "the form's cursor stays";
  // The console writes its "^C" at the cursor, after the typed text.
  EXPECT_EQ(ScreenRow(d, 4).substr(16, 6), "abc^C\xFE");
}

TEST_F(AppformTest, ArtistFormFilledAndFinished) {
  // One answer for each of the 33 fields, in visiting order. A phone number is three fields which
  // the report joins with hyphens, so 614, 555 and 98 become "614-555-98". Ratings of "10" fill
  // their field, while those of one digit are followed by Enter.
  const std::vector<std::string> answers = {"Zed Zebra", "Zoe Dee",
                                            "Ohio",      "19",
                                            "614",       "555",
                                            "0123",      "614",
                                            "555",       "98",
                                            "9",         "7",
                                            "10",        "8",
                                            "6",         "5",
                                            "4",         "10",
                                            "3",         "8",
                                            "Lord Jazz", "Somebody Else",
                                            "music",     "writing lit",
                                            "",          "pixel fonts",
                                            "a",         "ASCII logos for boards",
                                            "to learn",  "to release",
                                            "x",         "",
                                            "the scene"};
  StateDump d{};
  // The last answer is shorter than its field, so `FillKeys` ends with an Enter. The menu is
  // dumped between the form and the exit, while `d` holds the state after the program's end.
  const ProgramRun run = Run(
      OpenForm(1) + FillKeys(answers, kArtistLengths) + " idle esc" + DumpAt("menu") + ExitFrom(1),
      d);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Field 33 was left with Enter, so Escape came in field 1 again, which kept its text.
  EXPECT_EQ(File("ART.VXA"), Lines({" \xADVeXA! Artist Application",
                                    "Handle    Zed Zebra",
                                    "Real Name Zoe Dee",
                                    "State     Ohio",
                                    "Age       19",
                                    "Data      614-555-0123",
                                    "Voice     614-555-98",
                                    kSeparator,
                                    " How I'd rate myself...",
                                    "ANSI        9",
                                    "VGA         7",
                                    "RIP         10",
                                    "ASCII       8",
                                    "DESIGN      6",
                                    "POET/LIT    5",
                                    "MUSIC       4",
                                    "DEDICATION  10",
                                    "CRITIQUE    3",
                                    "ORIGINALITY 8",
                                    kSeparator,
                                    "Two most influential artist...",
                                    "1. Lord Jazz",
                                    "2. Somebody Else",
                                    kSeparator,
                                    "Other aspects I'd participate in...",
                                    "music",
                                    "writing lit",
                                    "",
                                    "pixel fonts",
                                    "a",
                                    "ASCII logos for boards",
                                    kSeparator,
                                    "Why I want to join...",
                                    "to learn",
                                    "to release",
                                    "x",
                                    "",
                                    "the scene",
                                    kSeparator}));
  // Taken after the form was closed and the menu drawn again, with the cursor hidden once more.
  const StateDump menu = Dump("menu");
  EXPECT_EQ(HighlightedItem(menu), 1) << "the chosen item is still lit";
  EXPECT_EQ(menu.cursor_shape, 0x2000);
  EXPECT_TRUE(BootColours(d));
}

TEST_F(AppformTest, CoderFormFilledAndFinished) {
  // The three empty voice fields come out as "--", and an empty mark or experience still gets its
  // line in the report, so the number of lines does not depend on the answers.
  const std::vector<std::string> answers = {
      "Hex",        "Hal Ex", "Texas", "22",     "512",     "555", "1234",
      "",           "",       "",      "X",      "3 years", "X",   "5",
      "",           "",       "X",     "1 year", "C",       "0.5", "demos and intros",
      "sound code", "tools",  "",      "",       "",        "",    "",
      "fame",       "",       "",      "",       "fortune"};
  const ProgramRun run =
      Run(OpenForm(2) + FillKeys(answers, kCoderLengths) + " idle up esc" + ExitFrom(2));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // Enter in field 33 went on to field 1; Up from there wrapped back to field
  // 33, where Escape finished the form with the text kept.
  EXPECT_EQ(File("ART.VXA"), Lines({" \xADVeXA! Coder Application",
                                    "Handle    Hex",
                                    "Real Name Hal Ex",
                                    "State     Texas",
                                    "Age       22",
                                    "Data      512-555-1234",
                                    "Voice     --",
                                    kSeparator,
                                    "QBASIC X",
                                    "       3 years",
                                    "Pascal X",
                                    "       5",
                                    "C++    ",
                                    "       ",
                                    "ASM    X",
                                    "       1 year",
                                    "Other  C",
                                    "       0.5",
                                    kSeparator,
                                    "Areas of expertise/preference...",
                                    "demos and intros",
                                    "sound code",
                                    kSeparator,
                                    "Other aspects I'd participate in...",
                                    "tools",
                                    "",
                                    "",
                                    "",
                                    "",
                                    "",
                                    kSeparator,
                                    "Why I want to join...",
                                    "fame",
                                    "",
                                    "",
                                    "",
                                    "fortune",
                                    kSeparator}));
  // The coder form shares ART.VXA with the artist form; only the distribution form writes
  // DISTRO.VXA.
  EXPECT_FALSE(FileExists(dir_ + "/DISTRO.VXA"));
}

TEST_F(AppformTest, DistributionFormFilledAndFinished) {
  // The networks take two fields, of which the second goes on a report line without a label. "28"
  // and "24" fill their two-character fields and so are typed without Enter.
  const std::vector<std::string> answers = {"Sysop Sam",
                                            "Sam Smith",
                                            "CA",
                                            "31",
                                            "213",
                                            "555",
                                            "0000",
                                            "213",
                                            "555",
                                            "0001",
                                            "The Vault",
                                            "4",
                                            "2GB",
                                            "213-555-0100",
                                            "213-555-0101",
                                            "28",
                                            "24",
                                            "1:1",
                                            "March 1994",
                                            "Dave",
                                            "",
                                            "FidoNet",
                                            "and VeXAnet",
                                            "none yet",
                                            "couriering",
                                            "",
                                            "",
                                            "",
                                            "",
                                            "",
                                            "to spread the word",
                                            "",
                                            "",
                                            "",
                                            ""};
  const ProgramRun run =
      Run(OpenForm(3) + FillKeys(answers, kDistributionLengths) + " idle esc" + ExitFrom(3));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(File("DISTRO.VXA"), Lines({" \xADVeXA! Distribution Sight Application",
                                       "Handle Sysop Sam",
                                       "Name   Sam Smith",
                                       "State  CA",
                                       "Age    31",
                                       "Data   213-555-0000",
                                       "Voice  213-555-0001",
                                       kSeparator,
                                       "BBS Name     The Vault",
                                       "Nodes        4",
                                       "Storage      2GB",
                                       "Phone        213-555-0100",
                                       "Phone        213-555-0101",
                                       "BPS          28",
                                       "Hours        24",
                                       "NUP          1:1",
                                       "Started      March 1994",
                                       "CoSysop      Dave",
                                       "CoSysop      ",
                                       "Networks     FidoNet",
                                       "             and VeXAnet",
                                       "Affiliations none yet",
                                       kSeparator,
                                       "Other aspects I'd participate in...",
                                       "couriering",
                                       "",
                                       "",
                                       "",
                                       "",
                                       "",
                                       kSeparator,
                                       "Why I want to join...",
                                       "to spread the word",
                                       "",
                                       "",
                                       "",
                                       "",
                                       kSeparator}));
  // Nothing in this run opened the artist or coder form, the two that write ART.VXA.
  EXPECT_FALSE(FileExists(dir_ + "/ART.VXA"));
}

TEST_F(AppformTest, EscapeInFieldOneWritesTheEmptyReport) {
  const struct {
    int item;
    const char* file;
    const std::vector<std::string>* report;
  } cases[] = {{1, "ART.VXA", &kEmptyArtist},
               {2, "ART.VXA", &kEmptyCoder},
               {3, "DISTRO.VXA", &kEmptyDistribution}};
  // The runs share the folder, so the coder's empty report has to replace the artist's for the
  // second case to pass.
  for (const auto& c : cases) {
    const ProgramRun run = Run(OpenForm(c.item) + " idle esc" + ExitFrom(c.item));
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(File(c.file), Lines(*c.report)) << "item " << c.item;
  }
}

TEST_F(AppformTest, FieldOneAndTheLastFieldWrapAround) {
  const struct {
    int item;
    const char* back;     // leaves field 1 backwards
    const char* forward;  // leaves the last field forwards
    const char* file;
    size_t last_line;  // report line of the last field
  } cases[] = {{1, "up", "down", "ART.VXA", 38},
               {1, "left", "right", "ART.VXA", 38},
               {2, "up", "enter", "ART.VXA", 37},
               {3, "left", "down", "DISTRO.VXA", 37},
               {3, "up", "right", "DISTRO.VXA", 37}};
  for (const auto& c : cases) {
    // Field 1 backwards to the last, fill it, forwards to field 1 (shown again), add, finish.
    const std::string keys = OpenForm(c.item) + " idle \"first\" " + c.back + " idle \"last\" " +
                             c.forward + " idle \"!\" idle esc" + ExitFrom(c.item);
    // "!" is typed after coming round to field 1, so "first!" in the report shows that the field
    // kept its text and went on from its end.
    EXPECT_EQ(Run(keys).exit_code, 0);
    std::vector<std::string> expected = c.item == 1   ? kEmptyArtist
                                        : c.item == 2 ? kEmptyCoder
                                                      : kEmptyDistribution;
    // Index 1 is the report's second line, the handle, which has its label already; the answer is
    // added behind it.
    expected[1] += "first!";
    // The last field's line is empty in the blank report and has no label, so it is replaced
    // whole. `last_line` counts from 1: 38 is index 37.
    expected[c.last_line - 1] = "last";
    EXPECT_EQ(File(c.file), Lines(expected)) << c.back << "/" << c.forward;
  }
}

TEST_F(AppformTest, FullFieldsMoveOnAndTurnEveryKeyIntoNext) {
  // Ten digits from field 5 fill the data line's three groups and move on to
  // field 8. Up there goes back to field 7, now full, where Escape moves on to
  // field 8 instead of finishing. From field 8 again, Up, then Backspace in
  // field 7 and Escape finishes.
  const std::string keys = OpenForm(1) + " down down down down idle \"1234567890\"" + DumpAt("f8") +
                           " up idle esc idle \"Z\" up idle bksp esc" + ExitFrom(1);
  EXPECT_EQ(Run(keys).exit_code, 0);
  const StateDump f8 = Dump("f8");
  // The three groups stand on row 7 from column 17 on, with a dot between them. The literal is
  // split because a hexadecimal escape takes in all the hexadecimal digits that follow, and
  // "\xF9456" would be read as one character.
  EXPECT_EQ(ScreenRow(f8, 7).substr(16, 12),
            "123\xF9"
            "456\xF9"
            "7890");
  // Columns and rows count from 0 here: column 17 of row 8, the first group of the voice line.
  EXPECT_EQ(f8.cursor_column, 16) << "waiting in field 8";
  EXPECT_EQ(f8.cursor_row, 7);
  std::vector<std::string> expected = kEmptyArtist;
  // Backspace took the 0 from the full "7890". With that the field has room again, and Escape
  // finishes the form instead of moving on.
  expected[5] = "Data      123-456-789";
  // The Z arrived in field 8, which shows that the first Escape moved there and did not close the
  // form.
  expected[6] = "Voice     Z--";
  EXPECT_EQ(File("ART.VXA"), Lines(expected));
}

TEST_F(AppformTest, BackspaceErasesFromTheEndWithTheBlankCell) {
  // The first Backspace meets an empty field and does nothing; "abcd" loses two letters. The x is
  // then added, the field left and entered again, and the last Backspace takes the x away, so a
  // field that is entered again is still edited at its end.
  const std::string keys = OpenForm(1) + " idle bksp \"abcd\" bksp bksp" + DumpAt("erased") +
                           " \"x\" down up idle bksp" + DumpAt("again") + " esc" + ExitFrom(1);
  EXPECT_EQ(Run(keys).exit_code, 0);
  const StateDump erased = Dump("erased");
  // Character 0xFE marks a cell that is still free; the erased c and d have turned back into it.
  EXPECT_EQ(ScreenRow(erased, 4).substr(16, 5), "ab\xFE\xFE\xFE");
  // Columns 17 and 18 hold the typed letters in white, and the cells from 19 on are back to the
  // dark grey of free ones.
  for (int column = 17; column <= 21; ++column)
    EXPECT_EQ(CellAttribute(erased, column, 4), column <= 18 ? 0x0F : 0x08) << column;
  // Counted from 0, so this is column 19, the first free cell after "ab".
  EXPECT_EQ(erased.cursor_column, 18) << "the cursor stands on the cell just blanked";
  EXPECT_EQ(erased.cursor_row, 3);
  const StateDump again = Dump("again");
  EXPECT_EQ(ScreenRow(again, 4).substr(16, 4), "ab\xFE\xFE");
  std::vector<std::string> expected = kEmptyArtist;
  expected[1] += "ab";
  EXPECT_EQ(File("ART.VXA"), Lines(expected));
}

TEST_F(AppformTest, RejectedAndUnusedKeysStoreNothing) {
  // Tab, Ctrl+Enter, Backspace on an empty field and the extended keys without
  // a function; control characters that are not rejected go in as they are.
  const std::string keys = OpenForm(1) +
                           " idle tab ctrl-enter bksp home end del ins pgup pgdn f1 f12 a ctrl-a"
                           " scan:71 b idle esc" +
                           ExitFrom(1);
  EXPECT_EQ(Run(keys).exit_code, 0);
  std::vector<std::string> expected = kEmptyArtist;
  // Ctrl-A is stored as the byte 1. The literal is split, since "\x01b" would be read as the
  // single character 0x1B.
  expected[1] +=
      "a\x01"
      "b";
  EXPECT_EQ(File("ART.VXA"), Lines(expected));
}

TEST_F(AppformTest, AnExtendedKeyOnTheNoticeCarriesIntoTheFormAndTheMenu) {
  // Down ends the notice: its scan code 80 ("P") is field 1's first key. Back
  // in the menu the 0 is still in LastKey, so the next key counts as a scan
  // code: "H" (72) moves the highlight up from item 1 to item 4.
  const std::string keys =
      " enter idle down idle esc" + DumpAt("back") + " H" + DumpAt("moved") + " enter";
  // `ExitFrom` is not used here: the H has already put the highlight on item 4, and the script's
  // last Enter chooses it.
  StateDump d{};
  const ProgramRun run = Run(keys, d);
  EXPECT_EQ(run.exit_code, 0) << "item 4 was chosen";
  std::vector<std::string> expected = kEmptyArtist;
  expected[1] += "P";
  EXPECT_EQ(File("ART.VXA"), Lines(expected));
  // Coming back to the menu does not use up the pending 0: the highlight stays on item 1 until the
  // next key.
  EXPECT_EQ(HighlightedItem(Dump("back")), 1);
  EXPECT_EQ(HighlightedItem(Dump("moved")), 4);
}

TEST_F(AppformTest, AnArrowAfterTheCarriedKeyIsSwallowed) {
  // With 0 pending from the notice, both bytes of Down are eaten by the menu;
  // only the next Down moves.
  const std::string keys = " enter idle right idle esc idle down" + DumpAt("eaten") + " down" +
                           DumpAt("moved") + " ctrl-break";
  // The run ends with Ctrl-Break on item 2, hence 255 and not the 0 of a normal exit.
  EXPECT_EQ(Run(keys).exit_code, 255);
  EXPECT_EQ(HighlightedItem(Dump("eaten")), 1);
  EXPECT_EQ(HighlightedItem(Dump("moved")), 2);
  std::vector<std::string> expected = kEmptyArtist;
  expected[1] += "M";  // Right's scan code, 77
  EXPECT_EQ(File("ART.VXA"), Lines(expected));
}

TEST_F(AppformTest, EachRunStartsEmptyAndTheLastFormFinishedOwnsArtVxa) {
  // The two reports carry different answers as well as different titles, so the file shows which
  // form wrote it last.
  std::vector<std::string> artist = kEmptyArtist, coder = kEmptyCoder;
  artist[1] += "first";
  coder[1] += "second";
  // Artist, then coder: the coder's report replaces the artist's.
  std::string keys =
      OpenForm(1) + " idle \"first\" idle esc idle" + OpenForm(2) + " idle \"second\" idle esc";
  // The menu keeps the highlight on the form just finished, so the way to Exit starts at item 2
  // here.
  EXPECT_EQ(Run(keys + ExitFrom(2)).exit_code, 0);
  EXPECT_EQ(File("ART.VXA"), Lines(coder));
  // The artist form a second time in one run starts empty.
  keys = OpenForm(1) + " idle \"first\" idle esc idle enter idle x idle esc";
  // The file still holds the coder's report from the run before, so an empty artist report can
  // only come from this run's second form.
  EXPECT_EQ(Run(keys + ExitFrom(1)).exit_code, 0);
  EXPECT_EQ(File("ART.VXA"), Lines(kEmptyArtist));
  // Coder, then artist.
  keys =
      OpenForm(2) + " idle \"second\" idle esc idle up" + OpenForm(1) + " idle \"first\" idle esc";
  // After the coder form the highlight is on item 2. The extra Up before `OpenForm(1)` brings it
  // back to item 1, where that helper starts.
  EXPECT_EQ(Run(keys + ExitFrom(1)).exit_code, 0);
  EXPECT_EQ(File("ART.VXA"), Lines(artist));
}

TEST_F(AppformTest, AVisitedEmptyFieldIsEnteredAgainEmpty) {
  // Field 1 is passed empty, field 2 gets the n, and Up returns to field 1 for the h. Had the
  // first visit left anything in the field, the h would not stand alone behind the label.
  const std::string keys =
      OpenForm(1) + " idle down idle \"n\" up idle \"h\" idle esc" + ExitFrom(1);
  EXPECT_EQ(Run(keys).exit_code, 0);
  std::vector<std::string> expected = kEmptyArtist;
  expected[1] += "h";
  expected[2] += "n";
  EXPECT_EQ(File("ART.VXA"), Lines(expected));
}

TEST_F(AppformTest, AnAnswerFileItsOwnerMayNotWriteIsReadOnlyForEveryUser) {
  // DOS's read-only attribute: creation fails whoever runs the program, root
  // too, and the earlier report stays as it was.
  struct Case {
    int item;
    const char* file;
    mode_t mode;
  };
  // None of the three modes lets the owner write. 0464 does let the group write, which must make
  // no difference: the owner's bit alone decides.
  const Case cases[] = {{1, "ART.VXA", 0444}, {2, "ART.VXA", 0400}, {3, "DISTRO.VXA", 0464}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " for item " + std::to_string(c.item));
    // The second case meets ART.VXA as the first left it, with mode 0444, so it is made writable
    // before the new text goes in. The first time there is no file yet, and the result of that
    // `chmod` is not looked at.
    const std::string path = dir_ + "/" + c.file;
    ::chmod(path.c_str(), 0644);
    WriteFile(path, "an earlier report\r\n");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    StateDump d{};
    // No exit keys follow: Escape makes the form write its report, and the failure ends the
    // program there.
    const ProgramRun run = Run(OpenForm(c.item) + " idle \"x\" idle esc", d);
    EXPECT_EQ(run.exit_code, 5) << run.err;
    // The number before the colon is the menu item of the form that failed, so item 3 gives
    // "0003:0000".
    const std::string line = "Runtime error 5 at 000" + std::to_string(c.item) + ":0000.";
    EXPECT_NE(run.err.find(line + "\n"), std::string::npos) << run.err;
    // The message begins at the cursor, right behind the typed x, which is why row 4 shows both
    // from column 17 on.
    EXPECT_EQ(ScreenRow(d, 4).substr(16, line.size() + 1), "x" + line);
    EXPECT_EQ(File(c.file), "an earlier report\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type that `st_mode` also carries.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
  }
}

TEST_F(AppformTest, KeysPastAFullBufferAreDroppedWithTheBiosBeep) {
  // All typed at once during the menu's fade-in: 256 wait, the rest are lost.
  for (const int typed : {256, 300}) {
    SCOPED_TRACE(std::to_string(typed) + " keys");
    const std::string capture = dir_ + "/sound.wav";
    // Both rounds use the same path, and the first expects no file at all, so a leftover must not
    // be taken for a new capture.
    std::remove(capture.c_str());
    // No idle stands between the text and the dump, so the keys are counted while the fade-in
    // still runs and none has been read. Of 300 keys 44 are lost; the menu ignores the x's it
    // reads later, and the exit keys then work as usual.
    const ProgramRun run = RunProgram("appform", dir_,
                                      "\"" + std::string(static_cast<size_t>(typed), 'x') + "\"" +
                                          " dump:" + dir_ + "/typed.dump" + ExitFrom(1),
                                      {{"VPC_AUDIO_CAPTURE", capture}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(Dump("typed.dump").keys_waiting, 256);
    // Exactly 256 keys fit, so this round checks that the last one that fits makes no beep.
    if (typed == 256) {
      EXPECT_FALSE(FileExists(capture)) << "nothing sounded, so no output was opened";
      continue;
    }
    // One beep of 896 Hz (timer divisor 1331) for 1/12 s, then silence.
    const std::string wav = ReadFile(capture);
    // 44 bytes are the header of a plain PCM .wav file, so something must follow them.
    ASSERT_GT(wav.size(), 44u) << "no sound at all";
    uint32_t rate = 0;
    // The sample rate stands at byte 24 of the header.
    std::memcpy(&rate, wav.data() + 24, 4);
    std::vector<int16_t> left((wav.size() - 44) / 4);
    // A frame is four bytes, two channels of 16 bits; the first two are the left channel.
    for (size_t i = 0; i < left.size(); ++i) std::memcpy(&left[i], wav.data() + 44 + i * 4, 2);
    size_t first = 0, last = 0, sounding = 0;
    int rising = 0;
    for (size_t i = 0; i < left.size(); ++i) {
      if (left[i] == 0) continue;
      if (sounding++ == 0) first = i;
      last = i;
      // Counts steps straight from below to above zero, which a square wave makes once in each
      // period.
      if (i > 0 && left[i - 1] < 0 && left[i] > 0) ++rising;
    }
    ASSERT_GT(sounding, 0u) << "the capture is silent";
    // Equal only if no sample between the first and the last is silent, so a gap, or a second beep
    // after a pause, would fail here.
    EXPECT_EQ(sounding, last - first + 1) << "one tone, unbroken";
    // 1/12 s is 0.0833 s.
    EXPECT_NEAR(static_cast<double>(sounding) / rate, 0.083, 0.002);
    // A tone of 896 Hz makes about 75 rising edges in 1/12 s. One edge more or less shifts the
    // result by 12 Hz, which the tolerance of 15 allows for.
    EXPECT_NEAR(rising * static_cast<double>(rate) / static_cast<double>(sounding), 896.0, 15.0);
  }
}

// Write failures, met as an ordinary user meets them: as root, permission
// bits stop nothing, so the program runs as nobody.
class AppformWriteFailureTest : public AppformTest {
 protected:
  void SetUp() override {
    // The base class makes `dir_`, which everything below needs. The folder is then opened to
    // everyone, since the program has to create its answer file there as nobody.
    AppformTest::SetUp();
    ::chmod(dir_.c_str(), 0777);
    // A checkout under a closed home folder (as in CI) keeps nobody out of the
    // build; a copy of the program in the open test folder is always in reach.
    program_ = dir_ + "/appform.bin";
    CopyFile(DistDir() + "/appform", dir_, "appform.bin");
    ::chmod(program_.c_str(), 0755);
    if (!UserCanRun()) GTEST_SKIP() << "nobody cannot reach the test folder here";
  }

  // The dump lies outside the test folder and is removed here on its own.
  void TearDown() override {
    ::unlink(DumpPath().c_str());
    AppformTest::TearDown();
  }

  std::string program_;

  static bool DropToUser() {
    // Someone other than root is already the ordinary user these tests need, and could not change
    // identity anyway.
    if (getuid() != 0) return true;
    // The order matters: `setgroups` and `setgid` need root's rights, which `setuid` gives up for
    // good. Root's extra groups go too, as they could still open files by their group bits. 65534
    // is the usual number of nobody.
    return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
  }

  bool UserCanRun() {
    // Tried in a child process, because the test itself could not become root again after
    // `DropToUser`.
    const pid_t pid = fork();
    if (pid == 0) {
      // `access` judges by the real user id, which `setuid` has changed as well when called by
      // root, so the answer is that of nobody.
      const bool ok = DropToUser() && access(program_.c_str(), X_OK) == 0 &&
                      access(dir_.c_str(), W_OK | X_OK) == 0;
      // `_exit` skips the exit handlers and the output buffers copied from the test, which would
      // otherwise run and print twice.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Outside the folder, which may be closed to the user.
  static std::string DumpPath() {
    // The process id keeps test processes running side by side apart. It must be the test's own,
    // so `RunAsUser` asks for the path before it forks.
    return "/tmp/appform-user-" + std::to_string(getpid()) + ".dump";
  }

  // Runs appform in dir_ as nobody (or as the current user when not root).
  ProgramRun RunAsUser(const std::string& keys, rlim_t file_size_limit = RLIM_INFINITY) {
    const std::string dump = DumpPath();
    // The keys go in through a file, made readable to everyone because the program opens it as
    // nobody. It stays in the folder, so a listing of the folder has to expect it.
    const std::string script = dir_ + "/keys";
    WriteFile(script, keys);
    ::chmod(script.c_str(), 0644);
    ::unlink(dump.c_str());
    // Prepared before the fork, so the child has only its own setup and the `Exec` left to do. The
    // dump goes to `DumpPath`, not into `dir_`.
    const PreparedExec appform({{program_},
                                {{"VPC_FRONTEND", "headless"},
                                 {"VPC_KEYS_FILE", script},
                                 {"VPC_DUMP_AT_EXIT", dump},
                                 {"ASAN_OPTIONS", "detect_leaks=0"}}});
    // SIGXFSZ keeps its default: appform must turn the limit into a failed write.
    const rlimit limit = {file_size_limit, file_size_limit};
    int out_pipe[2], err_pipe[2];
    EXPECT_EQ(pipe(out_pipe), 0);
    EXPECT_EQ(pipe(err_pipe), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      // The program's output and error go into two pipes, so the tests can look at the error text
      // by itself.
      dup2(out_pipe[1], 1);
      dup2(err_pipe[1], 2);
      close(out_pipe[0]);
      close(err_pipe[0]);
      // Statuses 124 to 126 tell which step of the setup failed and differ from those the tests
      // expect of appform. The identity is dropped first, so that entering the folder is already
      // tried as nobody.
      if (!DropToUser()) _exit(125);
      if (chdir(dir_.c_str()) != 0) _exit(126);
      // Set last, just before the program starts. The limit concerns files only, so what goes into
      // the pipes is not cut short.
      if (file_size_limit != RLIM_INFINITY && setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(124);
      appform.Exec();
    }
    // The parent must give up its write ends, or the reads below would never reach the end of the
    // data.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ProgramRun run;
    for (int fd : {out_pipe[0], err_pipe[0]}) {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0)
        (fd == out_pipe[0] ? run.out : run.err).append(buffer, static_cast<size_t>(n));
      close(fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A program killed by a signal gives -1, so one that dies of SIGXFSZ cannot be taken for one
    // that reported the failed write.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
  }
};

TEST_F(AppformWriteFailureTest, AReadOnlyAnswerFileIsAccessDenied) {
  const std::string file = dir_ + "/ART.VXA";
  WriteFile(file, "an earlier report\r\n");
  // When root made the file, it is handed to nobody, so that the user who runs the program is its
  // owner and the mode's owner bits are the ones that count.
  if (getuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  }
  ::chmod(file.c_str(), 0444);
  const ProgramRun run = RunAsUser(OpenForm(2) + " idle \"abc\" idle esc");
  EXPECT_EQ(run.exit_code, 5) << run.err;
  EXPECT_NE(run.err.find("Runtime error 5 at 0002:0000.\n"), std::string::npos) << run.err;
  // The refusal came before anything was changed: the earlier text is still complete.
  EXPECT_EQ(ReadFile(file), "an earlier report\r\n");
  StateDump d{};
  ASSERT_TRUE(ReadStateDump(DumpPath().c_str(), d));
  // Written at the cursor, which stood after the typed text; the form stays.
  EXPECT_EQ(ScreenRow(d, 4).substr(16, 32), "abcRuntime error 5 at 0002:0000.");
  // The line end after the message has moved the cursor to the start of the next row, row 5
  // counted from 1.
  EXPECT_EQ(d.cursor_column, 0);
  EXPECT_EQ(d.cursor_row, 4);
  EXPECT_EQ(d.cursor_shape, 0x0607);
  // The form's heading is still on the screen, so the failure did not clear it.
  EXPECT_NE(ScreenRow(d, 2).find("Coder"), std::string::npos);
}

TEST_F(AppformWriteFailureTest, ADirectoryThatIsNotWritableIsAccessDenied) {
  if (getuid() == 0) {
    // As with the file above, nobody becomes the owner, so the folder's owner bits decide. Mode
    // 0555 still lets the program enter and read it but not create a file.
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
  }
  ::chmod(dir_.c_str(), 0555);
  const ProgramRun run = RunAsUser(OpenForm(3) + " idle esc");
  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(run.exit_code, 5) << run.err;
  // The same error as for a read-only file, here with the 3 of the distribution form.
  EXPECT_NE(run.err.find("Runtime error 5 at 0003:0000.\n"), std::string::npos) << run.err;
  EXPECT_FALSE(FileExists(dir_ + "/DISTRO.VXA"));
}

TEST_F(AppformWriteFailureTest, AWriteFailingMidwayKeepsThePreviousFileWhole) {
  // 50 bytes: the title (28 with its line end), "Handle    " (12), and 10 bytes
  // of line 3, whose line end no longer fits. The earlier report stays, and
  // nothing else is left in the folder.
  const std::string earlier = Lines(kEmptyCoder);
  // The file is opened to every user, so that the size limit is what stops the program and not a
  // missing permission.
  WriteFile(dir_ + "/ART.VXA", earlier);
  ::chmod((dir_ + "/ART.VXA").c_str(), 0666);
  const ProgramRun run = RunAsUser(OpenForm(1) + " idle esc", 50);
  EXPECT_EQ(run.exit_code, 101) << run.err;
  // The first number is again the form; the second agrees with the report line at which the
  // writing failed.
  EXPECT_NE(run.err.find("Runtime error 101 at 0001:0003.\n"), std::string::npos) << run.err;
  EXPECT_EQ(File("ART.VXA"), earlier);
  // Lists the whole folder, so a half-written file would be noticed under any name. The dump is
  // not among the names because it is kept elsewhere.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    left.push_back(entry.path().filename().string());
  // A directory is listed in no fixed order; sorted by byte value, the capital A comes before the
  // small letters.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ART.VXA", "appform.bin", "keys"}));
}

TEST_F(AppformWriteFailureTest, ALinkToAFullDeviceIsReplacedNotWrittenThrough) {
  // Every write to /dev/full fails for lack of space. If the program followed the link it would
  // end with an error, so the status 0 below already shows that it did not.
  std::filesystem::create_symlink("/dev/full", dir_ + "/DISTRO.VXA");
  const ProgramRun run = RunAsUser(OpenForm(3) + " idle esc" + ExitFrom(3));
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // `is_symlink` looks at the link itself and does not follow it, so this tells a real file from a
  // link that still points to the device.
  EXPECT_FALSE(std::filesystem::is_symlink(dir_ + "/DISTRO.VXA"));
  EXPECT_EQ(File("DISTRO.VXA"), Lines(kEmptyDistribution));
}

}  // namespace
