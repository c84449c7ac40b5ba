#include "platform/scale.h"

#include <cstddef>
#include <cstring>

namespace {

template <int kFactor>
void ExpandBy(const uint32_t* in, uint32_t* out, int count) {
  for (int s = 0; s < count; ++s) {
    for (int j = 0; j < kFactor; ++j) *out++ = in[s];
  }
}

}  // namespace

// Whole factors and the text mode's 9 dots to 8 (720 to 640) take fixed
// loops; any other width a table of source columns, so the cost follows the
// target's pixels without a branch per pixel.
void Scaler::ExpandRow(const Frame& frame, const uint32_t* in, uint32_t* row, int width) const {
  if (width % frame.width == 0) {
    switch (width / frame.width) {
      case 1:
        std::memcpy(row, in, static_cast<size_t>(width) * 4);
        return;
      case 2:
        return ExpandBy<2>(in, row, frame.width);
      case 3:
        return ExpandBy<3>(in, row, frame.width);
      case 4:
        return ExpandBy<4>(in, row, frame.width);
      default:
        break;
    }
  }
  if (width * 9 == frame.width * 8) {
    // Of each 9 source columns the nearest to 8 target columns are the first 8.
    for (int s = 0; s < frame.width; s += 9, row += 8) std::memcpy(row, in + s, 8 * 4);
    return;
  }
  for (int x = 0; x < width; ++x) row[x] = in[source_column_[x]];
}

bool Scaler::Scale(const Frame& frame, uint8_t* target, int pitch_bytes, int width, int height,
                   Convert convert, void* context) {
  if (width > kMaxScaledWidth || width <= 0 || height <= 0 || frame.width <= 0) return false;
  if (width != map_width_ || frame.width != map_source_width_) {
    for (int x = 0; x < width; ++x)
      source_column_[x] = static_cast<uint16_t>(x * frame.width / width);
    map_width_ = width;
    map_source_width_ = frame.width;
  }
  int last_source = -1;
  const uint32_t* last_row = nullptr;
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(target + static_cast<ptrdiff_t>(y) * pitch_bytes);
    const int source = y * frame.height / height;
    if (source == last_source) {
      std::memcpy(row, last_row, static_cast<size_t>(width) * 4);
      continue;
    }
    const uint32_t* in = &frame.pixels[source * frame.width];
    if (convert != nullptr) {
      convert(in, converted_, frame.width, context);
      in = converted_;
    }
    ExpandRow(frame, in, row, width);
    last_source = source;
    last_row = row;
  }
  return true;
}
