#pragma once
// The emulated PC as a whole: its clock and display timing, the port bus, the
// front end that shows it, and the way out of a program. The hardware (vga,
// sound, keyboard, dos) stands below it; the BIOS and the console above.
#include <cstdint>

#include "platform/front_end.h"

// Boots the PC into text mode 3 with a DOS prompt that shows `program_name`
// as the command just typed, shown by `front_end`. A program starts through
// MachineStart (frontends/start.h), which picks the front end and calls this.
void MachineStartWith(FrontEnd* front_end, const char* program_name);
FrontEnd* MachineFrontEnd();
const char* MachineProgramName();

uint64_t MachineNowUs();
// Waits until the given time; each retrace start on the way is shown.
void MachineSleepUntilUs(uint64_t until_us);
// The program polls for a key and none is there: wait for input, at most until
// the next retrace start.
void MachineIdle();
// The program is busy (writing to the console, reading a file): every 10 ms
// of real time the front end takes its input, so that a close or a break is
// seen even by a program that never waits.
void MachinePoll();
// Counts the program's waits; a poll repeated within one epoch is a busy loop.
uint32_t MachineWaitEpoch();
// Words that describe the graphics screen for whoever cannot see it (the web
// page shows them in place of the picture), handed over by the program;
// nullptr until it does. The words must outlive the run.
void MachineDescribeGraphics(const char* words);
const char* MachineGraphicsWords();
// Retrace starts so far; drives the blink of the cursor and of blinking text.
uint32_t MachineFrameCount();
// The screen as it stands now: what the next frame would hand over (its
// `changed` says nothing here; compare `picture` with one shown before).
ScreenView MachineScreen();
// When the latest of those retrace starts began.
uint64_t MachineLastRetraceUs();
// Port 3DAh bit 3. A program that polls it without a change sleeps until the next edge.
bool MachineRetraceActive();
// Called when the mode changes: the display timing follows the new mode.
void MachineModeChanged();

// Runs at every way out, in reverse order of registration (audio off, display released).
void AtMachineExit(void (*cleanup)());
// Runs at every way out through MachineExit once the front end has given the
// screen back, just before the process exits, in order of registration:
// what the user must read on their own screen, said while the program's
// threads and libraries are all still there.
void AfterMachineShutdown(void (*last)());
// Ends the program: runs the clean-ups, then exits with `code`.
[[noreturn]] void MachineExit(int code);
// In-process tests and fuzz targets take the exit here instead (the hook must
// not return: it throws or jumps back into the harness).
using MachineExitHook = void (*)(int code);
void SetMachineExitHook(MachineExitHook hook);
