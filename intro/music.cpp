#include "intro/music.h"

#include <cstdio>

#include "platform/hardware/machine.h"
#include "platform/runtime/console.h"

uint16_t MusicStatus = 0;
uint16_t MixRate = 0;
uint16_t EffectOption = 0;
uint16_t EndMode = 0;

namespace {

// The line goes to the text console, which is hidden behind the picture while
// the show runs; standard error tells a user at a shell why the show is silent.
void ReportFailure(const char* message, const ShortString& file_name) {
  ConsoleWriteLine(message);
  const std::string_view name = file_name.View();
  std::fprintf(stderr, "%s: no music from %.*s: %s\n", MachineProgramName(),
               static_cast<int>(name.size()), name.data(), message);
}

}  // namespace

void StartMusic(const ShortString& file_name) {
  MixRate = 10000;
  EffectOption = 0;
  EndMode = kModEndRestart;
  ModSetVolumes(255, 255, 255, 255);
  if (OutputDevice != kNoSoundDevice) {
    ModPlayFile(MusicStatus, OutputDevice, MixRate, EffectOption, EndMode, file_name);
  }
  switch (MusicStatus) {
    case kModNotAMod:
      ReportFailure("Not a mod", file_name);
      break;
    case kModAlreadyPlaying:
      ReportFailure("Already playing", file_name);
      break;
    case kModOutOfMemory:
      ReportFailure("Out of memory", file_name);
      break;
    default:
      break;
  }
}
