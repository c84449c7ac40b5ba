#include "platform/display/scale.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Copies a finished row into the target. The target is memory the display
// reads (the X server's shared image): streaming stores write it without
// first fetching each line back from the reader's cache.
void PutRow(const uint32_t* row, uint32_t* out, int count) {
#if defined(__SSE2__)
  if ((reinterpret_cast<uintptr_t>(out) & 15) == 0) {
    int x = 0;
    for (; x + 4 <= count; x += 4) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + x),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)));
    }
    for (; x < count; ++x) out[x] = row[x];
    return;
  }
#endif
  std::memcpy(out, row, static_cast<size_t>(count) * 4);
}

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
void Scaler::ExpandRow(int source_width, const uint32_t* in, uint32_t* row, int width) const {
  if (width % source_width == 0) {
    switch (width / source_width) {
      case 1:
        std::memcpy(row, in, static_cast<size_t>(width) * 4);
        return;
      case 2:
#if defined(__SSE2__)
        if (source_width % 4 == 0) {
          for (int s = 0; s < source_width; s += 4, row += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + s));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row), _mm_unpacklo_epi32(v, v));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + 4), _mm_unpackhi_epi32(v, v));
          }
          return;
        }
#endif
        return ExpandBy<2>(in, row, source_width);
      case 3:
        return ExpandBy<3>(in, row, source_width);
      case 4:
        return ExpandBy<4>(in, row, source_width);
      default:
        break;
    }
  }
  if (width * 9 == source_width * 8) {
    // Of each 9 source columns the nearest to 8 target columns are the first 8.
    for (int s = 0; s < source_width; s += 9, row += 8) std::memcpy(row, in + s, 8 * 4);
    return;
  }
  for (int x = 0; x < width; ++x) row[x] = in[source_column_[x]];
}

bool Scaler::Map(int source_width, int width) {
  if (width > kMaxScaledWidth || width <= 0 || source_width <= 0) return false;
  if (width != map_width_ || source_width != map_source_width_) {
    for (int x = 0; x < width; ++x)
      source_column_[x] = static_cast<uint16_t>(x * source_width / width);
    map_width_ = width;
    map_source_width_ = source_width;
  }
  return true;
}

// Each source row is made once, into a row that stays in the cache, and put
// into every target row it covers.
template <typename MakeRow>
void Scaler::PutRows(int source_height, uint8_t* target, int pitch_bytes, int width, int height,
                     MakeRow make_row) {
  int last_source = -1;
  for (int y = 0; y < height; ++y) {
    const int source = y * source_height / height;
    if (source != last_source) {
      make_row(source);
      last_source = source;
    }
    PutRow(row_, reinterpret_cast<uint32_t*>(target + static_cast<ptrdiff_t>(y) * pitch_bytes),
           width);
  }
#if defined(__SSE2__)
  _mm_sfence();  // the streaming stores are complete before the display reads
#endif
}

bool Scaler::Scale(const Frame& frame, uint8_t* target, int pitch_bytes, int width, int height,
                   Convert convert, void* context) {
  if (height <= 0 || !Map(frame.width, width)) return false;
  PutRows(frame.height, target, pitch_bytes, width, height, [&](int source) {
    const uint32_t* in = &frame.pixels[source * frame.width];
    if (convert != nullptr) {
      convert(in, converted_, frame.width, context);
      in = converted_;
    }
    ExpandRow(frame.width, in, row_, width);
  });
  return true;
}

// Twice the width (mode 13h in a 640-dot window) takes two dots a lookup;
// any other width looks the row up once and expands it as Scale does.
void Scaler::LookUpRow(const IndexedScreen& screen, const uint8_t* in, uint32_t* row, int width) {
  if (width == 2 * screen.width) {
    for (int s = 0; s < screen.width; ++s) std::memcpy(row + 2 * s, &pairs_[in[s]], 8);
    return;
  }
  for (int s = 0; s < screen.width; ++s) converted_[s] = colours_[in[s]];
  ExpandRow(screen.width, converted_, row, width);
}

bool Scaler::ScaleIndexed(const IndexedScreen& screen, uint8_t* target, int pitch_bytes, int width,
                          int height, Convert convert, void* context) {
  if (height <= 0 || !Map(screen.width, width)) return false;
  if (convert != nullptr) {
    convert(screen.colours, colours_, 256, context);
  } else {
    std::memcpy(colours_, screen.colours, sizeof colours_);
  }
  if (width == 2 * screen.width) {
    for (int i = 0; i < 256; ++i) pairs_[i] = uint64_t{colours_[i]} << 32 | colours_[i];
  }
  PutRows(screen.height, target, pitch_bytes, width, height, [&](int source) {
    LookUpRow(screen, &screen.indices[source * screen.width], row_, width);
  });
  return true;
}
