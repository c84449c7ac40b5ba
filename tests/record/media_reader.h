#pragma once
// Reads a recording back with FFmpeg's libraries: every video frame decoded,
// chosen ones kept as RGB, and the whole sound as 16-bit stereo.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/x_session.h"  // Image

struct Media {
  std::string error;  // what went wrong opening or decoding, if anything
  std::string video_codec, audio_codec;
  int width = 0, height = 0;
  bool one_size = true;         // every decoded frame at width x height
  double avg_frame_rate = 0;    // as the container states it
  std::vector<int64_t> pts_us;  // of each decoded frame, in decoding order
  std::vector<Image> kept;      // the frames asked for, in the order asked
  int sample_rate = 0;
  std::vector<int16_t> audio;  // interleaved stereo
};

// Decodes `path`; the frames numbered in `keep` (0-based) are converted to
// RGB. False, with media.error set, when the file cannot be read to its end.
bool ReadMedia(const std::string& path, const std::vector<int>& keep, Media& media);
