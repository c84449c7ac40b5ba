// The MOD player over libopenmpt. The module is mixed on the audio thread,
// which takes the audio lock around every render; each call from the program
// that touches the module takes the same lock.
#include "intro/player.h"

#include <algorithm>
#include <libopenmpt/libopenmpt.hpp>
#include <libopenmpt/libopenmpt_ext.hpp>
#include <map>
#include <memory>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hardware/machine.h"
#include "platform/hardware/sound.h"
#include "platform/runtime/console.h"
#include "platform/runtime/cp437.h"
#include "platform/services/dos.h"

namespace {

// The published MOD layout: 20 bytes of title, 31 sample headers of 30 bytes,
// song length, restart byte, 128 order entries, the 4-byte signature, then the
// patterns (64 rows x 4 channels x 4 bytes) and the sample data.
constexpr uint32_t kHeaderBytes = 1084;
constexpr uint32_t kSampleHeadersAt = 20;
constexpr uint32_t kSampleHeaderBytes = 30;
constexpr uint32_t kSampleLengthAt = 22;  // in words, big-endian
constexpr int kSamples = 31;
constexpr uint32_t kSongLengthAt = 950;
constexpr uint32_t kRestartAt = 951;
constexpr uint32_t kOrdersAt = 952;
constexpr int kOrders = 128;
constexpr uint32_t kSignatureAt = 1080;
constexpr uint32_t kPatternBytes = 1024;
constexpr int kChannels = 4;

// Signatures of 4-channel 31-instrument modules.
constexpr std::string_view kSignatures[] = {"M.K.", "M!K!", "4CHN", "FLT4"};

// The menu's name column; longer names are shown whole as far as the line goes.
constexpr int kNameColumn = 21;
constexpr int kNameMax = 80 - 6 - 1;

enum class PlayerState { kNotStarted, kIdle, kPlaying };

PlayerState State = PlayerState::kNotStarted;
int DeviceCount = 0;
char DeviceNames[kMaxModDevices][kNameMax + 1];
uint8_t ChannelVolumes[kChannels] = {255, 255, 255, 255};
bool CleanupRegistered = false;

// Shared with the audio thread, under the audio lock.
std::unique_ptr<openmpt::module_ext> Module;
openmpt::ext::interactive* Interactive = nullptr;
int RenderRateHz = 0;

// libopenmpt's warnings go nowhere: the player writes no messages of its own.
std::ostream NoLog(nullptr);

// The library renders in blocks of a fixed size: its mixing differs a little
// with the size of a read, and the output must not depend on how much the
// audio device asks for at a time.
constexpr int kBlockFrames = 1024;
int16_t Block[kBlockFrames * 2];
int BlockFrames = 0, BlockNext = 0;

void RenderModule(int16_t* stereo, int frames) {
  int done = 0;
  while (done < frames && Module != nullptr) {
    if (BlockNext == BlockFrames) {
      BlockNext = 0;
      try {
        BlockFrames =
            static_cast<int>(Module->read_interleaved_stereo(RenderRateHz, kBlockFrames, Block));
      } catch (...) {
        BlockFrames = 0;
      }
      if (BlockFrames == 0) break;  // the song has ended for good
    }
    const int n = std::min(frames - done, BlockFrames - BlockNext);
    std::copy(Block + BlockNext * 2, Block + (BlockNext + n) * 2, stereo + done * 2);
    BlockNext += n;
    done += n;
  }
  for (int i = done * 2; i < frames * 2; ++i) stereo[i] = 0;
}

void ApplyVolumes() {
  if (Interactive == nullptr) return;
  for (int c = 0; c < kChannels; ++c) Interactive->set_channel_volume(c, ChannelVolumes[c] / 255.0);
}

// Takes the module away from the audio thread and gives its memory back.
void ReleaseModule() {
  AudioLock();
  std::unique_ptr<openmpt::module_ext> gone = std::move(Module);
  Interactive = nullptr;
  RenderRateHz = 0;
  BlockFrames = BlockNext = 0;
  AudioUnlock();
  gone.reset();
}

void StopAtExit() {
  ModStop();
}

// Puts a device name into the menu's table as code page 437.
void StoreDeviceName(int position, const char* utf8) {
  const std::string_view text = utf8 == nullptr ? "" : utf8;
  int length = 0;
  for (size_t i = 0; i < text.size() && length < kNameMax;) {
    const auto b = static_cast<uint8_t>(text[i++]);
    uint32_t code_point = b;
    if (b >= 0x80) {
      int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
      code_point = b & (0x3F >> extra);
      while (extra-- > 0 && i < text.size())
        code_point = code_point << 6 | (static_cast<uint8_t>(text[i++]) & 0x3F);
    }
    uint8_t c = '?';
    if (code_point < 0x20 || !Cp437FromUnicode(code_point, c)) c = '?';
    DeviceNames[position][length++] = static_cast<char>(c);
  }
  DeviceNames[position][length] = '\0';
}

void WriteMenuLine(char letter, std::string_view name) {
  ConsoleWriteChar(static_cast<uint8_t>(letter));
  ConsoleWrite(".    ");
  ConsoleWrite(name);
  for (int i = static_cast<int>(name.size()); i < kNameColumn; ++i) ConsoleWriteChar(' ');
  ConsoleWrite("\r\n");
}

uint32_t BigEndianWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

// Patterns in the file: up to the highest one the order table names.
int PatternCount(const uint8_t* header) {
  int highest = 0;
  for (int i = 0; i < kOrders; ++i) highest = std::max<int>(highest, header[kOrdersAt + i]);
  return highest + 1;
}

// The bytes a module needs by its header: the header, every pattern up to
// the highest one the order table names, and every sample's data. Zero when
// the header is not one of a 4-channel 31-instrument module.
uint32_t AnnouncedSize(const uint8_t* header) {
  const std::string_view signature(reinterpret_cast<const char*>(header + kSignatureAt), 4);
  bool known = false;
  for (std::string_view s : kSignatures) known = known || s == signature;
  if (!known) return 0;
  uint32_t size = kHeaderBytes + static_cast<uint32_t>(PatternCount(header)) * kPatternBytes;
  for (int s = 0; s < kSamples; ++s) {
    size += 2 * BigEndianWord(header + kSampleHeadersAt + s * kSampleHeaderBytes + kSampleLengthAt);
  }
  return size;
}

// The song starts again from its first position, whatever the restart byte
// holds. The library goes on at the position the byte names when it lies
// inside the song, and ignores a byte past the song's end; it also reads the
// 127 that ProTracker wrote there as a hint of how the module was made, so
// only a byte that names a position of the song is cleared.
void RestartFromFirstPosition(uint8_t* header) {
  const int length = header[kSongLengthAt] == 0 || header[kSongLengthAt] > kOrders
                         ? kOrders
                         : header[kSongLengthAt];
  if (header[kRestartAt] < length) header[kRestartAt] = 0;
}

// Reads the bytes the module's header announces into `data`, never more: a
// file may go on far past them. kModPlays or the failure's status.
uint16_t ReadModuleFile(const ShortString& file_name, std::vector<uint8_t>& data) {
  char name[256];
  const std::string_view view = file_name.View();
  view.copy(name, view.size());
  name[view.size()] = '\0';

  DosHandle file = kNoHandle;
  if (DosOpen(name, file) != 0) return kModNotAMod;
  uint16_t status = kModNotAMod;
  uint32_t size = 0, done = 0;
  uint8_t header[kHeaderBytes];
  if (DosFileSize(file, size) == 0 && size >= kHeaderBytes &&
      DosRead(file, header, kHeaderBytes, done) == 0 && done == kHeaderBytes) {
    const uint32_t announced = AnnouncedSize(header);
    if (announced != 0 && size >= announced) {
      try {
        data.resize(announced);
        RestartFromFirstPosition(header);
        std::copy(header, header + kHeaderBytes, data.begin());
        const uint32_t rest = announced - kHeaderBytes;
        if (DosRead(file, data.data() + kHeaderBytes, rest, done) == 0 && done == rest)
          status = kModPlays;
      } catch (const std::bad_alloc&) {
        status = kModOutOfMemory;
      }
    }
  }
  DosClose(file);
  if (status != kModPlays) std::vector<uint8_t>().swap(data);
  return status;
}

// A module from the file's bytes, set up for playing: no interpolation and no
// volume ramping, as a DOS mixer of its time; the library's usual stereo.
uint16_t MakeModule(const std::vector<uint8_t>& data, int patterns, uint16_t end_mode,
                    std::unique_ptr<openmpt::module_ext>& made) {
  try {
    auto module = std::make_unique<openmpt::module_ext>(
        data, NoLog,
        std::map<std::string, std::string>{
            {"dither", "0"}, {"render.resampler.emulate_amiga", "0"}, {"play.at_end", "continue"}});
    if (module->get_num_channels() != kChannels) return kModNotAMod;
    // The library leaves out a pattern it got no memory for and loads on.
    if (module->get_num_patterns() < patterns) return kModOutOfMemory;
    for (int p = 0; p < patterns; ++p)
      if (module->get_pattern_num_rows(p) != 64) return kModOutOfMemory;
    module->set_render_param(openmpt::module::RENDER_INTERPOLATIONFILTER_LENGTH, 1);
    module->set_render_param(openmpt::module::RENDER_VOLUMERAMPING_STRENGTH, 0);
    module->set_render_param(openmpt::module::RENDER_STEREOSEPARATION_PERCENT, 100);
    module->set_render_param(openmpt::module::RENDER_MASTERGAIN_MILLIBEL, 0);
    // The song runs on past its end from the first position; any other end
    // mode plays it once and then stays silent.
    module->set_repeat_count(end_mode == kModEndRestart ? -1 : 0);
    if (end_mode != kModEndRestart) module->ctl_set_text("play.at_end", "stop");
    made = std::move(module);
    return kModPlays;
  } catch (const std::bad_alloc&) {
    return kModOutOfMemory;
  } catch (...) {
    return kModNotAMod;
  }
}

}  // namespace

void ModStartup() {
  DeviceCount = std::min(SoundDeviceCount(), kMaxModDevices);
  for (int i = 0; i < DeviceCount; ++i) StoreDeviceName(i, SoundDeviceName(i));
  if (State == PlayerState::kNotStarted) State = PlayerState::kIdle;
  if (!CleanupRegistered) {
    // Every way out stops the music, Ctrl-Break and a closed window included.
    AtMachineExit(StopAtExit);
    CleanupRegistered = true;
  }
}

void ModChooseDevice(uint16_t& device) {
  for (int i = 0; i < DeviceCount; ++i) WriteMenuLine(static_cast<char>('a' + i), DeviceNames[i]);
  WriteMenuLine('p', "No sound");
  ConsoleWrite("\n\rSelect an output device : ");
  for (;;) {
    const uint8_t key = ReadKeyCode();
    if (key == 0) {
      ReadKeyCode();  // the scan code of an extended key
      continue;
    }
    if (key == 'p') {
      ConsoleWrite("\r\n");
      device = kNoSoundDevice;
      return;
    }
    if (key >= 'a' && key < 'a' + DeviceCount) {
      ConsoleWriteChar(key);
      ConsoleWrite("\r\n");
      device = static_cast<uint16_t>(key - 'a');
      return;
    }
  }
}

void ModSetVolumes(uint8_t channel1, uint8_t channel2, uint8_t channel3, uint8_t channel4) {
  AudioLock();
  ChannelVolumes[0] = channel1;
  ChannelVolumes[1] = channel2;
  ChannelVolumes[2] = channel3;
  ChannelVolumes[3] = channel4;
  ApplyVolumes();
  AudioUnlock();
}

void ModPlayFile(uint16_t& status, uint16_t device, uint16_t mix_rate, uint16_t /*effect_option*/,
                 uint16_t end_mode, const ShortString& file_name) {
  if (State == PlayerState::kPlaying) {
    status = kModAlreadyPlaying;
    return;
  }
  std::unique_ptr<openmpt::module_ext> module;
  {
    std::vector<uint8_t> data;
    status = ReadModuleFile(file_name, data);
    if (status == kModPlays) status = MakeModule(data, PatternCount(data.data()), end_mode, module);
  }  // the file's bytes are not needed once the module is made
  if (status != kModPlays) return;

  AudioLock();
  Module = std::move(module);
  Interactive =
      static_cast<openmpt::ext::interactive*>(Module->get_interface(openmpt::ext::interactive_id));
  RenderRateHz = mix_rate;
  BlockFrames = BlockNext = 0;
  ApplyVolumes();
  AudioUnlock();
  State = PlayerState::kPlaying;
  // An output that will not open is reported by the platform; the module
  // plays on unheard, as on a sound card that does not answer.
  AudioAttach(device, mix_rate, RenderModule);
}

void ModStop() {
  if (State != PlayerState::kPlaying) return;
  AudioDetach();
  ReleaseModule();
  State = PlayerState::kIdle;
}

bool ModPlaying() {
  return State == PlayerState::kPlaying;
}

int ModDeviceCount() {
  return DeviceCount;
}

const char* ModDeviceName(int position) {
  return position >= 0 && position < DeviceCount ? DeviceNames[position] : "";
}
