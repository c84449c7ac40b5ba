#include "appform/forms.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "appform/editor.h"
#include "appform/screens.h"
#include "platform/hardware/machine.h"
#include "platform/runtime/console.h"
#include "platform/services/dos.h"

ShortString Answers[kMaxFields + 1];
bool Visited[kMaxFields + 1];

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

// The longest report line: a label and three answers of 255 characters, joined.
uint8_t LineBuffer[16 + 3 * 255 + 2 + 2];
uint32_t LineLength = 0;

void Put(uint8_t c) {
  LineBuffer[LineLength++] = c;
}
void Put(const ShortString& text) {
  for (int i = 1; i <= text.length; ++i) Put(text.At(i));
}

// The place of a failure, as the run-time library gave it in segment:offset
// form: the segment names the form (its menu item), the offset the check that
// failed: 0000 the creation, the line number for a line, 00FF the closing.
constexpr uint16_t kPlaceCreate = 0x0000;
constexpr uint16_t kPlaceClose = 0x00FF;
constexpr uint16_t kDiskWriteError = 101;

// The report's copy for standard error goes out as the process ends, after
// the front end has let go of the screen (a window closed, a terminal back on
// its own screen), so the lines stay where the user started the program.
// Below the screen's line, one that a user can act on: the file and the
// system's reason.
char PendingReport[160];

void WritePendingReport() {
  std::fprintf(stderr, "%s\n", PendingReport);
  std::fflush(stderr);
}

// The system's reason for a failure with DOS error `code`: the host's error
// when it is the one behind the code (a failed write is error 101 whatever
// its cause), otherwise what the code itself says (a read-only file is
// refused before the host is asked).
const char* FailureReason(uint16_t code, int host_error) {
  if (host_error != 0 && (code == kDiskWriteError || DosErrorFromErrno(host_error) == code))
    return std::strerror(host_error);
  switch (code) {
    case kDosAccessDenied:
      return "Access denied (read-only, or not a plain file)";
    case kDosDiskFull:
      return "Disk full";
    default:
      return "DOS error";
  }
}

[[noreturn]] void RunError(uint16_t code, uint8_t segment, uint16_t offset) {
  const int host_error = errno;
  const int length = std::snprintf(PendingReport, sizeof PendingReport,
                                   "Runtime error %u at %04X:%04X.", static_cast<unsigned>(code),
                                   static_cast<unsigned>(segment), static_cast<unsigned>(offset));
  ConsoleWriteLine(PendingReport);
  // The segment names the form, and so the answer file it was writing.
  const char* file = "?";
  for (const FormDefinition* form : {&ArtistForm, &CoderForm, &DistributionForm})
    if (form->errorSegment == segment) file = form->answerFileName;
  std::snprintf(PendingReport + length, sizeof PendingReport - static_cast<size_t>(length),
                "\nappform: cannot write %s: %s", file, FailureReason(code, host_error));
  std::atexit(WritePendingReport);
  MachineExit(code);
}

}  // namespace

const FormDefinition ArtistForm = {
    &ArtistScreen,
    ArtistFields.size(),
    ArtistFields.data(),
    "ART.VXA",
    CountOf(ArtistReport),
    ArtistReport,
    1,
};
// The coder form shares the artist's file name: the last one finished wins.
const FormDefinition CoderForm = {
    &CoderScreen,
    CoderFields.size(),
    CoderFields.data(),
    "ART.VXA",
    CountOf(CoderReport),
    CoderReport,
    2,
};
const FormDefinition DistributionForm = {
    &DistributionScreen,
    DistributionFields.size(),
    DistributionFields.data(),
    "DISTRO.VXA",
    CountOf(DistributionReport),
    DistributionReport,
    3,
};

void WriteAnswerFile(const FormDefinition& form, const ShortString* answers) {
  DosHandle file = kNoHandle;
  if (const uint16_t error = DosCreate(form.answerFileName, file); error != 0)
    RunError(error, form.errorSegment, kPlaceCreate);
  for (int i = 1; i <= form.lineCount; ++i) {
    const ReportLine& line = form.report[i - 1];
    LineLength = 0;
    if (line.separator) {
      for (uint8_t c : SeparatorLine) Put(c);
    } else {
      for (const char* p = line.label; *p != '\0'; ++p) Put(static_cast<uint8_t>(*p));
      for (int k = 0; k < line.answerCount; ++k) {
        if (k > 0) Put('-');
        Put(answers[line.firstAnswer + k]);
      }
    }
    Put('\r');
    Put('\n');
    // Any failed write is the run-time library's disk write error, whatever the cause.
    if (DosWrite(file, LineBuffer, LineLength) != 0)
      RunError(kDiskWriteError, form.errorSegment, static_cast<uint16_t>(i));
  }
  if (const uint16_t error = DosClose(file); error != 0)
    RunError(error, form.errorSegment, kPlaceClose);
}

void RunForm(const FormDefinition& form) {
  ShowScreen(*form.screen);
  CursorOn();
  for (int i = 1; i <= form.fieldCount; ++i) {
    Answers[i] = ShortString{};
    Visited[i] = false;
  }
  int current = 1;
  for (;;) {
    const FormField& field = form.fields[current - 1];
    EditResult result = 0;
    Answers[current] = EditField(field.column, field.row, field.maxLength, Visited[current],
                                 Answers[current], true, result);
    Visited[current] = true;
    if (result == Previous) {
      --current;
    } else if (result == Next) {
      ++current;
    } else if (result == Finish) {
      WriteAnswerFile(form, Answers);
      return;
    }
    if (current < 1) current = form.fieldCount;
    if (current > form.fieldCount) current = 1;
  }
}
