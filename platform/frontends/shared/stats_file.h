#pragma once
// VPC_STATS=FILE: a line a second about the frames a front end shows, for the
// measuring tools: the wall-clock time, microseconds since start, then the
// front end's own counts. The first line comes with the first frame.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/settings/settings.h"

class StatsFile {
 public:
  void Open() {
    if (const char* path = SettingText(Setting::kStats); path != nullptr)
      file_ = std::fopen(path, "w");
  }
  void Close() {
    if (file_ != nullptr) std::fclose(file_);
    file_ = nullptr;
  }
  bool IsOpen() const { return file_ != nullptr; }
  // Whether a line is due at `now`: at the first frame, then once a second.
  bool Due(uint64_t now, bool first_frame) const {
    return file_ != nullptr && (first_frame || now >= last_us_ + 1'000'000);
  }
  void Write(uint64_t now, std::initializer_list<unsigned> counts) {
    last_us_ = now;
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    std::fprintf(file_, "%lld.%06ld %llu", static_cast<long long>(wall.tv_sec), wall.tv_nsec / 1000,
                 static_cast<unsigned long long>(now));
    for (unsigned count : counts) std::fprintf(file_, " %u", count);
    std::fputc('\n', file_);
    std::fflush(file_);
  }

 private:
  FILE* file_ = nullptr;
  uint64_t last_us_ = 0;
};
