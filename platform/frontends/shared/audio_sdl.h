#pragma once
// Audio output through SDL, for the front ends that have a real sound card
// behind them: only the outputs that open are listed, the system's default
// one first. SDL's audio runs only while an output is open, and after the
// outputs were listed until SdlAudioSettle.
int SdlAudioDeviceCount();
const char* SdlAudioDeviceName(int index);
bool SdlAudioOpen(int index, int rate_hz);
void SdlAudioClose();
// Stops SDL's audio if listing left it running and no output is open.
// Stopping waits for SDL's device watch, up to a tenth of a second: the
// moment for it is a wait for a key, once the screen that offers the outputs
// is out.
void SdlAudioSettle();

#include "platform/front_end.h"

// A front end whose sound goes out through SDL.
class SdlAudioFrontEnd : public FrontEnd {
 public:
  int AudioDeviceCount() override { return SdlAudioDeviceCount(); }
  const char* AudioDeviceName(int index) override { return SdlAudioDeviceName(index); }
  bool AudioOpen(int index, int rate_hz) override { return SdlAudioOpen(index, rate_hz); }
  void AudioClose() override { SdlAudioClose(); }
};
