/*
 * Lists SDL's audio outputs and plays MixAudio's samples through one of them at a time. Listing
 * and opening both go through Init, which fills the name table once and is tried again after a
 * failure.
 */
#include "platform/frontends/audio_sdl.h"

#include <SDL.h>

#include <cstdio>

#include "platform/sound.h"

namespace {

SDL_AudioDeviceID Device = 0;
bool Initialised = false;
int Count = 0;
char Names[16][64];

bool Init() {
  if (Initialised) return true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  Initialised = true;
  std::snprintf(Names[0], sizeof Names[0], "Default output");
  Count = 1;
  const int n = SDL_GetNumAudioDevices(0);
  for (int i = 0; i < n && Count < 16; ++i) {
    const char* name = SDL_GetAudioDeviceName(i, 0);
    if (name == nullptr) continue;
    std::snprintf(Names[Count++], sizeof Names[0], "%s", name);
  }
  return true;
}

void Callback(void* /*user*/, Uint8* stream, int bytes) {
  // A stereo frame of 16-bit samples takes 4 bytes, so 1024 bytes ask for 256 frames.
  MixAudio(reinterpret_cast<int16_t*>(stream), bytes / 4);
}

}  // namespace

int SdlAudioDeviceCount() {
  return Init() ? Count : 0;
}

const char* SdlAudioDeviceName(int index) {
  return Init() && index >= 0 && index < Count ? Names[index] : "";
}

bool SdlAudioOpen(int index, int rate_hz) {
  if (!Init() || index < 0 || index >= Count) return false;
  SdlAudioClose();
  SDL_AudioSpec want{};
  want.freq = rate_hz;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 256;
  want.callback = Callback;
  // Entry 0 is only a label: a null name selects the system's default output.
  Device = SDL_OpenAudioDevice(index == 0 ? nullptr : Names[index], 0, &want, nullptr, 0);
  if (Device == 0) return false;
  // SDL opens a device paused; the callback starts here.
  SDL_PauseAudioDevice(Device, 0);
  return true;
}

void SdlAudioClose() {
  if (Device != 0) {
    SDL_CloseAudioDevice(Device);
    Device = 0;
  }
}
