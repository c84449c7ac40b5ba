#include "pcx/pcx_file.h"

#include <cstdio>
#include <cstdlib>

#include "platform/hardware/machine.h"
#include "platform/runtime/console.h"
#include "platform/runtime/cp437.h"
#include "platform/services/dos.h"

ShortString CurrentFileName;

namespace {

constexpr uint8_t kMaxReportLength = 80;
// The run-time library's number for a read past the end of a file.
constexpr uint16_t kDosReadPastEnd = 100;

DosHandle PictureFile = kNoHandle;
// The status of the last operation, 0 for success. A failure stays until
// CheckIo takes it, and the operations in between do nothing, as with the
// run-time library's pending I/O error: so a failed block read in the middle
// of a scan line is still seen by the check at the end of that line.
uint16_t FileStatus = 0;

// The report for standard error, written as the process ends: after the
// front end has let go of the screen (a window closed, a terminal back on its
// own screen), so the lines stay where the user started the program.
char PendingReport[2 * (255 * 3 + 1)];
size_t PendingReportSize = 0;

void WritePendingReport() {
  std::fwrite(PendingReport, 1, PendingReportSize, stderr);
  std::fflush(stderr);
}

void AddReportLine(const ShortString& line) {
  for (int i = 1; i <= line.length; ++i) {
    const uint32_t cp = UnicodeFromCp437(line.At(i));
    char* out = PendingReport + PendingReportSize;
    if (cp < 0x80) {
      out[0] = static_cast<char>(cp);
      PendingReportSize += 1;
    } else if (cp < 0x800) {
      out[0] = static_cast<char>(0xC0 | cp >> 6);
      out[1] = static_cast<char>(0x80 | (cp & 0x3F));
      PendingReportSize += 2;
    } else {
      out[0] = static_cast<char>(0xE0 | cp >> 12);
      out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out[2] = static_cast<char>(0x80 | (cp & 0x3F));
      PendingReportSize += 3;
    }
  }
  PendingReport[PendingReportSize++] = '\n';
}

}  // namespace

void OpenPictureFile() {
  // A load ended by a report leaves its file to the process's end; inside a
  // test harness that catches the end, the next load releases it here.
  if (PictureFile != kNoHandle) DosClose(PictureFile);
  PictureFile = kNoHandle;
  char name[256];
  for (int i = 0; i < CurrentFileName.length; ++i)
    name[i] = static_cast<char>(CurrentFileName.chars[i]);
  name[CurrentFileName.length] = '\0';
  FileStatus = DosOpen(name, PictureFile);
  if (FileStatus != 0) PictureFile = kNoHandle;
}

void ReadPictureExact(void* buffer, uint16_t count) {
  if (FileStatus != 0) return;
  uint32_t done = 0;
  FileStatus = DosRead(PictureFile, buffer, count, done);
  if (FileStatus == 0 && done < count) FileStatus = kDosReadPastEnd;
}

void ReadPictureCounted(void* buffer, uint16_t count) {
  if (FileStatus != 0) return;
  uint32_t done = 0;
  FileStatus = DosRead(PictureFile, buffer, count, done);
}

uint32_t PictureFileSize() {
  if (FileStatus != 0) return 0;
  uint32_t size = 0;
  FileStatus = DosFileSize(PictureFile, size);
  return size;
}

void SeekPictureFile(uint32_t offset) {
  if (FileStatus != 0) return;
  FileStatus = DosSeek(PictureFile, offset);
}

void ClosePictureFile() {
  if (FileStatus != 0) return;
  FileStatus = DosClose(PictureFile);
  PictureFile = kNoHandle;
}

void CheckIo(int16_t kind) {
  const uint16_t status = FileStatus;
  FileStatus = 0;
  if (status == 0) return;
  ShortString message;
  switch (kind) {
    case kIoOpen:
      message = ShortString::From("Can't open file - ");
      break;
    case kIoClose:
      message = ShortString::From("Error closing file - ");
      break;
    case kIoRead:
      message = ShortString::From("Error reading file - ");
      break;
    default:
      message = ShortString::From("Error doing file I/O - ");
      break;
  }
  message.Append(CurrentFileName.View());
  if (kind == kIoClose) message.Append(" - disk may be full");
  FatalError(message);
}

void FatalError(const ShortString& message) {
  ShortString kept = message;
  if (kept.length > kMaxReportLength) kept.length = kMaxReportLength;
  SetTextMode(3);
  ConsoleWriteLine("ERROR");
  ConsoleWriteLine(kept);
  PendingReportSize = 0;
  AddReportLine(ShortString::From("ERROR"));
  AddReportLine(kept);
  static bool registered = false;
  if (!registered) registered = std::atexit(WritePendingReport) == 0;
  MachineExit(0);
}
