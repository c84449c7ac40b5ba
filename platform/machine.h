#pragma once
// The emulated PC as a whole: its clock and display timing, the front end that
// shows it, and the way out of a program.
//
// The seam to the front ends is FrontEnd: a front end supplies time and waits,
// pushes keys into the keyboard buffer, and is told at each retrace start that
// the screen may be shown (RenderFrame in render.h turns it into pixels).
#include <cstdint>

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual const char* Name() const = 0;
  // Monotonic time in microseconds.
  virtual uint64_t NowUs() = 0;
  // Blocks until `until_us`, taking input into the keyboard buffer meanwhile.
  // With wake_on_key it returns as soon as a key or a break has arrived.
  virtual void WaitUntilUs(uint64_t until_us, bool wake_on_key) = 0;
  // A new frame: a vertical retrace has begun and the program has done its
  // work in it (it waits again). The moment to show the screen.
  virtual void OnRetrace() = 0;
  // Audio output. Devices are listed for the music player's menu; the chosen one
  // is opened at the given rate and pulls its samples with MixAudio (sound.h).
  virtual int AudioDeviceCount() { return 0; }
  virtual const char* AudioDeviceName(int /*index*/) { return ""; }
  virtual bool AudioOpen(int /*index*/, int /*rate_hz*/) { return false; }
  virtual void AudioClose() {}
  // Releases the window or terminal. Called once, on every way out.
  virtual void Shutdown() = 0;
};

// Picks the front end (VPC_FRONTEND, else a window when a display is
// available, else the terminal, else headless) and boots the PC into text mode
// 3 with a DOS prompt that shows `program_name` as the command just typed.
void MachineStart(const char* program_name);
// Starts with a given front end (tests and benchmarks).
void MachineStartWith(FrontEnd* front_end, const char* program_name);
FrontEnd* MachineFrontEnd();
const char* MachineProgramName();

uint64_t MachineNowUs();
// Waits until the given time; each retrace start on the way is shown.
void MachineSleepUntilUs(uint64_t until_us);
// The program polls for a key and none is there: wait for input, at most until
// the next retrace start.
void MachineIdle();
// Counts the program's waits; a poll repeated within one epoch is a busy loop.
uint32_t MachineWaitEpoch();
// Retrace starts so far; drives the blink of the cursor and of blinking text.
uint32_t MachineFrameCount();
// Port 3DAh bit 3. A program that polls it without a change sleeps until the next edge.
bool MachineRetraceActive();
// Called when the mode changes: the display timing follows the new mode.
void MachineModeChanged();

// Runs at every way out, in reverse order of registration (audio off, display released).
void AtMachineExit(void (*cleanup)());
// Ends the program: runs the clean-ups, then exits with `code`.
[[noreturn]] void MachineExit(int code);
// In-process tests and fuzz targets take the exit here instead (the hook must
// not return: it throws or jumps back into the harness).
using MachineExitHook = void (*)(int code);
void SetMachineExitHook(MachineExitHook hook);
