// The headless front end: a virtual clock, a key script, snapshots on request.
//
// Time passes only when the program waits, so a run is fast and the same every
// time. The script (VPC_KEYS, or the file named by VPC_KEYS_FILE) is a list of
// items separated by blanks:
//   "text"          types the characters (UTF-8, taken as code page 437)
//   x               a single character types itself
//   enter esc bksp tab space up down left right home end pgup pgdn ins del
//   f1 ... f12 ctrl-enter ctrl-a ... ctrl-z ctrl-break
//   char:N          the character with code N;   scan:N  an extended key
//   wait:MS         the next item comes MS milliseconds later
//   idle            the next item waits until the program waits for a key
//   snap:FILE.png   a picture of the screen;     dump:FILE  the machine state
// A program still waiting for a key when the script is used up, or still
// running VPC_LINGER_MS (default 30000) virtual milliseconds after that, or
// not waiting for a key that long where an idle item expects it, is stopped
// with exit status 124.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/capture/recorder.h"
#include "platform/display/render.h"
#include "platform/display/state_dump.h"
#include "platform/frontends/front_ends.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/sound.h"
#include "platform/runtime/utf8.h"

namespace {

constexpr int kStuckStatus = 124;

enum class ItemKind { kKey, kText, kBreak, kWait, kIdle, kSnap, kDump };

struct Item {
  ItemKind kind;
  uint16_t key = 0;
  uint64_t wait_us = 0;
  std::string text;
};

struct NamedKey {
  const char* name;
  uint16_t key;
};

const NamedKey kNamedKeys[] = {
    {"enter", KeyChar(13, 0x1C)},       {"esc", KeyChar(27, 0x01)},
    {"bksp", KeyChar(8, 0x0E)},         {"tab", KeyChar(9, 0x0F)},
    {"space", KeyChar(' ', 0x39)},      {"ctrl-enter", KeyChar(10, 0x1C)},
    {"up", KeyExtended(kScanUp)},       {"down", KeyExtended(kScanDown)},
    {"left", KeyExtended(kScanLeft)},   {"right", KeyExtended(kScanRight)},
    {"home", KeyExtended(kScanHome)},   {"end", KeyExtended(kScanEnd)},
    {"pgup", KeyExtended(kScanPageUp)}, {"pgdn", KeyExtended(kScanPageDown)},
    {"ins", KeyExtended(kScanInsert)},  {"del", KeyExtended(kScanDelete)},
};

bool ParseItem(const std::string& token, Item& item) {
  auto value = [&](const char* prefix, std::string& rest) {
    const size_t n = std::strlen(prefix);
    if (token.compare(0, n, prefix) != 0) return false;
    rest = token.substr(n);
    return true;
  };
  std::string rest;
  if (value("wait:", rest)) {
    item = {ItemKind::kWait, 0, std::strtoull(rest.c_str(), nullptr, 10) * 1000, {}};
  } else if (value("snap:", rest)) {
    item = {ItemKind::kSnap, 0, 0, rest};
  } else if (value("dump:", rest)) {
    item = {ItemKind::kDump, 0, 0, rest};
  } else if (value("char:", rest)) {
    item = {ItemKind::kKey,
            KeyChar(static_cast<uint8_t>(std::strtoul(rest.c_str(), nullptr, 0))),
            0,
            {}};
  } else if (value("scan:", rest)) {
    item = {ItemKind::kKey,
            KeyExtended(static_cast<uint8_t>(std::strtoul(rest.c_str(), nullptr, 0))),
            0,
            {}};
  } else if (token == "idle") {
    item = {ItemKind::kIdle, 0, 0, {}};
  } else if (token == "ctrl-break") {
    item = {ItemKind::kBreak, 0, 0, {}};
  } else if (token.size() == 6 && token.compare(0, 5, "ctrl-") == 0 && token[5] >= 'a' &&
             token[5] <= 'z') {
    item = {ItemKind::kKey, KeyChar(static_cast<uint8_t>(token[5] - 'a' + 1)), 0, {}};
  } else if (token.size() >= 2 && token[0] == 'f' && std::atoi(token.c_str() + 1) >= 1 &&
             std::atoi(token.c_str() + 1) <= 12) {
    const int n = std::atoi(token.c_str() + 1);
    item = {ItemKind::kKey,
            KeyExtended(static_cast<uint8_t>(n <= 10 ? kScanF1 + n - 1 : kScanF11 + n - 11)),
            0,
            {}};
  } else {
    for (const NamedKey& k : kNamedKeys) {
      if (token == k.name) {
        item = {ItemKind::kKey, k.key, 0, {}};
        return true;
      }
    }
    return false;
  }
  return true;
}

class HeadlessFrontEnd final : public FrontEnd {
 public:
  explicit HeadlessFrontEnd(const char* program) : program_(program) {}

  bool Load() {
    std::string script;
    if (const char* file = std::getenv("VPC_KEYS_FILE"); file != nullptr && *file) {
      FILE* f = std::fopen(file, "rb");
      if (f == nullptr) {
        std::fprintf(stderr, "%s: cannot read the key script %s\n", program_, file);
        return false;
      }
      char buffer[4096];
      size_t n;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) script.append(buffer, n);
      std::fclose(f);
    } else if (const char* keys = std::getenv("VPC_KEYS"); keys != nullptr) {
      script = keys;
    }
    if (const char* linger = std::getenv("VPC_LINGER_MS"); linger != nullptr && *linger) {
      linger_us_ = std::strtoull(linger, nullptr, 10) * 1000;
    }
    if (const char* record = std::getenv("VPC_RECORD"); record != nullptr && *record) {
      recorder_ = LoadRecorder(program_);
      if (recorder_ != nullptr && !recorder_->open(record, program_, RenderFrame))
        recorder_ = nullptr;
    }
    return Parse(script);
  }

  const char* Name() const override { return "headless"; }
  uint64_t NowUs() override { return now_us_; }

  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    for (;;) {
      RunDueItems(wake_on_key);
      if (wake_on_key && KeyboardCount() > 0) {
        // Retraces that began while the program slept for a key showed the
        // screen as it stood; what the key leads to shows from the next one.
        Record(MachineScreen());
        return;
      }
      if (now_us_ >= until_us) return;
      const bool script_done = next_ >= items_.size();
      if (script_done && wake_on_key) Stop("is waiting for a key, but the key script has ended");
      if (script_done && now_us_ > done_us_ + linger_us_)
        Stop("is still running after the key script ended");
      if (!script_done && items_[next_].kind == ItemKind::kIdle && now_us_ > done_us_ + linger_us_)
        Stop("never waited for a key where the key script expects it (idle)");
      uint64_t target = until_us;
      if (!script_done && items_[next_].kind != ItemKind::kIdle && due_us_ < target)
        target = due_us_;
      if (target <= now_us_) target = now_us_ + 1;
      AdvanceAudio(target);
      now_us_ = target;
    }
  }

  void PresentFrame(const ScreenView& screen) override { Record(screen); }

  void Record(const ScreenView& screen) {
    if (recorder_ == nullptr) return;
    recorder_->frame(screen.frame_count, screen.retrace_us, screen.period_us, screen.picture);
  }

  int AudioDeviceCount() override { return 1; }
  const char* AudioDeviceName(int) override { return "Audio capture"; }
  bool AudioOpen(int, int rate_hz) override {
    audio_rate_hz_ = rate_hz;
    if (capture_rate_hz_ == 0) capture_rate_hz_ = rate_hz;
    audio_frames_done_ = FramesAt(now_us_);
    const char* path = std::getenv("VPC_AUDIO_CAPTURE");
    if (path != nullptr && *path && capture_ == nullptr) {
      capture_ = std::fopen(path, "wb");
      if (capture_ != nullptr) WriteWavHeader(0);
    }
    return true;
  }
  void AudioClose() override {
    AdvanceAudio(now_us_);
    audio_rate_hz_ = 0;
  }

  void Shutdown() override {
    if (recorder_ != nullptr) {
      Record(MachineScreen());  // a retrace the program did not wait after still showed
      recorder_->close();
      recorder_ = nullptr;
    }
    if (const char* snap = std::getenv("VPC_SNAP_AT_EXIT"); snap != nullptr && *snap) Snap(snap);
    if (const char* dump = std::getenv("VPC_DUMP_AT_EXIT"); dump != nullptr && *dump)
      WriteStateDump(dump);
    if (capture_ != nullptr) {
      WriteWavHeader(capture_bytes_);
      std::fclose(capture_);
      capture_ = nullptr;
    }
  }

 private:
  bool Parse(const std::string& script) {
    size_t i = 0;
    while (i < script.size()) {
      if (std::isspace(static_cast<unsigned char>(script[i]))) {
        ++i;
        continue;
      }
      Item item{};
      if (script[i] == '"') {
        const size_t end = script.find('"', i + 1);
        if (end == std::string::npos) {
          std::fprintf(stderr, "%s: unterminated text in the key script\n", program_);
          return false;
        }
        item = {ItemKind::kText, 0, 0, script.substr(i + 1, end - i - 1)};
        i = end + 1;
      } else {
        size_t end = i;
        while (end < script.size() && !std::isspace(static_cast<unsigned char>(script[end]))) ++end;
        std::string token = script.substr(i, end - i);
        i = end;
        if (token.size() == 1) {  // a single character stands for itself
          items_.push_back({ItemKind::kKey, KeyChar(static_cast<uint8_t>(token[0])), 0, {}});
          continue;
        }
        std::string lower = token;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (lower.compare(0, 5, "snap:") != 0 && lower.compare(0, 5, "dump:") != 0) token = lower;
        if (!ParseItem(token, item)) {
          std::fprintf(stderr, "%s: unknown item \"%s\" in the key script\n", program_,
                       token.c_str());
          return false;
        }
      }
      items_.push_back(item);
    }
    return true;
  }

  void RunDueItems(bool idle) {
    while (next_ < items_.size()) {
      Item& item = items_[next_];
      if (item.kind == ItemKind::kIdle) {
        if (!idle || KeyboardCount() > 0) return;
      } else if (due_us_ > now_us_) {
        return;
      }
      ++next_;
      switch (item.kind) {
        case ItemKind::kKey:
          KeyboardPush(item.key);
          break;
        case ItemKind::kText:
          for (size_t i = 0; i < item.text.size();)
            KeyboardPushUnicode(Utf8Next(item.text.data(), item.text.size(), i));
          break;
        case ItemKind::kBreak:
          KeyboardBreak();
          break;
        case ItemKind::kWait:
          due_us_ = now_us_ + item.wait_us;
          break;
        case ItemKind::kIdle:
          due_us_ = now_us_;
          break;
        case ItemKind::kSnap:
          Snap(item.text.c_str());
          break;
        case ItemKind::kDump:
          if (!WriteStateDump(item.text.c_str())) {
            std::fprintf(stderr, "%s: cannot write %s\n", program_, item.text.c_str());
          }
          break;
      }
      done_us_ = now_us_;  // the linger limit counts from the last item
    }
  }

  void Snap(const char* path) {
    static Frame frame;
    RenderFrame(frame, MachineFrameCount());
    if (!WriteFramePng(frame, path)) std::fprintf(stderr, "%s: cannot write %s\n", program_, path);
  }

  [[noreturn]] void Stop(const char* why) {
    std::fprintf(stderr, "%s %s; stopped by the headless front end.\n", program_, why);
    MachineExit(kStuckStatus);
  }

  uint64_t FramesAt(uint64_t t_us) const {
    return t_us * static_cast<uint64_t>(audio_rate_hz_) / 1000000;
  }

  // Renders the audio that the elapsed virtual time would have played.
  void AdvanceAudio(uint64_t to_us) {
    if (audio_rate_hz_ == 0) return;
    static int16_t buffer[2 * 1024];
    uint64_t target = FramesAt(to_us);
    while (audio_frames_done_ < target) {
      const int n = static_cast<int>(std::min<uint64_t>(1024, target - audio_frames_done_));
      MixAudio(buffer, n);
      if (recorder_ != nullptr) recorder_->audio(buffer, n, audio_rate_hz_, audio_frames_done_);
      if (capture_ != nullptr) {
        capture_bytes_ +=
            static_cast<uint32_t>(std::fwrite(buffer, 4, static_cast<size_t>(n), capture_) * 4);
      }
      audio_frames_done_ += static_cast<uint64_t>(n);
    }
  }

  void WriteWavHeader(uint32_t data_bytes) {
    auto u32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) std::fputc(static_cast<int>((v >> (8 * i)) & 0xFF), capture_);
    };
    auto u16 = [&](uint16_t v) {
      std::fputc(v & 0xFF, capture_);
      std::fputc(v >> 8, capture_);
    };
    std::fseek(capture_, 0, SEEK_SET);
    std::fputs("RIFF", capture_);
    u32(36 + data_bytes);
    std::fputs("WAVEfmt ", capture_);
    u32(16);
    u16(1);
    u16(2);
    // The output is closed by the time the header is finished; the capture
    // keeps the rate it was opened with.
    u32(static_cast<uint32_t>(capture_rate_hz_));
    u32(static_cast<uint32_t>(capture_rate_hz_) * 4);
    u16(4);
    u16(16);
    std::fputs("data", capture_);
    u32(data_bytes);
    std::fseek(capture_, 0, SEEK_END);
  }

  const char* program_;
  std::vector<Item> items_;
  size_t next_ = 0;
  uint64_t now_us_ = 0;
  uint64_t due_us_ = 0;
  uint64_t done_us_ = 0;
  uint64_t linger_us_ = 30'000'000;
  int audio_rate_hz_ = 0;
  int capture_rate_hz_ = 0;
  uint64_t audio_frames_done_ = 0;
  FILE* capture_ = nullptr;
  uint32_t capture_bytes_ = 0;
  const Recorder* recorder_ = nullptr;  // while recording (VPC_RECORD)
};

}  // namespace

FrontEnd* CreateHeadlessFrontEnd(const char* program_name) {
  static HeadlessFrontEnd front(program_name);
  if (!front.Load()) std::exit(2);
  return &front;
}
