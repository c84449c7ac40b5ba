// The modules of appform inside the test process: the fades with their exact
// levels and pauses, the field editor key by key, and the stored screens
// against everything the program relies on in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "appform/editor.h"
#include "appform/effects.h"
#include "appform/forms.h"
#include "appform/screens.h"
#include "palette/palette.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"

namespace {

// The fade and editor tests call the real routines against a front end that never sleeps: a timed
// wait moves a virtual clock and notes the colours held, and a wait for a key throws once the
// keyboard buffer is empty. A test first queues its keys or saves a palette, then makes the call,
// then reads the pauses, Vga and what is left in the buffer. The clock runs on from test to test,
// so times are measured from a start value. The table tests compare stored screens and form
// definitions with field lists and labels kept here, in one-based columns and rows.
struct WaitingForKey {};
// Carries the exit code out of the machine's exit hook. Throwing unwinds to the test instead of
// ending the process; no test here catches it, so gtest reports it as a failure.
struct ProgramEnded {
  int code;
};

// A front end that keeps a virtual clock and notes the DAC at every pause.
class RecordingFrontEnd final : public FrontEnd {
 public:
  // A stretch of virtual time in microseconds, with the first 64 DAC entries as they stood when it
  // began.
  struct Pause {
    uint64_t at_us, until_us;
    uint8_t dac[64][3];
  };

  const char* Name() const override { return "recording"; }
  uint64_t NowUs() override { return now_us; }
  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    // With a key queued the wait returns at once and the clock stays put. With none queued, the
    // test that would have to push one is itself blocked in this call, so the throw stands in for
    // an endless wait.
    if (wake_on_key) {
      if (KeyboardCount() > 0) return;
      throw WaitingForKey{};
    }
    // A deadline already reached leaves no pause and never turns the clock back.
    if (until_us <= now_us) return;
    Pause p{now_us, until_us, {}};
    // Copies 64 * 3 = 192 bytes, so a change to entries 64 to 255 does not split a pause.
    std::memcpy(p.dac, Vga.dac, sizeof p.dac);
    // Consecutive waits of one pause (split at retraces) are one pause.
    if (!pauses.empty() && pauses.back().until_us == now_us &&
        std::memcmp(pauses.back().dac, p.dac, sizeof p.dac) == 0) {
      // A wait from 0 to 16000 and one from 16000 to 20000 with the same colours end up as one
      // pause of 20000, so the tests can count fade steps without knowing where retraces fall.
      pauses.back().until_us = until_us;
    } else {
      pauses.push_back(p);
    }
    now_us = until_us;
  }
  void PresentFrame(const ScreenView&) override {}
  void Shutdown() override {}

  uint64_t now_us = 0;
  std::vector<Pause> pauses;
};

RecordingFrontEnd Front;

[[noreturn]] void ThrowEnd(int code) {
  throw ProgramEnded{code};
}

class PartsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Runs once per suite, so again for EditFieldTest. The machine works through this pointer
    // during the tests, which is why Front is a global and not a member of the fixture.
    MachineStartWith(&Front, "appform");
    SetMachineExitHook(ThrowEnd);
  }
  void SetUp() override {
    // Some edit cases leave keys behind on purpose, the last one two of them; without this the
    // next test would read them as its own.
    KeyboardClear();
    Front.pauses.clear();
    ConsoleStartup(true);
  }
};

// A saved palette with components that show the rounding: 63, 1, 42, 0 and more.
void SaveTestPalette() {
  // Red falls from 63 to 0, green alternates between 0 and 1, and blue is scattered: entry 0 is
  // 63, 0, 1 and entry 6 is 57, 0, 42. The palette is saved only after the loop, because AtLevel
  // takes SavedPalette as its reference.
  for (int i = 0; i < 64; ++i) {
    SetDacEntry(static_cast<uint8_t>(i), static_cast<uint8_t>(63 - i), static_cast<uint8_t>(i % 2),
                static_cast<uint8_t>(i == 0 ? 1 : (i * 7) % 64));
  }
  SavePalette();
}

// Tells whether the first 64 entries are the saved colours scaled to level/63, rounded down. The
// product comes before the division: a saved 7 gives 7 * 8 / 63 = 0 at level 8 and 7 * 9 / 63 = 1
// at level 9, while dividing first would turn every level below 63 black.
bool AtLevel(const uint8_t (*dac)[3], int level) {
  for (int i = 0; i < 64; ++i) {
    const PaletteEntry& e = SavedPalette[i];
    if (dac[i][0] != e.red * level / 63 || dac[i][1] != e.green * level / 63 ||
        dac[i][2] != e.blue * level / 63)
      return false;
  }
  return true;
}

// --- Text-screen effects ---------------------------------------------------

TEST_F(PartsTest, ShowScreenFadesInOverSixtyThreeStepsOfTwentyMs) {
  SaveTestPalette();
  SetDacEntry(64, 9, 8, 7);
  SetDacEntry(255, 1, 2, 3);
  const uint64_t start = Front.now_us;
  ShowScreen(NoticeScreen);
  // Fatal, since the loops below index the pauses. Entry 0 has a saved red of 63, so its red
  // equals the level; neighbouring steps therefore differ in at least that byte and the recorder
  // cannot merge them. The count also shows that the black before the first step is not held for
  // any time.
  ASSERT_EQ(Front.pauses.size(), 63u);
  for (int step = 1; step <= 63; ++step) {
    const auto& p = Front.pauses[step - 1];
    EXPECT_EQ(p.at_us, start + (step - 1) * 20000u) << "step " << step;
    EXPECT_EQ(p.until_us - p.at_us, 20000u) << "step " << step;
    EXPECT_TRUE(AtLevel(p.dac, step)) << "level " << step << " during step " << step;
  }
  // A saved 1 stays 0 up to level 62 and becomes 1 at level 63; a 63 is the level.
  EXPECT_EQ(Front.pauses[61].dac[0][2], 0);
  EXPECT_EQ(Front.pauses[62].dac[0][2], 1);
  for (int step = 1; step <= 63; ++step) EXPECT_EQ(Front.pauses[step - 1].dac[0][0], step);
  EXPECT_EQ(0, std::memcmp(Vga.text_memory, NoticeScreen, kTextScreenBytes));
  EXPECT_TRUE(AtLevel(Vga.dac, 63));
  EXPECT_EQ(Vga.dac[64][0], 9) << "entries above 63 are not the fade's";
  EXPECT_EQ(Vga.dac[255][2], 3);
}

TEST_F(PartsTest, FadeOutTakesSixtyFourStepsAndLeavesVideoMemory) {
  SaveTestPalette();
  ShowScreen(ArtistScreen);
  // Drops the 63 pauses of the fade in, so that index 0 is the first step of the fade out.
  Front.pauses.clear();
  const uint64_t start = Front.now_us;
  FadeOut();
  ASSERT_EQ(Front.pauses.size(), 64u);
  // Step 1 still holds full brightness, level 63, and step 64 holds black, level 0. Both ends are
  // held, which makes one step more than the fade in.
  for (int step = 1; step <= 64; ++step) {
    const auto& p = Front.pauses[step - 1];
    EXPECT_EQ(p.at_us, start + (step - 1) * 20000u);
    EXPECT_TRUE(AtLevel(p.dac, 64 - step)) << "level " << 64 - step;
  }
  EXPECT_EQ(Front.now_us - start, 64u * 20000);
  EXPECT_TRUE(AtLevel(Vga.dac, 0));
  EXPECT_EQ(0, std::memcmp(Vga.text_memory, ArtistScreen, kTextScreenBytes));
}

TEST_F(PartsTest, AnySequenceOfFadesEndsAtTheSavedColours) {
  SaveTestPalette();
  const TextScreen* screens[] = {&MenuScreen, &CoderScreen, &DistributionScreen};
  // The second FadeOut begins from black. Levels have to come from the saved palette: a fade that
  // scaled the colours now in the DAC could not get back from there.
  for (const TextScreen* s : screens) {
    ShowScreen(*s);
    ShowScreen(*s);  // straight from full brightness: black at once, then in
    FadeOut();
    FadeOut();
    ShowScreen(*s);
    EXPECT_TRUE(AtLevel(Vga.dac, 63));
  }
}

TEST_F(PartsTest, CursorOnShowsLinesSixToSevenAndCursorOffHidesIt) {
  // The high byte is the cursor's first scan line and the low byte its last. Bit 5 of the
  // first-line byte, 20h, switches the cursor off.
  CursorOff();
  EXPECT_EQ(Vga.cursor_shape, 0x2000);
  CursorOn();
  EXPECT_EQ(Vga.cursor_shape, 0x0607);
}

// --- Field input editor ----------------------------------------------------

constexpr uint8_t kColumn = 10, kRow = 5;

// One run of the editor: its arguments, the keys queued beforehand, and the state expected
// afterwards. When result is 0 the exception leaves no returned text, so only the cells and the
// remaining keys are checked.
struct EditCase {
  const char* what;
  uint8_t max_length;
  bool show_initial;
  const char* initial;
  bool auto_advance;
  std::vector<uint16_t> keys;
  std::string text;   // returned
  EditResult result;  // 0: still waiting for a key
  std::string cells;  // the field's cells afterwards ('#' for an erased cell, 254)
  int keys_left;      // keys still in the buffer
};

// The cast to an unsigned byte keeps a character above 7Fh from being sign-extended into the high
// byte of the key code.
uint16_t K(char c) {
  return KeyChar(static_cast<uint8_t>(c));
}
// These stay above the table that uses them, because objects in one source file that need run-time
// initialisation get it in order of definition.
const uint16_t kEsc = KeyChar(27), kEnter = KeyChar(13), kBksp = KeyChar(8), kTab = KeyChar(9),
               kCtrlEnter = KeyChar(10), kUp = KeyExtended(kScanUp), kDown = KeyExtended(kScanDown),
               kLeft = KeyExtended(kScanLeft), kRight = KeyExtended(kScanRight);

// A field that fills up while typing returns at once: with length 3 and the keys a, b, c, d, the c
// ends the edit with Next and the d stays queued, so keys_left is 1. A field already full on entry
// waits for one key instead and uses it up: any key but Backspace tried here gives Next, even
// Escape. Without auto-advance a full field swallows further characters and keeps waiting, while
// Escape gives Finish.
const EditCase kEditCases[] = {
    {"typing then Enter",
     5,
     false,
     "",
     true,
     {K('a'), K('b'), K('c'), kEnter},
     "abc",
     Next,
     "abc##",
     0},
    {"the filling key ends the edit",
     3,
     false,
     "",
     true,
     {K('a'), K('b'), K('c'), K('d')},
     "abc",
     Next,
     "abc",
     1},
    {"Escape keeps the text",
     6,
     false,
     "",
     true,
     {K('x'), K('y'), kEsc},
     "xy",
     Finish,
     "xy####",
     0},
    {"Left", 4, false, "", true, {K('q'), kLeft}, "q", Previous, "q###", 0},
    {"Up", 4, false, "", true, {kUp}, "", Previous, "####", 0},
    {"Right", 4, false, "", true, {kRight}, "", Next, "####", 0},
    {"Down", 4, false, "", true, {kDown}, "", Next, "####", 0},
    {"Backspace on an empty field",
     4,
     false,
     "",
     true,
     {kBksp, kBksp, K('z'), kEsc},
     "z",
     Finish,
     "z###",
     0},
    {"Backspace erases from the end",
     5,
     false,
     "",
     true,
     {K('a'), K('b'), K('c'), kBksp, kBksp, K('d'), kEsc},
     "ad",
     Finish,
     "ad###",
     0},
    {"earlier text shown and continued",
     6,
     true,
     "hi",
     true,
     {K('!'), kEsc},
     "hi!",
     Finish,
     "hi!###",
     0},
    {"earlier text ignored when not shown", 4, false, "zz", true, {kEsc}, "", Finish, "####", 0},
    {"earlier text erased with Backspace",
     4,
     true,
     "abc",
     true,
     {kBksp, kEsc},
     "ab",
     Finish,
     "ab##",
     0},
    {"full field: Up moves on", 2, true, "ab", true, {kUp}, "ab", Next, "ab", 0},
    {"full field: Left moves on", 2, true, "ab", true, {kLeft}, "ab", Next, "ab", 0},
    {"full field: Escape moves on", 2, true, "ab", true, {kEsc}, "ab", Next, "ab", 0},
    {"full field: a character moves on, adds nothing",
     2,
     true,
     "ab",
     true,
     {K('c')},
     "ab",
     Next,
     "ab",
     0},
    {"full field: Backspace then Escape finishes",
     2,
     true,
     "ab",
     true,
     {kBksp, kEsc},
     "a",
     Finish,
     "a#",
     0},
    {"no auto-advance: a full field waits",
     2,
     false,
     "",
     false,
     {K('a'), K('b'), K('c')},
     "ab",
     0,
     "ab",
     0},
    {"no auto-advance: Escape finishes a full field",
     2,
     false,
     "",
     false,
     {K('a'), K('b'), kEsc},
     "ab",
     Finish,
     "ab",
     0},
    {"rejected and unused keys",
     4,
     false,
     "",
     true,
     {kTab, kCtrlEnter, KeyExtended(kScanHome), KeyExtended(kScanEnd), KeyExtended(kScanDelete),
      KeyExtended(kScanInsert), KeyExtended(kScanPageUp), KeyExtended(kScanPageDown),
      KeyExtended(kScanF1), KeyChar(0), kEsc},
     "",
     Finish,
     "####",
     0},
    {"control characters go in as they are",
     5,
     false,
     "",
     true,
     {KeyChar(1), KeyChar(26), KeyChar(31), kEsc},
     "\x01\x1A\x1F",
     Finish,
     "\x01\x1A\x1F##",
     0},
    {"the next field's key waits",
     2,
     false,
     "",
     true,
     {K('a'), K('b'), K('c'), kEnter},
     "ab",
     Next,
     "ab",
     2},
};

class EditFieldTest : public PartsTest, public ::testing::WithParamInterface<EditCase> {};

TEST_P(EditFieldTest, Edits) {
  const EditCase& c = GetParam();
  // White on black makes typed cells 0Fh, and blanks are character 254 in 08h; the cell checks
  // below rely on both.
  FieldTextColor = 15;
  FieldBackColor = 0;
  BlankColor = 8;
  BlankChar = 254;
  // The field as a form's screen draws it, and a foreign attribute at the start.
  std::memset(Vga.text_memory, 0, 4000);
  for (int i = 0; i < c.max_length; ++i) {
    Vga.text_memory[((kRow - 1) * 80 + kColumn - 1 + i) * 2] = 254;
    Vga.text_memory[((kRow - 1) * 80 + kColumn - 1 + i) * 2 + 1] = 0x08;
  }
  // Yellow on blue, so an editor that wrote with the attribute it found would leave 1Eh in the
  // typed cells.
  TextAttribute = 0x1E;
  // The whole script is queued before the call. Nothing adds keys later, so an edit that wants
  // more than these ends in WaitingForKey.
  for (uint16_t key : c.keys) ASSERT_TRUE(KeyboardPush(key));

  // A value no case expects, so an edit that returns without setting its result is noticed.
  EditResult result = 99;
  ShortString text;
  bool waiting = false;
  try {
    text = EditField(kColumn, kRow, c.max_length, c.show_initial, ShortString::From(c.initial),
                     c.auto_advance, result);
  } catch (const WaitingForKey&) {
    waiting = true;
  }
  if (c.result == 0) {
    EXPECT_TRUE(waiting) << "the edit must still wait for a key";
  } else {
    ASSERT_FALSE(waiting) << "the edit waits for a key";
    EXPECT_EQ(std::string(text.View()), c.text);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(TextAttribute, 0x0F) << "left at white on black";
  }
  // Rebuilds the field from video memory, which shows what was drawn even when the edit never
  // returned.
  std::string cells;
  for (int i = 0; i < c.max_length; ++i) {
    const uint8_t ch = Vga.text_memory[((kRow - 1) * 80 + kColumn - 1 + i) * 2];
    const uint8_t attr = Vga.text_memory[((kRow - 1) * 80 + kColumn - 1 + i) * 2 + 1];
    if (ch == 254) {
      EXPECT_EQ(attr, 0x08) << "blank cell " << i + 1;
      cells += '#';
    } else {
      EXPECT_EQ(attr, 0x0F) << "typed cell " << i + 1;
      cells += static_cast<char>(ch);
    }
  }
  EXPECT_EQ(cells, c.cells);
  EXPECT_EQ(KeyboardCount(), c.keys_left);
  // Vga counts cursor positions from zero: after "xy" in the field at column 10 the cursor column
  // is 9 + 2 = 11.
  if (!waiting && c.result == Finish) {
    // The cursor stands after the text.
    EXPECT_EQ(Vga.cursor_column, kColumn - 1 + static_cast<int>(c.text.size()));
    EXPECT_EQ(Vga.cursor_row, kRow - 1);
  }
}

// gtest wants unique names without spaces or punctuation, so "typing then Enter" becomes
// typingthenEnter. Two descriptions that differ only in the dropped characters would clash.
INSTANTIATE_TEST_SUITE_P(Keys, EditFieldTest, ::testing::ValuesIn(kEditCases),
                         [](const ::testing::TestParamInfo<EditCase>& info) {
                           std::string name;
                           for (const char* p = info.param.what; *p; ++p)
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                           return name;
                         });

TEST_F(PartsTest, ABellInAFieldLeavesBackspaceOneCellBehind) {
  // Ctrl+G is stored but draws nothing, so the cursor lags the text by a cell:
  // erasing it all blanks the cell left of the field, here its bracket.
  FieldTextColor = 15;
  FieldBackColor = 0;
  BlankColor = 8;
  BlankChar = 254;
  MoveCursor(kColumn - 1, kRow);
  ConsoleWrite("[\xFE\xFE\xFE]");
  // The a is drawn at column 10 and moves the cursor to 11; the bell is stored but leaves it
  // there. The first Backspace removes the bell and blanks column 10, the second removes the a and
  // blanks column 9, where the bracket stood.
  for (uint16_t key : {K('a'), KeyChar(7), kBksp, kBksp, kEsc}) KeyboardPush(key);
  EditResult result = 0;
  const ShortString text = EditField(kColumn, kRow, 3, false, ShortString{}, true, result);
  EXPECT_EQ(text.length, 0);
  EXPECT_EQ(result, Finish);
  const uint8_t* bracket = &Vga.text_memory[((kRow - 1) * 80 + kColumn - 2) * 2];
  EXPECT_EQ(bracket[0], 254);
  EXPECT_EQ(bracket[1], 0x08);
  EXPECT_EQ(Vga.cursor_column, kColumn - 2);
}

TEST_F(PartsTest, RejectedCharsAreTheSix) {
  // Compared byte by byte, so the order of the six counts as well as their values.
  const uint8_t expected[] = {0, 27, 8, 13, 10, 9};
  EXPECT_EQ(0, std::memcmp(RejectedChars, expected, sizeof expected));
}

// --- Stored screens and field tables ---------------------------------------

struct Field {
  int column, row, length;
};

// Builds a form's list in the order the program visits it: 10 personal fields, the form's own,
// then 11 closing ones. The form's own fields thus start at number 11, and a form with 12 of them
// has 33 in all.
std::vector<Field> Join(std::vector<Field> own) {
  std::vector<Field> all = {{17, 4, 19}, {17, 5, 19}, {17, 6, 8}, {33, 6, 3}, {17, 7, 3},
                            {21, 7, 3},  {25, 7, 4},  {17, 8, 3}, {21, 8, 3}, {25, 8, 4}};
  all.insert(all.end(), own.begin(), own.end());
  const std::vector<Field> closing = {{57, 7, 15},  {43, 8, 29},  {43, 9, 29},  {43, 10, 29},
                                      {43, 11, 29}, {43, 12, 29}, {43, 16, 29}, {43, 17, 29},
                                      {43, 18, 29}, {43, 19, 29}, {43, 20, 29}};
  all.insert(all.end(), closing.begin(), closing.end());
  return all;
}

// Each field with the word its label must show on the same row, left of it.
struct Label {
  // One-based, so it matches the field numbers in the failure messages; 1 is subtracted before
  // indexing. The later groups of a phone number have no label of their own and are not listed.
  int field;
  const char* text;
};

struct FormCase {
  const char* name;
  const FormDefinition* form;
  const char* file;
  std::vector<Field> fields;
  std::vector<Label> labels;
  const char* aside;  // the production-work question
};

// Has to be defined before kForms, whose initialiser copies it through With.
const std::vector<Label> kPersonalLabels = {{1, "Handle"}, {2, "Name"}, {3, "State"},
                                            {4, "Age"},    {5, "Data"}, {8, "Voice"}};

std::vector<Label> With(std::vector<Label> own) {
  std::vector<Label> all = kPersonalLabels;
  all.insert(all.end(), own.begin(), own.end());
  return all;
}

const FormCase kForms[] = {
    {"artist", &ArtistForm, "ART.VXA",
     Join({{16, 12, 2},
           {16, 13, 2},
           {16, 14, 2},
           {16, 15, 2},
           {16, 16, 2},
           {34, 12, 2},
           {34, 13, 2},
           {34, 14, 2},
           {34, 15, 2},
           {34, 16, 2},
           {9, 19, 29},
           {9, 20, 29}}),
     With({{11, "ANSI"},
           {12, "VGA"},
           {13, "RIP"},
           {14, "ASCII"},
           {15, "DESIGN"},
           {16, "POET/LIT"},
           {17, "MUSIC"},
           {18, "DEDICATION"},
           {19, "CRITIQUE"},
           {20, "ORIGINALITY"},
           {21, "1."},
           {22, "2."}}),
     "artwork"},
    {"coder", &CoderForm, "ART.VXA",
     Join({{17, 12, 2},
           {28, 12, 10},
           {17, 13, 2},
           {28, 13, 10},
           {17, 14, 2},
           {28, 14, 10},
           {17, 15, 2},
           {28, 15, 10},
           {17, 16, 2},
           {28, 16, 10},
           {9, 19, 29},
           {9, 20, 29}}),
     With({{11, "QBASIC"},
           {12, "years"},
           {13, "PASCAL"},
           {14, "years"},
           {15, "C++"},
           {16, "years"},
           {17, "ASM"},
           {18, "years"},
           {19, "OTHER"},
           {20, "years"}}),
     "programming"},
    {"distribution", &DistributionForm, "DISTRO.VXA",
     Join({{18, 10, 20},
           {20, 11, 2},
           {33, 11, 5},
           {15, 12, 15},
           {15, 13, 15},
           {13, 14, 2},
           {24, 14, 2},
           {33, 14, 5},
           {22, 15, 16},
           {18, 16, 20},
           {18, 17, 20},
           {18, 18, 20},
           {9, 19, 29},
           {22, 20, 16}}),
     With({{11, "BBS Name"},
           {12, "Nodes"},
           {13, "Storage"},
           {14, "Phone"},
           {15, "Phone"},
           {16, "BPS"},
           {17, "Hours"},
           {18, "NUP"},
           {19, "Started"},
           {20, "Sysop"},
           {21, "Sysop"},
           {22, "Networks"},
           {24, "Affiliations"}}),
     "distribution"},
};

// Turns a one-based position into the character's byte offset: column 26, row 10 is (9 * 80 + 25)
// * 2 = 1490. Neither this nor Attr checks its range, so callers keep to columns 1 to 80 and rows
// 1 to 25.
uint8_t Char(const TextScreen& s, int column, int row) {
  return s[((row - 1) * 80 + column - 1) * 2];
}
uint8_t Attr(const TextScreen& s, int column, int row) {
  return s[((row - 1) * 80 + column - 1) * 2 + 1];
}
// Both end columns are included. Bytes are kept as code page 437 characters, so expected texts
// write the special ones as hex escapes.
std::string RowText(const TextScreen& s, int row, int from = 1, int to = 80) {
  std::string text;
  for (int column = from; column <= to; ++column) text += static_cast<char>(Char(s, column, row));
  return text;
}
// Searches row by row, so a phrase that wraps onto the next row is not found.
bool Shows(const TextScreen& s, const std::string& text) {
  for (int row = 1; row <= 25; ++row) {
    if (RowText(s, row).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST_F(PartsTest, FormTablesAreTheFormsFields) {
  for (const FormCase& f : kForms) {
    // Fatal, because the loop indexes the form's table by the length of the expected list.
    ASSERT_EQ(f.form->field_count, f.fields.size()) << f.name;
    for (size_t i = 0; i < f.fields.size(); ++i) {
      const FormField& got = f.form->fields[i];
      EXPECT_TRUE(got.column == f.fields[i].column && got.row == f.fields[i].row &&
                  got.max_length == f.fields[i].length)
          << f.name << " field " << i + 1;
    }
    EXPECT_STREQ(f.form->answer_file_name, f.file);
  }
}

TEST_F(PartsTest, EveryFieldIsItsBlankCellsBetweenBracketsOrGroupDots) {
  for (const FormCase& f : kForms) {
    const TextScreen& s = *f.form->screen;
    // Counts the blank-looking cells of the whole screen. The loop below proves that each field
    // cell is one of them, so equal totals mean there is no stray blank elsewhere.
    int blanks = 0;
    for (int row = 1; row <= 25; ++row) {
      for (int column = 1; column <= 80; ++column)
        blanks += Char(s, column, row) == 254 && Attr(s, column, row) == 0x08;
    }
    int cells = 0;
    for (size_t i = 0; i < f.fields.size(); ++i) {
      const Field& field = f.fields[i];
      const std::string where = std::string(f.name) + " field " + std::to_string(i + 1);
      cells += field.length;
      for (int k = 0; k < field.length; ++k) {
        EXPECT_EQ(Char(s, field.column + k, field.row), 254) << where << " cell " << k + 1;
        EXPECT_EQ(Attr(s, field.column + k, field.row), 0x08) << where << " cell " << k + 1;
      }
      // For the middle group of a phone number, column 21 and length 3, these are 20 and 24. The
      // group before it ends at 17 + 3 = 20 and the one after starts at 24 + 1 = 25, so both
      // neighbours are dots.
      const int before = field.column - 1, after = field.column + field.length;
      const uint8_t left = Char(s, before, field.row), right = Char(s, after, field.row);
      if (left == 249) {
        // A later group of a phone number: the previous field ends at the dot.
        ASSERT_GT(i, 0u) << where;
        const Field& prev = f.fields[i - 1];
        EXPECT_TRUE(prev.row == field.row && prev.column + prev.length == before) << where;
      } else {
        EXPECT_EQ(left, '[') << where;
        EXPECT_EQ(Attr(s, before, field.row), 0x0C) << where;
      }
      if (right == 249) {
        ASSERT_LT(i + 1, f.fields.size()) << where;
        const Field& next = f.fields[i + 1];
        EXPECT_TRUE(next.row == field.row && next.column == after + 1) << where;
      } else {
        EXPECT_EQ(right, ']') << where;
        EXPECT_EQ(Attr(s, after, field.row), 0x0C) << where;
      }
    }
    EXPECT_EQ(blanks, cells) << f.name << ": no blank cells outside the fields";
    // The phone numbers: three groups in one pair of brackets.
    for (int row : {7, 8})
      EXPECT_EQ(RowText(s, row, 16, 29), "[\xFE\xFE\xFE\xF9\xFE\xFE\xFE\xF9\xFE\xFE\xFE\xFE]");
  }
}

TEST_F(PartsTest, LabelsNameTheFields) {
  for (const FormCase& f : kForms) {
    const TextScreen& s = *f.form->screen;
    for (const Label& label : f.labels) {
      const Field& field = f.fields[label.field - 1];
      // Between the previous field on the row (or the row's start) and this one.
      int from = 1;
      // Narrows the search so that a label belonging to a field further left cannot count. On the
      // coder form field 12 starts at column 28 and field 11 ends at 17 + 2 = 19, so "years" must
      // stand in columns 19 to 27.
      for (const Field& other : f.fields) {
        if (other.row == field.row && other.column < field.column)
          from = std::max(from, other.column + other.length);
      }
      EXPECT_NE(RowText(s, field.row, from, field.column - 1).find(label.text), std::string::npos)
          << f.name << " field " << label.field << " needs the label " << label.text;
    }
    EXPECT_TRUE(Shows(s, "VeXA")) << f.name;
    EXPECT_TRUE(Shows(s, f.aside)) << f.name << ": the production-work question";
    EXPECT_TRUE(Shows(s, "purpose")) << f.name << ": the question why to join";
  }
}

// The arms of the line characters C4h-DAh and B3h-C3h: how they reach up,
// right, down and left, 1 single, 2 double, 0 not at all.
const char* LineArms(uint8_t c) {
  static const char* const kArms[] = {
      "1010", "1011", "1012", "2021", "0021", "0012", "2022", "2020", "0022", "2002",  // B3-BC
      "2001", "1002", "0011", "1100", "1101", "0111", "1110", "0101", "1111", "1210",  // BD-C6
      "2120", "2200", "0220", "2202", "0222", "2220", "0202", "2222", "1202", "2101",  // C7-D0
      "0212", "0121", "2100", "1200", "0210", "0120", "2121", "1212", "1001", "0110",  // D1-DA
  };
  // The table holds 40 entries, B3h to DAh without a gap. C4h, the single horizontal line, is
  // entry 17, "0101": right and left. Any other character gives null.
  return c >= 0xB3 && c <= 0xDA ? kArms[c - 0xB3] : nullptr;
}

TEST_F(PartsTest, EveryLineFrameOnEveryStoredScreenIsUnbroken) {
  // Each arm of a line character meets a line character with the same kind of
  // arm back: no frame runs into text, a blank or the screen's edge.
  struct Stored {
    const char* name;
    const TextScreen* screen;
  };
  std::vector<Stored> screens = {{"menu", &MenuScreen}, {"notice", &NoticeScreen}};
  for (const FormCase& f : kForms) screens.push_back({f.name, f.form->screen});
  // Same order as the arm digits: up, right, down, left. Adding 2 modulo 4 therefore gives the
  // opposite direction.
  constexpr int kStep[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
  const char* const kWay[4] = {"up", "right", "down", "left"};
  for (const Stored& stored : screens) {
    int lines = 0;
    for (int row = 1; row <= 25; ++row) {
      for (int column = 1; column <= 80; ++column) {
        const char* arms = LineArms(Char(*stored.screen, column, row));
        if (arms == nullptr) continue;
        ++lines;
        for (int d = 0; d < 4; ++d) {
          // A missing arm asks nothing of its neighbour. If the neighbour reaches towards this
          // cell, that mismatch is reported when its own turn comes.
          if (arms[d] == '0') continue;
          const int c = column + kStep[d][0], r = row + kStep[d][1];
          const bool inside = c >= 1 && c <= 80 && r >= 1 && r <= 25;
          // The position is tested first, so an arm at the screen's edge never reads outside the
          // array. C9h reaches right with a 2 and is met by CDh, "0202", whose left arm is also 2;
          // C4h there would fail with its 1.
          const char* other = inside ? LineArms(Char(*stored.screen, c, r)) : nullptr;
          EXPECT_TRUE(other != nullptr && other[(d + 2) % 4] == arms[d])
              << stored.name << ": the line at column " << column << ", row " << row << " reaches "
              << kWay[d] << " into column " << c << ", row " << r << ", which holds "
              << (inside ? static_cast<int>(Char(*stored.screen, c, r)) : -1);
        }
      }
    }
    // Without this a screen holding no line characters at all would pass, as the loop would find
    // nothing to check.
    EXPECT_GT(lines, 200) << stored.name << " is framed";
  }
}

TEST_F(PartsTest, MenuMarkersLieOnRowsTenToThirteen) {
  const char* names[] = {"Artist", "Coder", "Distribution", "Exit"};
  for (int item = 1; item <= 4; ++item) {
    // Item 1 is on row 10 and item 4 on row 13. Item 2 is marked with a P although its text says
    // Coder, so the letters are listed apart from the names.
    const int row = item + 9;
    EXPECT_EQ(Char(MenuScreen, 26, row), 254) << item;
    EXPECT_EQ(Attr(MenuScreen, 26, row), 0x04) << item;
    EXPECT_EQ(Char(MenuScreen, 27, row), "APDE"[item - 1]) << item;
    EXPECT_EQ(Attr(MenuScreen, 27, row), 0x08) << item;
    EXPECT_EQ(Char(MenuScreen, 28, row), 254) << item;
    EXPECT_EQ(Attr(MenuScreen, 28, row), 0x04) << item;
    // Starts right of the three marker cells, so the marker letter cannot be taken for part of the
    // name.
    EXPECT_NE(RowText(MenuScreen, row, 29, 80).find(names[item - 1]), std::string::npos) << item;
  }
  EXPECT_TRUE(Shows(MenuScreen, "VeXA"));
  EXPECT_TRUE(Shows(NoticeScreen, "VeXA"));
}

TEST_F(PartsTest, TheScreensSayWhatAFullBlankDoesAndThatTwoFormsShareAFile) {
  // These texts describe behaviour tested above: the artist and coder tables both name ART.VXA,
  // and the full-field edit cases return Next for Up, Left and Escape. A change to either must
  // change the screens too.
  EXPECT_TRUE(Shows(NoticeScreen, "Artist and coder forms both write ART.VXA"));
  EXPECT_TRUE(Shows(NoticeScreen, "on a full blank every key moves on"));
  for (const FormCase& f : kForms) {
    EXPECT_TRUE(Shows(*f.form->screen, "A full blank moves on with any key, \x18 \x1B and ESC too"))
        << f.name;
    // The bytes 18h, 19h and 1Bh are the up, down and left arrows of code page 437.
    EXPECT_TRUE(Shows(*f.form->screen, "go round with \x19")) << f.name;
  }
}

}  // namespace
