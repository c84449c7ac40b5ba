// The intro: device menu, the picture show with music, scroller and rotating
// colours, then the ANSI end screen faded in from black.
#include "ansi/ansi.h"
#include "intro/about.h"
#include "intro/music.h"
#include "intro/scroller.h"
#include "intro/show_words.h"
#include "palette/palette.h"
#include "pcx/pcx_decoder.h"
#include "platform/frontends/start.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/ports.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"
#include "platform/services/dos.h"

uint16_t OutputDevice = 0;

namespace {

constexpr uint8_t kCtrlZ = 0x1A;

// The end-screen file, read one character at a time through a small buffer,
// as a text file. It ends at its physical end or before its first Ctrl-Z.
DosHandle EndScreenFile = kNoHandle;
uint8_t EndScreenBuffer[128];
uint32_t EndScreenFill = 0, EndScreenPos = 0;
bool EndScreenEnded = true;
uint8_t LastCharacter = 0;

void OpenEndScreen(const char* name) {
  // A file that cannot be opened counts as one that is at its end.
  EndScreenEnded = DosOpen(name, EndScreenFile) != 0;
}

bool EndScreenAtEnd() {
  if (EndScreenEnded) return true;
  if (EndScreenPos == EndScreenFill) {
    EndScreenPos = 0;
    // A read error ends the file as its physical end would.
    if (DosRead(EndScreenFile, EndScreenBuffer, sizeof EndScreenBuffer, EndScreenFill) != 0)
      EndScreenFill = 0;
    if (EndScreenFill == 0) EndScreenEnded = true;
  }
  if (!EndScreenEnded && EndScreenBuffer[EndScreenPos] == kCtrlZ) EndScreenEnded = true;
  return EndScreenEnded;
}

uint8_t ReadEndScreenCharacter() {
  return EndScreenBuffer[EndScreenPos++];
}

bool RetraceActive() {
  return PortIn(kPortInputStatus) & kRetraceBit;
}

void RunIntro() {
  ConsoleStartup();
  AnsiInit();
  SavePalette();

  ModStartup();
  ModChooseDevice(OutputDevice);
  BiosSetVideoMode(0x13);
  LoadPcxPicture(ShortString::From("intro1.da2"));
  CopyPicturePalette();
  BuildDotTable();
  ScrollPos = 1;
  StartMusic(ShortString::From("intro1.da1"));

  do {
    CycleWorkPalette();
    while (!RetraceActive()) {
    }
    ScrollerFrame();
  } while (!KeyWaiting());

  // Both halves of an extended key come out, so the end screen waits for a new key.
  LastCharacter = ReadKeyCode();
  if (LastCharacter == 0) LastCharacter = ReadKeyCode();
  ModStop();
  BiosSetVideoMode(0x03);
  OpenEndScreen("intro1.da3");
  ClearWindow();
  FadeToBlack();
  while (!EndScreenAtEnd()) {
    LastCharacter = ReadEndScreenCharacter();
    ShortString text;
    text.Append(LastCharacter);
    AnsiWrite(text);
  }
  FadeFromBlack();

  // The key that ends the end screen stays in the buffer for whatever runs next.
  do {
    CycleWorkPalette();
    DelayMs(20);
  } while (!KeyWaiting());

  BiosSetVideoMode(0x03);
  MachineExit(0);
}

}  // namespace

int main(int argc, char** argv) {
  DescribeShow();
  MachineStart(kIntroInfo, argc, argv);
  RunIntro();
}
