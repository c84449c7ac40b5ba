/*
 * Mixes one attached source and a square-wave tone into the front end's output buffer. The
 * program's calls leave their wishes in shared state under Lock, and MixAudio reads that state
 * under the same lock whenever the output wants frames. The output is opened on demand by the
 * first tone, beep or attached source, so SoundConnect has to come first; without it nothing can
 * be opened.
 */
#include "platform/hardware/sound.h"

#include <cstdio>
#include <mutex>

namespace {

constexpr int kSpeakerRateHz = 44100;
constexpr int16_t kSpeakerLevel = 6000;  // a square wave at full scale is painful

std::mutex Lock;
FrontEnd* Output = nullptr;
const char* ProgramName = "";
AudioSource Source = nullptr;
bool OutputOpen = false;
int OpenDevice = -1;
int RateHz = 0;
int LastRateHz = 0;           // the speaker reopens at the rate the music used
uint16_t SpeakerDivisor = 0;  // 0: silent
double SpeakerPhase = 0.0;
uint16_t BeepDivisor = 0;
int BeepFramesLeft = 0;

// The output is opened, closed and reopened from the program's thread only.
bool EnsureOutput(int device, int rate_hz) {
  // An open output is kept whatever device and rate are asked for, so AudioAttach closes one that
  // does not match before it calls this.
  if (OutputOpen) return true;
  if (Output == nullptr || !Output->AudioOpen(device, rate_hz)) return false;
  OutputOpen = true;
  OpenDevice = device;
  RateHz = rate_hz;
  LastRateHz = rate_hz;
  return true;
}

void CloseOutput() {
  if (!OutputOpen) return;
  Output->AudioClose();
  OutputOpen = false;
  OpenDevice = -1;
}

}  // namespace

void SoundConnect(FrontEnd* output, const char* program_name) {
  Output = output;
  ProgramName = program_name;
}

int SoundDeviceCount() {
  return Output == nullptr ? 0 : Output->AudioDeviceCount();
}

const char* SoundDeviceName(int index) {
  return Output == nullptr ? "" : Output->AudioDeviceName(index);
}

void SpeakerOn(uint16_t divisor) {
  {
    std::lock_guard<std::mutex> guard(Lock);
    SpeakerDivisor = divisor;
  }
  // The guard ends before the output is opened, because MixAudio takes the same non-recursive
  // mutex.
  EnsureOutput(0, LastRateHz != 0 ? LastRateHz : kSpeakerRateHz);
}

void SpeakerOff() {
  std::lock_guard<std::mutex> guard(Lock);
  SpeakerDivisor = 0;
}

bool SpeakerSounding() {
  std::lock_guard<std::mutex> guard(Lock);
  return SpeakerDivisor != 0;
}

double SpeakerFrequencyHz() {
  std::lock_guard<std::mutex> guard(Lock);
  return SpeakerDivisor == 0 ? 0.0 : static_cast<double>(kTimerClockHz) / SpeakerDivisor;
}

void SpeakerBeep(uint16_t divisor, int ms) {
  if (!EnsureOutput(0, LastRateHz != 0 ? LastRateHz : kSpeakerRateHz)) return;
  std::lock_guard<std::mutex> guard(Lock);
  BeepDivisor = divisor;
  // The length is counted in output frames: 83 ms at 44100 Hz gives 44100 * 83 / 1000 = 3660.
  BeepFramesLeft = RateHz * ms / 1000;
}

bool AudioAttach(int device, int rate_hz, AudioSource source) {
  if (OutputOpen && (RateHz != rate_hz || OpenDevice != device)) CloseOutput();
  if (!EnsureOutput(device, rate_hz)) {
    std::fprintf(stderr, "%s: the sound output \"%s\" cannot be opened; no sound\n", ProgramName,
                 Output == nullptr ? "" : Output->AudioDeviceName(device));
    return false;
  }
  std::lock_guard<std::mutex> guard(Lock);
  Source = source;
  return true;
}

void AudioDetach() {
  // Closed first, so that an output which renders on close still plays what
  // is due; the speaker keeps the output when it sounds.
  bool speaker = false;
  {
    std::lock_guard<std::mutex> guard(Lock);
    speaker = SpeakerDivisor != 0 || BeepFramesLeft > 0;
  }
  if (!speaker) CloseOutput();
  std::lock_guard<std::mutex> guard(Lock);
  Source = nullptr;
}

// This is the mutex the speaker functions take too, so calling one of them while holding it would
// deadlock.
void AudioLock() {
  Lock.lock();
}
void AudioUnlock() {
  Lock.unlock();
}
int AudioRateHz() {
  return RateHz;
}

void MixAudio(int16_t* stereo, int frames) {
  std::lock_guard<std::mutex> guard(Lock);
  if (Source != nullptr) {
    Source(stereo, frames);
  } else {
    for (int i = 0; i < frames * 2; ++i) stereo[i] = 0;
  }
  // RateHz is 0 until an output has opened, and the step below divides by it.
  if ((SpeakerDivisor == 0 && BeepFramesLeft == 0) || RateHz == 0) return;
  for (int i = 0; i < frames; ++i) {
    uint16_t divisor = SpeakerDivisor;
    // A beep replaces the speaker's tone for its frames; SpeakerDivisor is left alone, so that
    // tone resumes afterwards.
    if (BeepFramesLeft > 0) {
      divisor = BeepDivisor;
      --BeepFramesLeft;
    }
    if (divisor == 0) continue;
    // The step is the part of a wave one frame covers: divisor 1331 at 44100 Hz is about 896 /
    // 44100 = 0.0203, or some 49 frames a wave.
    const double step = static_cast<double>(kTimerClockHz) / divisor / RateHz;
    const int16_t v = SpeakerPhase < 0.5 ? kSpeakerLevel : static_cast<int16_t>(-kSpeakerLevel);
    for (int c = 0; c < 2; ++c) {
      const int mixed = stereo[i * 2 + c] + v;
      stereo[i * 2 + c] = static_cast<int16_t>(mixed > 32767    ? 32767
                                               : mixed < -32768 ? -32768
                                                                : mixed);
    }
    SpeakerPhase += step;
    // Dropping the whole part, not just 1, matters for very small divisors, whose step can exceed
    // 1.
    if (SpeakerPhase >= 1.0) SpeakerPhase -= static_cast<int>(SpeakerPhase);
  }
}

void SoundShutdown() {
  {
    // Silenced before closing, so an output that renders on close gets zeros, unlike in
    // AudioDetach.
    std::lock_guard<std::mutex> guard(Lock);
    Source = nullptr;
    SpeakerDivisor = 0;
    BeepFramesLeft = 0;
  }
  CloseOutput();
}
