// The ANSI interpreter on the virtual console: each final character, the
// renditions, parameter parsing, scrolling and the odd cases of real files.
// In the inputs below "^" stands for ESC.
#include "ansi/ansi.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/hardware/machine.h"
#include "platform/hardware/sound.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "tests/support/test_machine.h"

namespace {

using namespace std::literals;

constexpr uint8_t kEsc = 0x1B;

// Every caret becomes ESC, so an input cannot hold a literal caret. The string_view carries its
// own length, so NULs inside an input survive the copy.
std::string Escaped(std::string_view input) {
  std::string s(input);
  for (char& c : s) {
    if (c == '^') c = static_cast<char>(kEsc);
  }
  return s;
}

// Each character goes in by its own AnsiWrite call, so a sequence has to survive between calls in
// PendingSequence. A case can therefore stop halfway through a sequence and look at what has been
// collected.
void Feed(std::string_view input) {
  for (char c : Escaped(input)) {
    ShortString one;
    // The cast keeps code page 437 bytes positive where char is signed: 0xDB goes in as 219, not
    // -37.
    one.Append(static_cast<uint8_t>(c));
    AnsiWrite(one);
  }
}

// Columns and rows count from 1, and a cell is two bytes, glyph then attribute. Column 80 of row
// 25 is (24 * 80 + 79) * 2 = byte 3998, the last cell of the screen. Nothing checks the range, so
// callers must stay within 1-80 and 1-25.
uint8_t* CellAt(int column, int row) {
  return &Vga.text_memory[((row - 1) * 80 + column - 1) * 2];
}
uint8_t Glyph(int column, int row) {
  return CellAt(column, row)[0];
}
uint8_t Attr(int column, int row) {
  return CellAt(column, row)[1];
}

// One-based like CellAt. The comparison and the stream operator below let EXPECT_EQ take whole
// positions and print them as (column, row) when they differ.
struct Position {
  int column, row;
  bool operator==(const Position&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Position& p) {
  return out << "(" << p.column << ", " << p.row << ")";
}
// The VGA state counts from 0; adding 1 here lets tests use the same numbers as the ANSI
// sequences.
Position Cursor() {
  return {Vga.cursor_column + 1, Vga.cursor_row + 1};
}

// Row text from column 1, blanks at the end dropped.
std::string RowText(int row) {
  std::string text;
  for (int column = 1; column <= 80; ++column) text += static_cast<char>(Glyph(column, row));
  // On a blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the result is the
  // empty string. Only spaces are dropped: a glyph of 0 would stay in the text.
  return text.substr(0, text.find_last_not_of(' ') + 1);
}

// Writes video memory directly, so the cursor, TextAttribute and the interpreter's state stay as
// they were.
void FillScreen(uint8_t glyph, uint8_t attribute) {
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      CellAt(column, row)[0] = glyph;
      CellAt(column, row)[1] = attribute;
    }
  }
}

ShortString Text(std::string_view s) {
  return ShortString::From(Escaped(s));
}

class AnsiTest : public ::testing::Test {
 protected:
  // Tests that loop over cases call this again for each one. AnsiInit drops an unfinished
  // sequence, the bold and blink offsets and the saved position, which would otherwise leak into
  // the next case.
  void SetUp() override {
    StartTestMachine();
    SetTextMode(3);
    TextAttribute = 0x07;
    ClearWindow();
    AnsiInit();
  }
  void Place(int column, int row) {
    MoveCursor(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
    // A failed ASSERT returns from this helper only; the calling test carries on, with the failure
    // recorded.
    ASSERT_EQ(Cursor(), (Position{column, row}));
  }
};

TEST(AnsiParameters, ValueOfAField) {
  const struct {
    const char* field;
    // The low 16 bits of the number, read as signed: 65537 - 65536 = 1, and 2147483647 ends in
    // 0xFFFF, which is -1. From 2147483648 on the result is 0, as it is for an empty field or one
    // with a character that is not a digit.
    int16_t value;
  } cases[] = {
      {"", 0},          {"0", 0},           {"7", 7},          {"007", 7},
      {"32767", 32767}, {"32768", -32768},  {"65535", -1},     {"65536", 0},
      {"65537", 1},     {"2147483647", -1}, {"2147483648", 0}, {"99999999999999999999", 0},
      {"1;2", 0},       {";", 0},           {"12a", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParameterValue(Text(c.field)), c.value) << '"' << c.field << '"';
}

// Filtering looks at single characters and not at structure. A second ESC [ inside a sequence does
// not start afresh: its digits join the earlier ones, so 1;3 followed by 2 reads as 1;32.
TEST(AnsiParameters, TextKeepsDigitsAndSemicolonsWhereverTheyStand) {
  const struct {
    const char* sequence;
    const char* text;
  } cases[] = {
      {"^[m", ""},     {"^[1;31m", "1;31"},   {"^[?7h H", "7"}, {"^[ 5 ; x3H", "5;3"},
      {"^[;;m", ";;"}, {"^[1;3^[2m", "1;32"}, {"^\r", ""},      {"^[=25l9x;K", "259;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParameterText(Text(c.sequence)).View(), c.text) << c.sequence;
  }
}

TEST(AnsiParameters, ColourTableMapsAnsiOrderToPcOrder) {
  // ANSI has red in bit 0 and blue in bit 2, the PC the other way round, so the table swaps these
  // two bits: 1 (red) becomes 4, 3 (yellow) becomes 6, and 5 has both and stays 5.
  const uint8_t pc[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(AnsiColour[i], pc[i]) << i;
}

TEST_F(AnsiTest, TwelveFinalCharactersEndASequence) {
  // The s suffix makes a std::string; looping over the bare literal would also try its terminating
  // NUL, which does not end a sequence.
  for (char final : "JDCABHmfsuK\r"s) {
    SetUp();
    Place(10, 10);
    Feed("^["s + final);
    EXPECT_EQ(PendingSequence.length, 0) << "final " << int{final};
  }
}

TEST_F(AnsiTest, OtherCharactersExtendTheSequence) {
  for (char other : "hlEGjMnSTabcdk[\n\t\a7;?^"s) {
    SetUp();
    Feed("^["s + other);
    // The three are ESC, the bracket and the character itself. Line feed, tab and bell are
    // collected here too instead of acting as they do in plain text.
    EXPECT_EQ(PendingSequence.length, 3) << "character " << int{other};
    EXPECT_EQ(RowText(1), "") << "character " << int{other};
  }
  // NUL too: it is collected, not skipped.
  SetUp();
  // Built as a std::string because a plain literal would lose the NUL. Outside a sequence a NUL is
  // skipped, as PlainText checks.
  Feed("^["s + '\0');
  EXPECT_EQ(PendingSequence.length, 3);
}

// Two kinds of excess differ for A, B, C and D. A count that fits the screen but leads off its
// top, left or right edge leaves the cursor alone, while a count larger than the window falls back
// to one step. Moving down past the last row scrolls and is tested separately. With two fields, H
// and f use the low 8 bits: 281 - 256 = row 25, and 257 - 256 = row 1.
TEST_F(AnsiTest, CursorMoves) {
  const struct {
    const char* name;
    Position from;
    const char* input;
    Position to;
  } cases[] = {
      {"H alone goes home", {10, 10}, "^[H", {1, 1}},
      {"H with a row goes to column 1", {10, 10}, "^[5H", {1, 5}},
      {"H to the last row", {10, 10}, "^[25H", {1, 25}},
      {"H to row 0 does nothing", {10, 10}, "^[0H", {10, 10}},
      {"H with row and column", {10, 10}, "^[7;20H", {20, 7}},
      {"H with only a column keeps the row", {3, 7}, "^[;10H", {10, 7}},
      {"H with zeros keeps both", {3, 7}, "^[0;0H", {3, 7}},
      {"H to the last cell", {3, 7}, "^[25;80H", {80, 25}},
      {"H past the right edge does nothing", {3, 7}, "^[1;81H", {3, 7}},
      {"H to row 26 with a column does nothing", {3, 7}, "^[26;1H", {3, 7}},
      {"H takes the low 8 bits of a row", {3, 7}, "^[281;5H", {5, 25}},
      {"H takes a value modulo 65536", {3, 7}, "^[65541H", {1, 5}},
      {"H with a negative value does nothing", {3, 7}, "^[40000H", {3, 7}},
      {"H with a value above 2^31-1 does nothing", {3, 7}, "^[2147483648H", {3, 7}},
      {"f with a row keeps the column", {10, 10}, "^[5f", {10, 5}},
      {"f alone does not move", {10, 10}, "^[f", {10, 10}},
      {"f with row and column", {10, 10}, "^[7;20f", {20, 7}},
      {"f takes two fields, no more", {10, 10}, "^[7;20;3f", {20, 7}},
      {"f takes the low 8 bits", {10, 10}, "^[257;3f", {3, 1}},
      {"A moves up", {5, 10}, "^[3A", {5, 7}},
      {"A alone moves one", {5, 10}, "^[A", {5, 9}},
      {"A 0 moves one", {5, 10}, "^[0A", {5, 9}},
      {"A past row 1 does nothing", {5, 5}, "^[10A", {5, 5}},
      {"A above the window height moves one", {5, 10}, "^[26A", {5, 9}},
      {"B moves down", {5, 10}, "^[3B", {5, 13}},
      {"B with a semicolon moves one", {5, 10}, "^[2;5B", {5, 11}},
      {"B with a huge count moves one", {5, 10}, "^[99B", {5, 11}},
      {"C moves right", {5, 10}, "^[3C", {8, 10}},
      {"C to column 80", {1, 1}, "^[79C", {80, 1}},
      {"C past column 80 does nothing", {1, 1}, "^[80C", {1, 1}},
      {"C above 80 moves one", {1, 1}, "^[81C", {2, 1}},
      {"C with a value above 2^31-1 moves one", {1, 1}, "^[99999999999C", {2, 1}},
      {"D moves left", {5, 10}, "^[3D", {2, 10}},
      {"D 255 moves one", {5, 10}, "^[255D", {4, 10}},
      {"D past column 1 does nothing", {3, 10}, "^[5D", {3, 10}},
      {"s and u: u returns", {12, 4}, "^[s^[1;1H^[u", {12, 4}},
      {"u before any s goes home", {12, 4}, "^[u", {1, 1}},
      {"ESC CR does not move", {10, 10}, "^\r", {10, 10}},
      {"CR goes to column 1", {10, 10}, "\r", {1, 10}},
      {"LF keeps the column", {10, 10}, "\n", {10, 11}},
      {"K does not move", {10, 10}, "^[2K", {10, 10}},
      {"unknown sequence does not move", {10, 10}, "^[?7l", {10, 10}},
  };
  for (const auto& c : cases) {
    SetUp();
    Place(c.from.column, c.from.row);
    Feed(c.input);
    EXPECT_EQ(Cursor(), c.to) << c.name;
    // The starting row must stay blank, which shows that no part of the sequence was drawn as
    // text.
    EXPECT_EQ(RowText(c.from.row), "") << c.name;
  }
}

TEST_F(AnsiTest, ScrollingAtTheBottom) {
  const struct {
    const char* name;
    Position from;
    uint8_t attribute;
    const char* input;
    Position to;
    bool scrolls;
    // Checked only when the case scrolls; the 0 in the other cases is a filler.
    uint8_t new_row_attribute;
  } cases[] = {
      {"H past the last row scrolls in the attribute",
       {10, 10},
       0x1E,
       "^[30H",
       {1, 25},
       true,
       0x1E},
      {"H to the last row does not scroll", {10, 10}, 0x1E, "^[25H", {1, 25}, false, 0},
      {"B past the last row scrolls once", {7, 24}, 0x1E, "^[3B", {7, 25}, true, 0x1E},
      {"B on the last row scrolls", {7, 25}, 0x1E, "^[B", {7, 25}, true, 0x1E},
      {"B to the last row does not scroll", {7, 22}, 0x1E, "^[3B", {7, 25}, false, 0},
      {"LF on the last row scrolls in light grey", {7, 25}, 0x4F, "\n", {7, 25}, true, 0x07},
      {"CR LF on the last row", {7, 25}, 0x4F, "\r\n", {1, 25}, true, 0x07},
      {"a wrap in the last cell scrolls in the attribute",
       {80, 25},
       0x4F,
       "x",
       {1, 25},
       true,
       0x4F},
      {"TAB wraps and scrolls like text", {78, 25}, 0x1E, "\t", {6, 25}, true, 0x1E},
      {"A on the last row does not scroll", {7, 25}, 0x1E, "^[A", {7, 24}, false, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    // Marks the rows 'a' to 'y' in column 1, so that the letters show how far the screen has
    // moved.
    for (int row = 1; row <= 25; ++row) CellAt(1, row)[0] = static_cast<uint8_t>('a' + row - 1);
    Place(c.from.column, c.from.row);
    TextAttribute = c.attribute;
    Feed(c.input);
    EXPECT_EQ(Cursor(), c.to) << c.name;
    // A line feed fills the new row with 0x07, yet the attribute for later text must come through
    // unchanged.
    EXPECT_EQ(TextAttribute, c.attribute) << c.name;
    if (c.scrolls) {
      // 'b' on top means exactly one row of scrolling; two would bring up 'c'. This holds even for
      // a move to row 30, five rows past the end.
      EXPECT_EQ(Glyph(1, 1), 'b') << c.name;
      EXPECT_EQ(Glyph(1, 24), 'y') << c.name;
      for (int column = 1; column <= 80; ++column) {
        // The tab's own blanks run into the new row; they look the same.
        if (Glyph(column, 25) != ' ' || Attr(column, 25) != c.new_row_attribute) {
          ADD_FAILURE() << c.name << ": new row at column " << column;
          // One report for each case is enough; without the break a wrong row could give 80.
          break;
        }
      }
    } else {
      EXPECT_EQ(Glyph(1, 1), 'a') << c.name;
      EXPECT_EQ(Glyph(1, 25), 'y') << c.name;
    }
  }
}

TEST_F(AnsiTest, WrapInTheLastCellKeepsTheCharacterAboveTheNewRow) {
  Place(80, 25);
  TextAttribute = 0x4F;
  // The character is written to the last cell first and the screen scrolls at once, so it ends up
  // one row higher with its attribute.
  Feed("x");
  EXPECT_EQ(Glyph(80, 24), 'x');
  EXPECT_EQ(Attr(80, 24), 0x4F);
}

TEST_F(AnsiTest, PlainText) {
  const struct {
    const char* name;
    Position from;
    // A string_view with the sv suffix, because a const char* would end at the first NUL of that
    // case.
    std::string_view input;
    // The row to inspect, which need not be the starting one. In the case with 7h, the h does not
    // end the sequence and the H of Hello does, so the cursor goes to row 7, column 1, and "ello"
    // is drawn there.
    int row;
    const char* text;
    Position to;
  } cases[] = {
      {"characters in a row", {1, 1}, "Hi!", 1, "Hi!", {4, 1}},
      {"NUL leaves no trace", {1, 1}, "A\0\0B"sv, 1, "AB", {3, 1}},
      {"TAB writes eight blanks", {1, 1}, "A\tB", 1, "A        B", {11, 1}},
      {"TAB at column 76 wraps", {76, 3}, "\tZ", 4, "   Z", {5, 4}},
      {"BS is one column left", {1, 1}, "AB\bC", 1, "AC", {3, 1}},
      {"BS stops at column 1", {1, 1}, "\b\bA", 1, "A", {2, 1}},
      {"CR returns to column 1", {1, 1}, "ABC\rX", 1, "XBC", {2, 1}},
      {"LF keeps the column", {1, 1}, "AB\nC", 2, "  C", {4, 2}},
      {"CR LF starts a new line", {1, 1}, "AB\r\nC", 2, "C", {2, 2}},
      {"a full row then CR LF leaves an empty row",
       {1, 1},
       "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\r\nY",
       3,
       "Y",
       {2, 3}},
      {"ESC CR swallows the CR", {10, 10}, "^\rZ", 10, "         Z", {11, 10}},
      {"an unsupported sequence runs until the H of Hello",
       {10, 3},
       "^[?7h Hello",
       7,
       "ello",
       {5, 7}},
      {"the same with 25 in it", {10, 3}, "^[?25lHello", 25, "ello", {5, 25}},
      {"an unfinished sequence draws nothing", {1, 1}, "^[31;1", 1, "", {1, 1}},
      {"code page 437 characters are drawn",
       {1, 1},
       "\xDB\xB0\xC9\x01",
       1,
       "\xDB\xB0\xC9\x01",
       {5, 1}},
  };
  for (const auto& c : cases) {
    SetUp();
    Place(c.from.column, c.from.row);
    Feed(c.input);
    EXPECT_EQ(RowText(c.row), c.text) << c.name;
    EXPECT_EQ(Cursor(), c.to) << c.name;
  }
}

TEST_F(AnsiTest, TextIsDrawnInTheAttribute) {
  Feed("^[1;33;44mA^[0mB");
  // 33 is ANSI yellow, PC colour 6, and bold adds 8 to make 0x0E; 44 is blue, PC colour 1, in the
  // high half. Together they give 0x1E.
  EXPECT_EQ(Attr(1, 1), 0x1E);
  EXPECT_EQ(Attr(2, 1), 0x07);
}

TEST_F(AnsiTest, LfKeepsTheAttributeForTheText) {
  TextAttribute = 0x4F;
  Feed("A\nB");
  EXPECT_EQ(Attr(2, 2), 0x4F);
  EXPECT_EQ(TextAttribute, 0x4F);
}

// Order matters for blink but not for bold. Bold sets bit 3 at once, while 5 only stores its
// offset, which the next foreground colour adds: 5;31 gives 0x84, but 31;5 leaves 0x04. 7 inverts
// all eight bits, so 0x07 becomes 0xF8 and a second 7 restores it. Six fields are obeyed and a
// seventh is not: after six zeros the 31 has no effect.
TEST_F(AnsiTest, Renditions) {
  const struct {
    // Numbers follow ParameterValue: 65567 - 65536 = 31 sets red, while 2147483679 is too large,
    // counts as 0 and resets the colours.
    const char* input;
    uint8_t from, to;
    // The offsets that later foreground colours pick up. They outlive the sequence, so a 32 after
    // 5;31 still blinks, until a 0 clears them.
    uint8_t bold, blink;
  } cases[] = {
      {"^[m", 0x1E, 0x07, 0, 0},
      {"^[0m", 0x9E, 0x07, 0, 0},
      {"^[;m", 0x1E, 0x07, 0, 0},
      {"^[1m", 0x02, 0x0A, 8, 0},
      {"^[1;31m", 0x07, 0x0C, 8, 0},
      {"^[31;1m", 0x07, 0x0C, 8, 0},
      {"^[5;31m", 0x07, 0x84, 0, 128},
      {"^[31;5m", 0x07, 0x04, 0, 128},
      {"^[5m", 0x07, 0x07, 0, 128},
      {"^[1;5;36m", 0x07, 0x8B, 8, 128},
      {"^[5;31m^[32m", 0x07, 0x82, 0, 128},
      {"^[5;31m^[0;32m", 0x07, 0x02, 0, 0},
      {"^[7m", 0x07, 0xF8, 0, 0},
      {"^[7;7m", 0x07, 0x07, 0, 0},
      {"^[7m^[7m", 0x07, 0x07, 0, 0},
      {"^[8m", 0x9E, 0x00, 0, 0},
      {"^[44m", 0x8C, 0x9C, 0, 0},
      {"^[1;44m", 0x07, 0x1F, 8, 0},
      {"^[40m", 0x7F, 0x0F, 0, 0},
      {"^[2m", 0x1E, 0x1E, 0, 0},
      {"^[38m", 0x1E, 0x1E, 0, 0},
      {"^[48m", 0x1E, 0x1E, 0, 0},
      {"^[39;49m", 0x1E, 0x1E, 0, 0},
      {"^[;31m", 0x1E, 0x04, 0, 0},
      {"^[31", 0x07, 0x07, 0, 0},
      {"^[65567m", 0x07, 0x04, 0, 0},
      {"^[2147483679m", 0x1E, 0x07, 0, 0},
      {"^[1;3^[2m", 0x07, 0x0A, 8, 0},
      {"^[1;1;1;1;1;31m", 0x07, 0x0C, 8, 0},
      {"^[0;0;0;0;0;0;31m", 0x1E, 0x07, 0, 0},
      {"^[2J^[1;31m", 0x07, 0x0C, 8, 0},
  };
  for (const auto& c : cases) {
    SetUp();
    TextAttribute = c.from;
    Feed(c.input);
    EXPECT_EQ(TextAttribute, c.to) << c.input;
    EXPECT_EQ(BoldOffset, c.bold) << c.input;
    EXPECT_EQ(BlinkOffset, c.blink) << c.input;
  }
}

TEST_F(AnsiTest, EveryForegroundAndBackgroundColour) {
  for (int i = 0; i < 8; ++i) {
    SetUp();
    // The three sequences build on one another within a pass. For i = 1 the attribute goes from
    // 0x70 to 0x74, then with bold to 0x7C, and the background change keeps that foreground: 0x4C.
    TextAttribute = 0x70;
    Feed("^[3" + std::to_string(i) + "m");
    EXPECT_EQ(TextAttribute, 0x70 | AnsiColour[i]) << i;
    Feed("^[1;3" + std::to_string(i) + "m");
    EXPECT_EQ(TextAttribute, 0x78 | AnsiColour[i]) << i;
    Feed("^[4" + std::to_string(i) + "m");
    EXPECT_EQ(TextAttribute, (AnsiColour[i] << 4) | 0x08 | AnsiColour[i]) << i;
  }
}

TEST_F(AnsiTest, ClearScreenResetsColoursButNotBlink) {
  FillScreen('Z', 0x1E);
  Place(30, 12);
  Feed("^[1;5;33;44m^[2J");
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      // ASSERT rather than EXPECT, so a screen that was not cleared stops the test at its first
      // cell instead of reporting 2000.
      ASSERT_EQ(Glyph(column, row), ' ');
      ASSERT_EQ(Attr(column, row), 0x07);
    }
  }
  EXPECT_EQ(Cursor(), (Position{1, 1}));
  EXPECT_EQ(TextAttribute, 0x07);
  EXPECT_EQ(BoldOffset, 0);
  EXPECT_EQ(BlinkOffset, 128);
  // The kept blink offset shows up only now: red is 4, plus 128 makes 0x84. Had bold survived too,
  // the result would be 0x8C.
  Feed("^[31m");
  EXPECT_EQ(TextAttribute, 0x84);
}

TEST_F(AnsiTest, ClearScreenUsesTheDefaultColours) {
  // Foreground 14 and background 1 combine to 1 * 16 + 14 = 0x1E. AnsiInit sets both back to 7 and
  // 0, so the next test is not affected.
  DefaultForeground = 14;
  DefaultBackground = 1;
  Feed("^[2J");
  EXPECT_EQ(TextAttribute, 0x1E);
  EXPECT_EQ(Attr(80, 25), 0x1E);
}

// The parameter has to be the single character 2. A value of 2 is not enough: 02 has that value
// and still clears nothing.
TEST_F(AnsiTest, OnlyTwoClearsTheScreen) {
  for (const char* input : {"^[J", "^[0J", "^[1J", "^[3J", "^[02J", "^[2;J", "^[22J"}) {
    SetUp();
    FillScreen('Z', 0x1E);
    Place(30, 12);
    TextAttribute = 0x2A;
    // 0x2A already has the bold bit, so this changes BoldOffset alone. A clear run by mistake
    // would set it back to 0.
    Feed("^[1m");
    Feed(input);
    EXPECT_EQ(Glyph(1, 1), 'Z') << input;
    EXPECT_EQ(Glyph(80, 25), 'Z') << input;
    EXPECT_EQ(Cursor(), (Position{30, 12})) << input;
    EXPECT_EQ(TextAttribute, 0x2A) << input;
    EXPECT_EQ(BoldOffset, 8) << input;
  }
}

TEST_F(AnsiTest, KClearsFromTheCursorToTheRowEndWhateverItsParameter) {
  for (const char* input : {"^[K", "^[0K", "^[1K", "^[2K"}) {
    SetUp();
    FillScreen('Z', 0x1E);
    Place(5, 3);
    TextAttribute = 0x2A;
    Feed(input);
    // The cell under the cursor is cleared as well, so four of the glyphs remain before column 5.
    // The cleared cells take the current attribute, not the default colours.
    EXPECT_EQ(RowText(3), "ZZZZ") << input;
    EXPECT_EQ(Attr(4, 3), 0x1E) << input;
    EXPECT_EQ(Attr(5, 3), 0x2A) << input;
    EXPECT_EQ(Attr(80, 3), 0x2A) << input;
    EXPECT_EQ(Glyph(1, 4), 'Z') << input;
    EXPECT_EQ(Glyph(80, 2), 'Z') << input;
    EXPECT_EQ(Cursor(), (Position{5, 3})) << input;
  }
}

TEST_F(AnsiTest, FormFeedClearsInTheCurrentAttribute) {
  FillScreen('Z', 0x07);
  Place(30, 12);
  TextAttribute = 0x1E;
  Feed("\f");
  EXPECT_EQ(Glyph(1, 1), ' ');
  // Unlike ESC [2J, which goes back to the default colours, a form feed clears with whatever
  // attribute is set.
  EXPECT_EQ(Attr(1, 1), 0x1E);
  EXPECT_EQ(Attr(80, 25), 0x1E);
  EXPECT_EQ(Cursor(), (Position{1, 1}));
}

TEST_F(AnsiTest, SavedPositionCarriesOverSequences) {
  Place(33, 9);
  Feed("^[s");
  // The position is saved in one-based columns and rows, and neither clearing the screen nor later
  // text changes it.
  EXPECT_EQ(SavedAnsiColumn, 33);
  EXPECT_EQ(SavedAnsiRow, 9);
  Feed("^[2J^[31mtext\r\n^[u");
  EXPECT_EQ(Cursor(), (Position{33, 9}));
}

TEST_F(AnsiTest, SequenceStopsGrowingAt255Characters) {
  // ESC and 253 more make 254; the final character is the 255th and runs it.
  TextAttribute = 0x1E;
  // The bracket is not a final character, so a run of them only fills the sequence.
  Feed("^" + std::string(253, '['));
  Feed("m");
  EXPECT_EQ(TextAttribute, 0x07);
  EXPECT_EQ(PendingSequence.length, 0);

  // One more and the final character no longer fits: everything after is swallowed.
  SetUp();
  TextAttribute = 0x1E;
  // ESC and 254 brackets fill all 255 places. The m cannot be added and so cannot end the
  // sequence, and even a new ESC [2J is lost. The SetUp above was free to start over because
  // AnsiInit empties the sequence.
  Feed("^" + std::string(254, '['));
  EXPECT_EQ(PendingSequence.length, 255);
  Feed("mHello^[2J");
  EXPECT_EQ(TextAttribute, 0x1E);
  EXPECT_EQ(RowText(1), "");
  EXPECT_EQ(PendingSequence.length, 255);
}

TEST_F(AnsiTest, LongerTextsAreTakenCharacterByCharacter) {
  // A whole string in one call must give the same result as Feed's single characters, with two
  // sequences and text mixed.
  AnsiWrite(Text("^[1;32mOK^[0m!"));
  EXPECT_EQ(RowText(1), "OK!");
  EXPECT_EQ(Attr(1, 1), 0x0A);
  EXPECT_EQ(Attr(3, 1), 0x07);
}

TEST_F(AnsiTest, InitResetsTheState) {
  Place(20, 20);
  // Leaves bold, blink, a saved position of 20, 20 and an unfinished sequence behind, so that each
  // reset below has something to undo.
  Feed("^[1;5m^[s^[12");
  BellEnabled = false;
  AnsiInit();
  EXPECT_EQ(PendingSequence.length, 0);
  EXPECT_EQ(BoldOffset, 0);
  EXPECT_EQ(BlinkOffset, 0);
  EXPECT_EQ(SavedAnsiColumn, 1);
  EXPECT_EQ(SavedAnsiRow, 1);
  EXPECT_EQ(DefaultForeground, 7);
  EXPECT_EQ(DefaultBackground, 0);
  EXPECT_TRUE(BellEnabled);
}

TEST_F(AnsiTest, BellTakesTwoFiftyMillisecondTones) {
  const uint64_t start = MachineNowUs();
  Place(5, 5);
  Feed("\a");
  // Two tones of 50,000 microseconds each. The comparison is exact, so moving the cursor after
  // `start` was read must not advance the machine's clock.
  EXPECT_EQ(MachineNowUs() - start, 100'000u);
  EXPECT_FALSE(SpeakerSounding());
  EXPECT_EQ(Cursor(), (Position{5, 5}));
  EXPECT_EQ(RowText(5), "");
}

TEST_F(AnsiTest, BellIsSilentWhenDisabled) {
  BellEnabled = false;
  const uint64_t start = MachineNowUs();
  Feed("\a");
  // A disabled bell takes no time at all, but the character is still consumed and not drawn as a
  // glyph.
  EXPECT_EQ(MachineNowUs(), start);
  EXPECT_EQ(RowText(1), "");
}

}  // namespace
