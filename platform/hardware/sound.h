#pragma once
// Sound of the emulated PC: the speaker, driven by timer channel 2, and one
// further source (the music player) mixed into the front end's audio output.
#include <cstdint>

#include "platform/front_end.h"

inline constexpr uint32_t kTimerClockHz = 1193180;

// The front end whose audio output plays the sound (set by the machine at start).
void SoundConnect(FrontEnd* output, const char* program_name);
// The output devices the front end offers, for a program's menu.
int SoundDeviceCount();
const char* SoundDeviceName(int index);

// Speaker on with the timer divisor, or off.
void SpeakerOn(uint16_t divisor);
void SpeakerOff();
bool SpeakerSounding();
double SpeakerFrequencyHz();
// A tone of the timer divisor for `ms` milliseconds of output, played over
// whatever the speaker does meanwhile, which it leaves as it was: the BIOS's
// beep. A new beep starts the time again.
void SpeakerBeep(uint16_t divisor, int ms);

// A source renders `frames` stereo frames (interleaved, signed 16 bit) at the
// output rate. It runs on the audio thread, under the audio lock.
using AudioSource = void (*)(int16_t* stereo, int frames);
// Opens output device `device` (from the front end's list) at `rate_hz` and
// attaches the source; false (with a line on standard error) if the device
// cannot be opened.
bool AudioAttach(int device, int rate_hz, AudioSource source);
// Detaches the source and closes the output unless the speaker sounds; silent
// afterwards.
void AudioDetach();
// Serialises the program's calls into a source against the audio thread.
void AudioLock();
void AudioUnlock();
int AudioRateHz();

// Called by the audio output: mixes the source and the speaker.
void MixAudio(int16_t* stereo, int frames);
// Stops all sound and closes the output (at exit).
void SoundShutdown();
