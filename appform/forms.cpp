#include "appform/forms.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "appform/editor.h"
#include "platform/hardware/machine.h"
#include "platform/runtime/console.h"
#include "platform/services/dos.h"

ShortString Answers[kMaxFields + 1];
bool Visited[kMaxFields + 1];

namespace {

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
    if (form->errorSegment == segment) file = form->answer_file_name;
  std::snprintf(PendingReport + length, sizeof PendingReport - static_cast<size_t>(length),
                "\nappform: cannot write %s: %s", file, FailureReason(code, host_error));
  std::atexit(WritePendingReport);
  MachineExit(code);
}

}  // namespace

void WriteAnswerFile(const FormDefinition& form, const ShortString* answers) {
  DosHandle file = kNoHandle;
  if (const uint16_t error = DosCreate(form.answer_file_name, file); error != 0)
    RunError(error, form.errorSegment, kPlaceCreate);
  for (int i = 1; i <= form.line_count; ++i) {
    const ReportLine& line = form.report[i - 1];
    LineLength = 0;
    if (line.separator) {
      for (uint8_t c : SeparatorLine) Put(c);
    } else {
      for (const char* p = line.label; *p != '\0'; ++p) Put(static_cast<uint8_t>(*p));
      for (int k = 0; k < line.answer_count; ++k) {
        if (k > 0) Put('-');
        Put(answers[line.first_answer + k]);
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
  for (int i = 1; i <= form.field_count; ++i) {
    Answers[i] = ShortString{};
    Visited[i] = false;
  }
  int current = 1;
  for (;;) {
    const FormField& field = form.fields[current - 1];
    EditResult result = 0;
    Answers[current] = EditField(field.column, field.row, field.max_length, Visited[current],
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
    if (current < 1) current = form.field_count;
    if (current > form.field_count) current = 1;
  }
}
