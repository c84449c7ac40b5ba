// The forms as data: their fields, report layouts and definitions. Kept apart
// from the code that runs them so that whatever checks a report (the inbox)
// reads the very tables appform writes from.
#include <array>
#include <cstddef>

#include "appform/editor.h"
#include "appform/forms.h"
#include "appform/screens.h"

// NUL (first byte of an extended key), Escape, Backspace, Enter, Ctrl+Enter, Tab.
const uint8_t RejectedChars[kRejectedCharCount] = {0, 27, 8, 13, 10, 9};

const uint8_t SeparatorLine[kSeparatorLength] = {
    ' ',  0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4,
    0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4, 0xC4};

namespace {

// Fields 1 to 10 open every form: who, where, how old, and the two phone lines.
constexpr FormField PersonalFields[] = {
    {17, 4, 19},                          // handle
    {17, 5, 19},                          // name
    {17, 6, 8},  {33, 6, 3},              // state, age
    {17, 7, 3},  {21, 7, 3}, {25, 7, 4},  // data line
    {17, 8, 3},  {21, 8, 3}, {25, 8, 4},  // voice line
};

// The last eleven close every form: other production work, then why join.
constexpr FormField ClosingFields[] = {
    {57, 7, 15},  {43, 8, 29},  {43, 9, 29},  {43, 10, 29}, {43, 11, 29}, {43, 12, 29},
    {43, 16, 29}, {43, 17, 29}, {43, 18, 29}, {43, 19, 29}, {43, 20, 29},
};

template <size_t N>
constexpr std::array<FormField, 10 + N + 11> FieldTable(const FormField (&own)[N]) {
  std::array<FormField, 10 + N + 11> table{};
  size_t i = 0;
  for (const FormField& f : PersonalFields) table[i++] = f;
  for (const FormField& f : own) table[i++] = f;
  for (const FormField& f : ClosingFields) table[i++] = f;
  return table;
}

constexpr FormField ArtistOwnFields[] = {
    // Self-ratings, 1 to 10: ANSI, VGA, RIP, ASCII, DESIGN on the left ...
    {16, 12, 2},
    {16, 13, 2},
    {16, 14, 2},
    {16, 15, 2},
    {16, 16, 2},
    // ... POET/LIT, MUSIC, DEDICATION, CRITIQUE, ORIGINALITY on the right.
    {34, 12, 2},
    {34, 13, 2},
    {34, 14, 2},
    {34, 15, 2},
    {34, 16, 2},
    // The two most influential artists.
    {9, 19, 29},
    {9, 20, 29},
};

constexpr FormField CoderOwnFields[] = {
    // A mark and the years each for QBASIC, PASCAL, C++, ASM and OTHER.
    {17, 12, 2},
    {28, 12, 10},
    {17, 13, 2},
    {28, 13, 10},
    {17, 14, 2},
    {28, 14, 10},
    {17, 15, 2},
    {28, 15, 10},
    {17, 16, 2},
    {28, 16, 10},
    // Areas of expertise or preference.
    {9, 19, 29},
    {9, 20, 29},
};

constexpr FormField DistributionOwnFields[] = {
    {18, 10, 20},  // board name
    {20, 11, 2},   // nodes
    {33, 11, 5},   // storage
    {15, 12, 15},  // board phone, first
    {15, 13, 15},  // board phone, second
    {13, 14, 2},   // BPS
    {24, 14, 2},   // hours
    {33, 14, 5},   // NUP
    {22, 15, 16},  // date started
    {18, 16, 20},  // co-sysop, first
    {18, 17, 20},  // co-sysop, second
    {18, 18, 20},  // networks
    {9, 19, 29},   // networks, continued
    {22, 20, 16},  // affiliations
};

constexpr auto ArtistFields = FieldTable(ArtistOwnFields);
constexpr auto CoderFields = FieldTable(CoderOwnFields);
constexpr auto DistributionFields = FieldTable(DistributionOwnFields);
static_assert(ArtistFields.size() == 33 && CoderFields.size() == 33);
static_assert(DistributionFields.size() == 35);
static_assert(DistributionFields.size() <= kMaxFields);

constexpr ReportLine Separator = {true, "", 0, 0};
constexpr ReportLine Text(const char* label) {
  return {false, label, 0, 0};
}
constexpr ReportLine Answer(const char* label, uint8_t answer) {
  return {false, label, answer, 1};
}
constexpr ReportLine Phone(const char* label, uint8_t first) {
  return {false, label, first, 3};
}

// The title's inverted exclamation mark is ADh in code page 437.
const ReportLine ArtistReport[] = {
    Text(" \xAD"
         "VeXA! Artist Application"),
    Answer("Handle    ", 1),
    Answer("Real Name ", 2),
    Answer("State     ", 3),
    Answer("Age       ", 4),
    Phone("Data      ", 5),
    Phone("Voice     ", 8),
    Separator,
    Text(" How I'd rate myself..."),
    Answer("ANSI        ", 11),
    Answer("VGA         ", 12),
    Answer("RIP         ", 13),
    Answer("ASCII       ", 14),
    Answer("DESIGN      ", 15),
    Answer("POET/LIT    ", 16),
    Answer("MUSIC       ", 17),
    Answer("DEDICATION  ", 18),
    Answer("CRITIQUE    ", 19),
    Answer("ORIGINALITY ", 20),
    Separator,
    Text("Two most influential artist..."),
    Answer("1. ", 21),
    Answer("2. ", 22),
    Separator,
    Text("Other aspects I'd participate in..."),
    Answer("", 23),
    Answer("", 24),
    Answer("", 25),
    Answer("", 26),
    Answer("", 27),
    Answer("", 28),
    Separator,
    Text("Why I want to join..."),
    Answer("", 29),
    Answer("", 30),
    Answer("", 31),
    Answer("", 32),
    Answer("", 33),
    Separator,
};

const ReportLine CoderReport[] = {
    Text(" \xAD"
         "VeXA! Coder Application"),
    Answer("Handle    ", 1),
    Answer("Real Name ", 2),
    Answer("State     ", 3),
    Answer("Age       ", 4),
    Phone("Data      ", 5),
    Phone("Voice     ", 8),
    Separator,
    Answer("QBASIC ", 11),
    Answer("       ", 12),
    Answer("Pascal ", 13),
    Answer("       ", 14),
    Answer("C++    ", 15),
    Answer("       ", 16),
    Answer("ASM    ", 17),
    Answer("       ", 18),
    Answer("Other  ", 19),
    Answer("       ", 20),
    Separator,
    Text("Areas of expertise/preference..."),
    Answer("", 21),
    Answer("", 22),
    Separator,
    Text("Other aspects I'd participate in..."),
    Answer("", 23),
    Answer("", 24),
    Answer("", 25),
    Answer("", 26),
    Answer("", 27),
    Answer("", 28),
    Separator,
    Text("Why I want to join..."),
    Answer("", 29),
    Answer("", 30),
    Answer("", 31),
    Answer("", 32),
    Answer("", 33),
    Separator,
};

// "Sight" is how the group spelled it in the report, and so it stays.
const ReportLine DistributionReport[] = {
    Text(" \xAD"
         "VeXA! Distribution Sight Application"),
    Answer("Handle ", 1),
    Answer("Name   ", 2),
    Answer("State  ", 3),
    Answer("Age    ", 4),
    Phone("Data   ", 5),
    Phone("Voice  ", 8),
    Separator,
    Answer("BBS Name     ", 11),
    Answer("Nodes        ", 12),
    Answer("Storage      ", 13),
    Answer("Phone        ", 14),
    Answer("Phone        ", 15),
    Answer("BPS          ", 16),
    Answer("Hours        ", 17),
    Answer("NUP          ", 18),
    Answer("Started      ", 19),
    Answer("CoSysop      ", 20),
    Answer("CoSysop      ", 21),
    Answer("Networks     ", 22),
    Answer("             ", 23),
    Answer("Affiliations ", 24),
    Separator,
    Text("Other aspects I'd participate in..."),
    Answer("", 25),
    Answer("", 26),
    Answer("", 27),
    Answer("", 28),
    Answer("", 29),
    Answer("", 30),
    Separator,
    Text("Why I want to join..."),
    Answer("", 31),
    Answer("", 32),
    Answer("", 33),
    Answer("", 34),
    Answer("", 35),
    Separator,
};

template <typename T, int N>
constexpr uint8_t CountOf(const T (&)[N]) {
  return static_cast<uint8_t>(N);
}

static_assert(CountOf(ArtistReport) == 39 && CountOf(CoderReport) == 38);
static_assert(CountOf(DistributionReport) == 38);

constexpr char kArtFile[] = "ART.VXA";
constexpr char kDistroFile[] = "DISTRO.VXA";

}  // namespace

const char* const kAnswerFileNames[] = {kArtFile, kDistroFile, nullptr};

const FormDefinition ArtistForm = {
    &ArtistScreen,
    ArtistFields.size(),
    ArtistFields.data(),
    kArtFile,
    CountOf(ArtistReport),
    ArtistReport,
    1,
};
// The coder form shares the artist's file name: the last one finished wins.
const FormDefinition CoderForm = {
    &CoderScreen,
    CoderFields.size(),
    CoderFields.data(),
    kArtFile,
    CountOf(CoderReport),
    CoderReport,
    2,
};
const FormDefinition DistributionForm = {
    &DistributionScreen,
    DistributionFields.size(),
    DistributionFields.data(),
    kDistroFile,
    CountOf(DistributionReport),
    DistributionReport,
    3,
};
