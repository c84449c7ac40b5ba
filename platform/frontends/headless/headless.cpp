// The headless front end: a virtual clock, a key script, snapshots on request.
//
// Time passes only when the program waits, so a run is fast and the same every
// time. The script (VPC_KEYS, or the file named by VPC_KEYS_FILE) is read as
// platform/settings/key_script.h says; the settings were checked at start.
// A program still waiting for a key when the script is used up, or still
// running VPC_LINGER_MS (default 30000) virtual milliseconds after that, or
// not waiting for a key that long where an idle item expects it, is stopped
// with exit status 124. SIGINT, SIGTERM, SIGHUP and SIGQUIT end it at once.
#include <signal.h>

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
#include "platform/hardware/machine_hooks.h"
#include "platform/hardware/sound.h"
#include "platform/runtime/utf8.h"
#include "platform/settings/key_script.h"
#include "platform/settings/settings.h"

namespace {

constexpr int kStuckStatus = 124;

class HeadlessFrontEnd final : public FrontEnd {
 public:
  explicit HeadlessFrontEnd(const char* program) : program_(program) {}

  bool Load() {
    std::string script, why;
    if (const char* file = SettingText(Setting::kKeysFile); file != nullptr) {
      if (!ReadKeyScriptFile(file, script, why)) {
        std::fprintf(stderr, "%s: %s\n", program_, why.c_str());
        return false;
      }
    } else if (const char* keys = SettingText(Setting::kKeys); keys != nullptr) {
      script = keys;
    }
    if (!ParseKeyScript(script, items_, why)) {
      std::fprintf(stderr, "%s: the key script has %s\n", program_, why.c_str());
      return false;
    }
    linger_us_ = SettingNumber(Setting::kLingerMs) * 1000;
    if (const char* record = SettingText(Setting::kRecord); record != nullptr) {
      recorder_ = LoadRecorder(program_);
      if (recorder_ != nullptr && !recorder_->open(record, program_, RenderFrame))
        recorder_ = nullptr;
    }
    return true;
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
      if (!script_done && items_[next_].kind == KeyItemKind::kIdle &&
          now_us_ > done_us_ + linger_us_)
        Stop("never waited for a key where the key script expects it (idle)");
      uint64_t target = until_us;
      if (!script_done && items_[next_].kind != KeyItemKind::kIdle && due_us_ < target)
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
    const char* path = SettingText(Setting::kAudioCapture);
    if (path != nullptr && capture_ == nullptr) {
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
    if (const char* snap = SettingText(Setting::kSnapAtExit); snap != nullptr) Snap(snap);
    if (const char* dump = SettingText(Setting::kDumpAtExit); dump != nullptr) WriteStateDump(dump);
    if (capture_ != nullptr) {
      WriteWavHeader(capture_bytes_);
      std::fclose(capture_);
      capture_ = nullptr;
    }
  }

 private:
  void RunDueItems(bool idle) {
    while (next_ < items_.size()) {
      KeyItem& item = items_[next_];
      if (item.kind == KeyItemKind::kIdle) {
        if (!idle || KeyboardCount() > 0) return;
      } else if (due_us_ > now_us_) {
        return;
      }
      ++next_;
      switch (item.kind) {
        case KeyItemKind::kKey:
          KeyboardPush(item.key);
          break;
        case KeyItemKind::kText:
          for (size_t i = 0; i < item.text.size();)
            KeyboardPushUnicode(Utf8Next(item.text.data(), item.text.size(), i));
          break;
        case KeyItemKind::kBreak:
          KeyboardBreak();
          break;
        case KeyItemKind::kWait:
          due_us_ = now_us_ + item.wait_us;
          break;
        case KeyItemKind::kIdle:
          due_us_ = now_us_;
          break;
        case KeyItemKind::kSnap:
          Snap(item.text.c_str());
          break;
        case KeyItemKind::kDump:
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
  std::vector<KeyItem> items_;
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
  // An end signal ends the run as it ends the terminal's, at once, wherever
  // the run is (reading a key script from a pipe, recording), and even when
  // the run was started with it ignored (a background job of a script).
  struct sigaction end {};
  end.sa_handler = MachineEndBySignal;
  sigemptyset(&end.sa_mask);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaction(signal_number, &end, nullptr);
  static HeadlessFrontEnd front(program_name);
  if (!front.Load()) std::exit(kBadSettingStatus);
  return &front;
}
