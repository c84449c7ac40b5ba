#pragma once
// Nearest-neighbour scaling of a rendered frame into a 32-bit pixel buffer:
// target pixel (x, y) shows frame pixel (x * width / target width,
// y * height / target height), each source row expanded once.
#include <cstdint>

#include "platform/render.h"

inline constexpr int kMaxScaledWidth = 16384;  // wider than any screen

class Scaler {
 public:
  // Turns `count` pixels of 0x00RRGGBB into the target's pixel format.
  using Convert = void (*)(const uint32_t* in, uint32_t* out, int count, void* context);

  // Fills `width` x `height` pixels at `target`, rows `pitch_bytes` apart;
  // `convert` (with `context`) for a target that is not 0x00RRGGBB. False when
  // the width is above kMaxScaledWidth, and nothing is drawn.
  bool Scale(const Frame& frame, uint8_t* target, int pitch_bytes, int width, int height,
             Convert convert = nullptr, void* context = nullptr);

 private:
  void ExpandRow(int source_width, const uint32_t* in, uint32_t* row, int width) const;

  int map_width_ = -1, map_source_width_ = -1;
  uint16_t source_column_[kMaxScaledWidth] = {};
  uint32_t converted_[kMaxFrameWidth] = {};
  alignas(16) uint32_t row_[kMaxScaledWidth] = {};
};
