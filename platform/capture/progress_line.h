#pragma once
// A line on standard error, when it is a terminal, that tells how far the
// recording has come and how fast, written over in place a few times a second.
#include <cstdint>

void StartProgressLine(const char* program, const char* path);
// `frames` so far, `video_us` of video; `force` writes it even if it was
// written only just now.
void ShowProgress(int64_t frames, int64_t video_us, bool force);
// Ends the line, so that what is written next starts on a line of its own.
void EndProgressLine();
