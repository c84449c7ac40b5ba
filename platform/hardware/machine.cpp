#include "platform/hardware/machine.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/hardware/ports.h"
#include "platform/hardware/screen_view.h"
#include "platform/hardware/sound.h"
#include "platform/hardware/vga.h"

namespace {

// Length of the retrace signal at 3DAh. Long enough that a program reading it
// right after it began still sees it set, even when the host wakes up late.
constexpr uint64_t kRetraceUs = 1430;

FrontEnd* Front = nullptr;
const char* ProgramName = "";
uint32_t Epoch = 0;
uint32_t Frames = 0;
uint64_t PeriodUs = 14268;
uint64_t NextRetraceUs = 0;
uint64_t RetraceEndUs = 0;

bool LastStatus = false;
uint32_t LastStatusEpoch = UINT32_MAX;
int StatusRepeats = 0;

void (*Cleanups[16])() = {};
int CleanupCount = 0;
void (*Lasts[4])() = {};
int LastCount = 0;
bool Exiting = false;
MachineExitHook ExitHook = nullptr;

constexpr uint64_t kPollIntervalUs = 10'000;
uint64_t LastPollUs = 0;

// The frame of the latest retrace start, not yet handed to the front end.
bool FramePending = false;

// A program that waits for a key and has drawn nothing since it last waited
// sleeps through the retraces that would show the same picture: it wakes for
// input, for the next blink phase the screen shows, and at least this often.
constexpr uint64_t kQuietWakeUs = 200'000;
uint32_t IdleChanges = 0;
// Set when such a sleep ended early, for a key: the retraces slept through
// were not waited for, so none of them is late.
bool WokenEarly = false;

// The picture's number: it moves on whenever what the screen shows differs
// from when it was last asked (video memory, colours or mode, or a blink
// phase the screen shows), the one rule of what counts as a change.
struct PictureKey {
  uint32_t changes;
  uint8_t mode;
  uint32_t blink_phase;
  bool operator==(const PictureKey&) const = default;
};
PictureKey LastPicture{};
uint64_t Picture = 0;
uint64_t HandedPicture = UINT64_MAX;  // of the frame handed over last

// Hands over the frame of a retrace start. The display shows what the program
// drew during the retrace, so the frame goes out when the program next waits
// (or at the next retrace start, if it never does).
void ShowPendingFrame() {
  if (!FramePending) return;
  FramePending = false;
  ScreenView screen = MachineScreen();
  screen.changed = screen.picture != HandedPicture;
  HandedPicture = screen.picture;
  Front->PresentFrame(screen);
}

// Notes each retrace start that `now` has passed (once, if several were missed).
void Advance(uint64_t now) {
  if (now < NextRetraceUs) return;
  ShowPendingFrame();
  const uint64_t missed = (now - NextRetraceUs) / PeriodUs;
  const uint64_t start = NextRetraceUs + missed * PeriodUs;
  NextRetraceUs = start + PeriodUs;
  Frames += static_cast<uint32_t>(missed + 1);
  FramePending = true;
  // The host may wake us late; the signal lasts from then on.
  RetraceEndUs = (WokenEarly ? start : std::max(start, now)) + kRetraceUs;
}

// Retrace starts up to `now`, counted as Advance would count them.
uint32_t FramesAt(uint64_t now) {
  if (now < NextRetraceUs) return Frames;
  return Frames + static_cast<uint32_t>((now - NextRetraceUs) / PeriodUs + 1);
}

// When a program with an unchanged screen next needs to be awake.
uint64_t QuietWakeUs(uint64_t now) {
  uint64_t until = now + kQuietWakeUs;
  if (const uint32_t change = NextBlinkChange(Frames); change != 0) {
    // Retrace start number Frames + 1 is at NextRetraceUs.
    until = std::min(until, NextRetraceUs + (change - Frames - 1) * PeriodUs);
  }
  return std::max(until, NextRetraceUs);
}

// Writes the DOS prompt from which the program was started.
void BootScreen(const char* program_name) {
  VgaSetMode(0x03);
  char line[96];
  std::snprintf(line, sizeof line, "C:\\VEXA>%s", program_name);
  for (size_t i = 0; line[i] != '\0' && i < 80; ++i)
    Vga.text_memory[i * 2] = static_cast<uint8_t>(line[i]);
  Vga.cursor_column = 0;
  Vga.cursor_row = 1;
}

}  // namespace

void MachineStartWith(FrontEnd* front_end, const char* program_name) {
  Front = front_end;
  ProgramName = program_name;
  SoundConnect(front_end, program_name);
  // Under a file-size limit a write then fails (EFBIG: disk full) instead of
  // killing the program.
  signal(SIGXFSZ, SIG_IGN);
  NextRetraceUs = Front->NowUs() + PeriodUs;
  BootScreen(program_name);
}

FrontEnd* MachineFrontEnd() {
  return Front;
}
namespace {
const char* GraphicsWords = nullptr;
}  // namespace

void MachineDescribeGraphics(const char* words) {
  GraphicsWords = words;
}

const char* MachineGraphicsWords() {
  return GraphicsWords;
}

const char* MachineProgramName() {
  return ProgramName;
}

uint64_t MachineNowUs() {
  return Front->NowUs();
}

void MachineSleepUntilUs(uint64_t until_us) {
  ++Epoch;
  for (;;) {
    const uint64_t now = Front->NowUs();
    Advance(now);
    if (now >= until_us) return;
    ShowPendingFrame();
    Front->WaitUntilUs(std::min(until_us, NextRetraceUs), false);
  }
}

void MachineIdle() {
  ++Epoch;
  const uint64_t now = Front->NowUs();
  Advance(now);
  ShowPendingFrame();
  // The screen is shown as it stands; if it stood so at the last wait too,
  // nothing but a blink or a key can change the picture.
  const bool quiet = Vga.changes == IdleChanges && !Front->Behind();
  IdleChanges = Vga.changes;
  const uint64_t until = quiet ? QuietWakeUs(now) : NextRetraceUs;
  Front->WaitUntilUs(until, true);
  const uint64_t woke = Front->NowUs();
  WokenEarly = woke < until;
  Advance(woke);
  WokenEarly = false;
}

void MachinePoll() {
  if (Front == nullptr) return;
  const uint64_t now = Front->NowUs();
  if (now < LastPollUs + kPollIntervalUs) return;
  LastPollUs = now;
  Front->Poll();
}

ScreenView MachineScreen() {
  ScreenView screen = ScreenViewAt(MachineFrameCount());
  const PictureKey key{Vga.changes, Vga.mode, VisibleBlinkPhase(screen.frame_count)};
  if (Picture == 0 || !(key == LastPicture)) {
    ++Picture;
    LastPicture = key;
  }
  screen.picture = Picture;
  screen.retrace_us = MachineLastRetraceUs();
  screen.period_us = CurrentModeInfo().refresh_period_us;
  return screen;
}

uint32_t MachineWaitEpoch() {
  return Epoch;
}
uint32_t MachineFrameCount() {
  return Front != nullptr ? FramesAt(Front->NowUs()) : Frames;
}
uint64_t MachineLastRetraceUs() {
  const uint64_t now = Front != nullptr ? Front->NowUs() : 0;
  if (now < NextRetraceUs) return NextRetraceUs - PeriodUs;
  return NextRetraceUs + (now - NextRetraceUs) / PeriodUs * PeriodUs;
}

bool MachineRetraceActive() {
  uint64_t now = Front->NowUs();
  Advance(now);
  bool active = now < RetraceEndUs;
  // The third read in a row that sees no change is a polling loop: sleep
  // until the signal changes instead of spinning. A loop waiting for the
  // retrace to end has done its work in it: the signal ends there, which the
  // program cannot tell from a sleep to its end, and the host wakes once a
  // frame instead of twice.
  if (Epoch == LastStatusEpoch && active == LastStatus) {
    if (++StatusRepeats >= 2) {
      if (active) {
        ++Epoch;
        RetraceEndUs = now;
        ShowPendingFrame();
      } else {
        MachineSleepUntilUs(NextRetraceUs);
        now = Front->NowUs();
      }
      active = now < RetraceEndUs;
      StatusRepeats = 0;
    }
  } else {
    StatusRepeats = 0;
  }
  LastStatus = active;
  LastStatusEpoch = Epoch;
  return active;
}

// The port bus: the VGA answers its own registers; the retrace status at
// 3DAh is the display's timing, which the machine keeps.
void PortOut(uint16_t port, uint8_t value) {
  VgaPortOut(port, value);
}

void PortOutWord(uint16_t port, uint16_t value) {
  PortOut(port, static_cast<uint8_t>(value & 0xFF));
  PortOut(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

uint8_t PortIn(uint16_t port) {
  if (port == kPortInputStatus) return MachineRetraceActive() ? kRetraceBit : 0;
  return VgaPortIn(port);
}

void MachineModeChanged() {
  if (Front == nullptr) return;
  const uint64_t period = static_cast<uint64_t>(CurrentModeInfo().refresh_period_us);
  if (period == PeriodUs) return;
  PeriodUs = period;
  NextRetraceUs = Front->NowUs() + PeriodUs;
}

void AtMachineExit(void (*cleanup)()) {
  if (CleanupCount < static_cast<int>(std::size(Cleanups))) Cleanups[CleanupCount++] = cleanup;
}

void AfterMachineShutdown(void (*last)()) {
  if (LastCount < static_cast<int>(std::size(Lasts))) Lasts[LastCount++] = last;
}

void SetMachineExitHook(MachineExitHook hook) {
  ExitHook = hook;
}

void MachineExit(int code) {
  if (ExitHook != nullptr) {
    SoundShutdown();
    ExitHook(code);
  }
  if (Exiting) _exit(code);
  Exiting = true;
  SoundShutdown();
  while (CleanupCount > 0) Cleanups[--CleanupCount]();
  if (Front != nullptr) Front->Shutdown();
  for (int i = 0; i < LastCount; ++i) Lasts[i]();
  std::fflush(nullptr);
  std::exit(code);
}
