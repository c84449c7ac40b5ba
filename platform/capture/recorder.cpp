// The capture sink's entry points and the recording's clock, which ties the
// parts together: frames are stamped with the virtual time of their retrace,
// and the sound is placed on the same clock.
#include "platform/capture/recorder.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/capture/file_writer.h"
#include "platform/capture/picture_scaler.h"
#include "platform/capture/progress_line.h"
#include "platform/capture/sound_resampler.h"
#include "platform/capture/stop_recording.h"

namespace {

// The lossless kind takes the program's rate; when no sound has started this
// long into the recording, it settles for this one.
constexpr int kFallbackRateHz = 44100;
constexpr int64_t kHeaderWaitUs = 10'000'000;

// The recording as a whole: where it goes and its clock (the frames so far).
struct Recording {
  bool active = false;
  const char* program = "";
  std::string path;
  RenderFunction render = nullptr;
  bool started = false;
  uint64_t origin_us = 0;
  uint32_t last_count = 0;
  int64_t last_pts_us = 0;
  int last_period_us = 0;
  int64_t frames = 0;
  // Sound played before the first frame, kept until the clock starts there.
  std::vector<int16_t> early;
  int early_rate_hz = 0;
  uint64_t early_index = 0;
};

Recording Rec;

void FreeAll() {
  CloseWriter();
  FreePicture();
  FreeSound();
  Rec.active = false;
}

// The header needs both streams: it is written once the sound's rate is known.
bool StartFile(int rate_hz) {
  AVCodecContext* audio = OpenAudio(rate_hz);
  if (audio == nullptr || !OpenSound(*audio)) {
    StopRecording("the sound encoder does not open");
    return false;
  }
  return WriteHeader();
}

void Progress(bool force) {
  ShowProgress(Rec.frames, Rec.last_pts_us + Rec.last_period_us, force);
}

bool EmitFrame(int64_t pts_us) {
  if (!EncodeVideo(ScaledPicture(), pts_us)) return false;
  ++Rec.frames;
  Rec.last_pts_us = pts_us;
  return true;
}

void RecorderAudio(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index);

bool RecorderOpen(const char* path, const char* program_name, RenderFunction render) {
  Rec = {};
  Rec.program = program_name;
  Rec.path = path;
  Rec.render = render;
  if (!OpenWriter(path, program_name)) return false;
  StartProgressLine(program_name, path);
  Rec.active = true;
  return true;
}

void RecorderFrame(uint32_t frame_count, uint64_t retrace_us, int period_us, uint64_t picture) {
  // Nothing is shown before the first retrace.
  if (!Rec.active || frame_count == 0 || (Rec.started && frame_count == Rec.last_count)) return;
  if (!Rec.started) {
    const AVCodecContext* video = OpenVideo(period_us);
    if (video == nullptr || !OpenPicture(*video, Rec.render)) {
      StopRecording("the video encoder does not open");
      return;
    }
    Rec.started = true;
    Rec.origin_us = retrace_us;
    if (!DrawPicture(frame_count, picture)) {
      StopRecording("out of memory");
      return;
    }
    Rec.last_count = frame_count;
    Rec.last_period_us = period_us;
    if (!EmitFrame(0)) return;
    if (!Rec.early.empty()) {
      const std::vector<int16_t> early = std::move(Rec.early);
      RecorderAudio(early.data(), static_cast<int>(early.size() / 2), Rec.early_rate_hz,
                    Rec.early_index);
    }
    Progress(false);
    return;
  }
  const uint32_t retraces = frame_count - Rec.last_count;
  const int64_t pts = static_cast<int64_t>(retrace_us - Rec.origin_us);
  // Retraces the program let pass showed the picture already there.
  for (uint32_t k = retraces - 1; k >= 1; --k) {
    if (!EmitFrame(std::max(pts - static_cast<int64_t>(k) * period_us, Rec.last_pts_us + 1)))
      return;
  }
  if (!DrawPicture(frame_count, picture)) {
    StopRecording("out of memory");
    return;
  }
  Rec.last_count = frame_count;
  Rec.last_period_us = period_us;
  if (!EmitFrame(std::max(pts, Rec.last_pts_us + 1))) return;
  if (!HeaderWritten() && Rec.last_pts_us >= kHeaderWaitUs && !StartFile(kFallbackRateHz)) return;
  Progress(false);
}

void RecorderAudio(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index) {
  if (!Rec.active || frames <= 0 || rate_hz <= 0) return;
  if (!Rec.started) {
    // Only the stretch just before the first frame can be heard in the file.
    const uint64_t end = Rec.early_index + Rec.early.size() / 2;
    if (rate_hz != Rec.early_rate_hz || first_index != end || Rec.early.size() / 2 > 65536) {
      Rec.early.clear();
      Rec.early_rate_hz = rate_hz;
      Rec.early_index = first_index;
    }
    Rec.early.insert(Rec.early.end(), stereo, stereo + 2 * frames);
    return;
  }
  if (!HeaderWritten() && !StartFile(rate_hz)) return;
  AddSound(stereo, frames, rate_hz, first_index, Rec.origin_us);
}

void RecorderClose() {
  if (!Rec.active) return;
  if (Rec.started) {
    if (!HeaderWritten() && !StartFile(kFallbackRateHz)) return;
    // The sound lasts as long as the last frame is shown.
    if (!EndSound(Rec.last_pts_us + Rec.last_period_us) || !FinishFile()) return;
    Progress(true);
  }
  EndProgressLine();
  FreeAll();
}

}  // namespace

// Cuts the file back to the end of the last container unit written whole, so
// that it plays up to there.
void StopRecording(const std::string& why) {
  if (!Rec.active) return;
  EndProgressLine();
  int64_t held_us = 0;
  if (CutToLastWholeUnit(held_us)) {
    std::fprintf(stderr,
                 "%s: recording to %s stopped: %s; the file holds the first %.1f s. The "
                 "program runs on.\n",
                 Rec.program, Rec.path.c_str(), why.c_str(), static_cast<double>(held_us) / 1e6);
  } else {
    std::fprintf(stderr, "%s: recording to %s stopped: %s. The program runs on.\n", Rec.program,
                 Rec.path.c_str(), why.c_str());
  }
  FreeAll();
}

const Recorder* VpcRecorder() {
  static const Recorder recorder = {RecorderOpen, RecorderFrame, RecorderAudio, RecorderClose};
  return &recorder;
}
