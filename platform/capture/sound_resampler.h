#pragma once
// The program's sound at the file's rate, on the video's clock: each chunk
// placed by the virtual time it was played at, silence where nothing played,
// whole encoder frames handed to the writer.
#include <cstdint>

struct AVCodecContext;

// Gets ready to feed `audio`, whose rate is the file's; false when there is
// no memory for it.
bool OpenSound(AVCodecContext& audio);
// Stereo samples at `rate_hz`, the first being sample number `first_index`
// counted from virtual time zero; the video's first frame was at `origin_us`.
bool AddSound(const int16_t* stereo, int frames, int rate_hz, uint64_t first_index,
              uint64_t origin_us);
// Pads the sound with silence to `end_us` of the recording and encodes the rest.
bool EndSound(int64_t end_us);
void FreeSound();
