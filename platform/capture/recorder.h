#pragma once
// Records what the display shows, with the sound the program played, into one
// video file through FFmpeg's libraries. The kind follows the file name:
//   .mkv   FFV1 (RGB, lossless) + FLAC at the program's own sample rate
//   .mp4   H.264 + AAC, 48 kHz
//   .webm  VP9 + Opus, 48 kHz
// Every mode is scaled to 1440x1080 (4:3) by nearest neighbour, so a mode
// change keeps one size. Frames are stamped with the virtual time of their
// retrace, the sound with the virtual time it was played at: the two stay in
// sync whatever the mode's refresh rate.
//
// A recording that cannot be made or fails midway (full disk) says so on
// standard error and stops; the program runs on. The file then ends at the
// last container unit written whole.
//
// The recorder is a module of its own (vpc_record.so beside the programs, or
// in the installed library folder), loaded only when a recording is asked
// for, so that FFmpeg's libraries cost a program that does not record
// neither memory nor start-up time.
#include <cstdint>

#include "platform/display/render.h"

inline constexpr int kRecordWidth = 1440;
inline constexpr int kRecordHeight = 1080;

using RenderFunction = void (*)(Frame& frame, uint32_t frame_count);

struct Recorder {
  // Starts recording to `path`, drawing frames with `render`; false, with a
  // message, when it cannot.
  bool (*open)(const char* path, const char* program_name, RenderFunction render);
  // The display showed a new frame at the retrace start `retrace_us`;
  // `frame_count` counts retraces, and those since the last call, one
  // `period_us` apart before it, showed the previous picture. `picture` names
  // what the screen shows: the same value, the same picture.
  void (*frame)(uint32_t frame_count, uint64_t retrace_us, int period_us, uint64_t picture);
  // Stereo samples at `rate_hz`, the first being sample number `first_index`
  // counted from virtual time zero.
  void (*audio)(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index);
  // Pads the sound to the end of the last frame and closes the file.
  void (*close)();
};

// The module's entry point.
extern "C" __attribute__((visibility("default"))) const Recorder* VpcRecorder();

// Loads the module from the program's own folder or, for a program in a bin
// folder, from ../lib/vexa beside it; nullptr, with a message, when it is not there.
const Recorder* LoadRecorder(const char* program_name);
