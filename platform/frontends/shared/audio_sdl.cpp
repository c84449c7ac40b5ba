#include "platform/frontends/shared/audio_sdl.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "platform/hardware/sound.h"

namespace {

constexpr int kMaxDevices = 16;

SDL_AudioDeviceID Device = 0;
bool Listed = false;
bool Running = false;  // SDL's audio subsystem
int Count = 0;
// The outputs that opened when tried; nullptr opens the system's default one.
char Names[kMaxDevices][64];
bool IsDefault[kMaxDevices];

// The sound libraries (ALSA above all) write their complaints about missing
// cards to standard error, on the user's terminal: they go to /dev/null
// while SDL's audio starts, lists, opens and closes.
class Quiet {
 public:
  Quiet() {
    std::fflush(stderr);
    saved_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_ >= 0 && null >= 0) dup2(null, STDERR_FILENO);
    if (null >= 0) close(null);
  }
  ~Quiet() {
    if (saved_ < 0) return;
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_ = -1;
};

bool StartAudio() {
  if (!Running) Running = SDL_InitSubSystem(SDL_INIT_AUDIO) == 0;
  return Running;
}

// Nothing of SDL's audio keeps running while no output plays (its device
// watch re-reads the sound configuration now and then).
void StopAudio() {
  if (!Running) return;
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  Running = false;
}

void Callback(void* /*user*/, Uint8* stream, int bytes) {
  MixAudio(reinterpret_cast<int16_t*>(stream), bytes / 4);
}

SDL_AudioDeviceID OpenDevice(int index, int rate_hz, SDL_AudioCallback callback) {
  SDL_AudioSpec want{};
  want.freq = rate_hz;
  want.format = AUDIO_S16SYS;
  want.channels = 2;
  want.samples = 256;
  want.callback = callback;
  return SDL_OpenAudioDevice(IsDefault[index] ? nullptr : Names[index], 0, &want, nullptr, 0);
}

void Silence(void* /*user*/, Uint8* stream, int bytes) {
  SDL_memset(stream, 0, static_cast<size_t>(bytes));
}

// Lists the outputs that open: the system's default one, then SDL's devices.
void List() {
  if (Listed) return;
  Listed = true;
  Quiet quiet;
  if (!StartAudio()) return;
  const int n = SDL_GetNumAudioDevices(0);
  for (int i = -1; i < n && Count < kMaxDevices; ++i) {
    const char* name = i < 0 ? "Default output" : SDL_GetAudioDeviceName(i, 0);
    if (name == nullptr) continue;
    std::snprintf(Names[Count], sizeof Names[0], "%s", name);
    IsDefault[Count] = i < 0;
    // Tried paused: nothing is heard.
    if (const SDL_AudioDeviceID probe = OpenDevice(Count, 44100, Silence); probe != 0) {
      SDL_CloseAudioDevice(probe);
      ++Count;
    }
  }
  // Left running until SdlAudioSettle: stopping it here would hold back the
  // screen that offers the outputs.
}

}  // namespace

int SdlAudioDeviceCount() {
  List();
  return Count;
}

const char* SdlAudioDeviceName(int index) {
  List();
  return index >= 0 && index < Count ? Names[index] : "";
}

bool SdlAudioOpen(int index, int rate_hz) {
  List();
  if (index < 0 || index >= Count) return false;
  SdlAudioClose();
  Quiet quiet;
  if (!StartAudio()) return false;
  Device = OpenDevice(index, rate_hz, Callback);
  if (Device == 0) {
    StopAudio();
    return false;
  }
  SDL_PauseAudioDevice(Device, 0);
  return true;
}

void SdlAudioSettle() {
  if (Device != 0 || !Running) return;
  Quiet quiet;
  StopAudio();
}

void SdlAudioClose() {
  if (Device == 0) return;
  Quiet quiet;
  SDL_CloseAudioDevice(Device);
  Device = 0;
  StopAudio();
}
