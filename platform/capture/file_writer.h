#pragma once
// The recording's file: the container and its encoders, over a file written
// through, so that it can always be cut back to its last whole unit. A full
// disk, a file-size limit or an encoder that fails stops the recording
// (stop_recording.h) with the file playable up to there.
#include <cstdint>

struct AVCodecContext;
struct AVFrame;

// Opens `path` for the kind its name ends in; false, with a message naming
// `program`, when it cannot.
bool OpenWriter(const char* path, const char* program);
// The video encoder at the recording's size, its frame rate the mode's;
// nullptr, with a message, when it does not open.
const AVCodecContext* OpenVideo(int period_us);
// The sound encoder, at the kind's own rate or, for the lossless kind, the
// program's `program_rate_hz`; nullptr, with a message, when it does not open.
AVCodecContext* OpenAudio(int program_rate_hz);
// Writes the header, once both encoders are open, then the video made before it.
bool WriteHeader();
bool HeaderWritten();
// Hands a frame to its encoder and writes what it gives back; video made
// before the header waits for it. `picture` is shown from `pts_us` on.
bool EncodeVideo(AVFrame& picture, int64_t pts_us);
bool EncodeAudio(const AVFrame& sound);
// Drains both encoders and writes the trailer.
bool FinishFile();
// After a failure: cuts the file back to the end of its last whole unit,
// which holds the first `held_us` of the recording; false when the file has
// nothing playable to keep (no header yet) or cannot be cut.
bool CutToLastWholeUnit(int64_t& held_us);
void CloseWriter();
