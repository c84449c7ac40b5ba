/*
 * Rewrites one status line on standard error, at most about four times a second unless forced,
 * timed from StartProgressLine on the monotonic clock. Nothing is written when standard error is
 * not a terminal.
 */
#include "platform/capture/progress_line.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

struct ProgressLine {
  bool on = false;  // standard error is a terminal
  const char* program = "";
  std::string path;
  timespec wall_start{};
  // Far enough back for the first call to pass the 250 ms limit; negative also means no line was
  // written yet.
  int64_t last_ms = -1000;
};

ProgressLine Line;

int64_t WallMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part can be negative: from 1.9 s to 2.1 s it gives 1000 - 800 = 200.
  return (now.tv_sec - Line.wall_start.tv_sec) * 1000 +
         (now.tv_nsec - Line.wall_start.tv_nsec) / 1000000;
}

}  // namespace

void StartProgressLine(const char* program, const char* path) {
  Line = {};
  Line.program = program;
  Line.path = path;
  Line.on = isatty(STDERR_FILENO);
  clock_gettime(CLOCK_MONOTONIC, &Line.wall_start);
}

void ShowProgress(int64_t frames, int64_t video_us, bool force) {
  if (!Line.on) return;
  const int64_t wall = WallMs();
  if (!force && wall - Line.last_ms < 250) return;
  Line.last_ms = wall;
  const double video_s = static_cast<double>(video_us) / 1e6;
  std::fprintf(stderr, "\r%s: recording %s: %lld frames, %.1f s of video, %.1fx real time ",
               Line.program, Line.path.c_str(), static_cast<long long>(frames), video_s,
               wall > 0 ? video_s * 1000.0 / static_cast<double>(wall) : 0.0);
}

void EndProgressLine() {
  if (Line.on && Line.last_ms >= 0) std::fputc('\n', stderr);
  Line.on = false;
}
