#pragma once
// Nearest-neighbour scaling of a rendered frame into a 32-bit pixel buffer:
// target pixel (x, y) shows frame pixel (x * width / target width,
// y * height / target height), each source row expanded once.
#include <cstdint>

#include "platform/display/render.h"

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
  // The same for a 256-colour picture, straight from its colour indices:
  // each source row is looked up once, at the target's width, so the picture
  // is never written out in full colour before it is scaled.
  bool ScaleIndexed(const IndexedScreen& screen, uint8_t* target, int pitch_bytes, int width,
                    int height, Convert convert = nullptr, void* context = nullptr);

 private:
  bool Map(int source_width, int width);
  template <typename MakeRow>
  void PutRows(int source_height, uint8_t* target, int pitch_bytes, int width, int height,
               MakeRow make_row);
  void ExpandRow(int source_width, const uint32_t* in, uint32_t* row, int width) const;
  void LookUpRow(const IndexedScreen& screen, const uint8_t* in, uint32_t* row, int width);

  int map_width_ = -1, map_source_width_ = -1;
  uint16_t source_column_[kMaxScaledWidth] = {};
  uint32_t converted_[kMaxFrameWidth] = {};
  uint32_t colours_[256] = {};
  uint64_t pairs_[256] = {};  // each colour twice, for a picture doubled in width
  alignas(16) uint32_t row_[kMaxScaledWidth] = {};
};
