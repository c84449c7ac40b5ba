#pragma once
// The one seam between the emulated PC and whatever shows it: a front end
// supplies time and waits, pushes keys into the keyboard buffer (keyboard.h),
// is handed each frame with what it may show (screen_view.h; RenderFrame in
// render.h turns it into pixels), and plays the sound that MixAudio (sound.h)
// mixes. It reads no hardware state of its own.
#include <cstdint>

#include "platform/hardware/screen_view.h"

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  virtual const char* Name() const = 0;
  // Monotonic time in microseconds.
  virtual uint64_t NowUs() = 0;
  // Blocks until `until_us`, taking input into the keyboard buffer meanwhile.
  // With wake_on_key it returns as soon as a key or a break has arrived.
  virtual void WaitUntilUs(uint64_t until_us, bool wake_on_key) = 0;
  // A frame is due: a vertical retrace has begun and the program has done its
  // work in it (it waits again). `screen.changed` tells whether anything
  // visible differs from the frame before; a front end that shows nothing
  // new returns at once.
  virtual void PresentFrame(const ScreenView& screen) = 0;
  // True while a change is held back that the screen does not show yet (a
  // slow link): a program waiting for a key then still gets every retrace,
  // instead of sleeping through those that would show the same picture.
  virtual bool Behind() const { return false; }
  // The program works on without waiting: take input without blocking, so a
  // close or Ctrl-Break still reaches it (the machine calls this every few ms).
  virtual void Poll() {}
  // Audio output. Devices are listed for the music player's menu (through
  // sound.h); the chosen one is opened at the given rate and pulls its
  // samples with MixAudio (sound.h).
  virtual int AudioDeviceCount() { return 0; }
  virtual const char* AudioDeviceName(int /*index*/) { return ""; }
  virtual bool AudioOpen(int /*index*/, int /*rate_hz*/) { return false; }
  virtual void AudioClose() {}
  // Releases the window or terminal. Called once, on every way out.
  virtual void Shutdown() = 0;
};
