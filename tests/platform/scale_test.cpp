// The nearest-neighbour scaler against the plain formula, at the window
// sizes that take its fixed loops and at sizes that take its column table.
#include "platform/display/scale.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/hardware/vga.h"
#include "platform/services/bios.h"

namespace {

Frame frame;

void Fill(int width, int height) {
  frame.width = width;
  frame.height = height;
  for (int i = 0; i < width * height; ++i)
    frame.pixels[i] = static_cast<uint32_t>(i * 2654435761u) >> 8;
}

// Swaps red and blue, as for a surface in another byte order.
void SwapRedBlue(const uint32_t* in, uint32_t* out, int count, void* context) {
  ++*static_cast<int*>(context);
  for (int i = 0; i < count; ++i)
    out[i] = (in[i] & 0x00FF00) | (in[i] >> 16 & 0xFF) | (in[i] & 0xFF) << 16;
}

TEST(ScaleTest, EachTargetPixelIsTheNearestSourcePixel) {
  const struct {
    int source_width, source_height;
  } sources[] = {{720, 400}, {320, 200}, {640, 350}, {640, 480}};
  const struct {
    int width, height;
  } targets[] = {{640, 480}, {1280, 960}, {960, 720}, {720, 540}, {321, 241}, {1919, 1439}};
  Scaler scaler;
  for (const auto& s : sources) {
    Fill(s.source_width, s.source_height);
    for (const auto& t : targets) {
      // A row pitch wider than the picture, with a guard value beyond it.
      const int pitch = t.width + 7;
      std::vector<uint32_t> out(static_cast<size_t>(pitch) * t.height, 0xDEADBEEF);
      ASSERT_TRUE(scaler.Scale(frame, reinterpret_cast<uint8_t*>(out.data()), pitch * 4, t.width,
                               t.height));
      int wrong = 0, overwritten = 0;
      for (int y = 0; y < t.height; ++y) {
        for (int x = 0; x < t.width; ++x) {
          const int sx = x * s.source_width / t.width, sy = y * s.source_height / t.height;
          wrong += out[y * pitch + x] != frame.pixels[sy * s.source_width + sx];
        }
        for (int x = t.width; x < pitch; ++x) overwritten += out[y * pitch + x] != 0xDEADBEEF;
      }
      EXPECT_EQ(wrong, 0) << s.source_width << "x" << s.source_height << " to " << t.width << "x"
                          << t.height;
      EXPECT_EQ(overwritten, 0);
    }
  }
}

TEST(ScaleTest, ConvertsEachSourceRowOnceForOtherPixelFormats) {
  Fill(320, 200);
  Scaler scaler;
  std::vector<uint32_t> out(640 * 480);
  int rows = 0;
  ASSERT_TRUE(scaler.Scale(frame, reinterpret_cast<uint8_t*>(out.data()), 640 * 4, 640, 480,
                           SwapRedBlue, &rows));
  EXPECT_EQ(rows, 200);
  const uint32_t p = frame.pixels[100 * 320 + 50];
  EXPECT_EQ(out[240 * 640 + 100], (p & 0x00FF00) | (p >> 16 & 0xFF) | (p & 0xFF) << 16);
}

// Mode 13h scaled straight from its indices shows what the renderer's
// picture scaled shows, pixel for pixel, at twice the width, at its own
// width and at widths that take the column table; a surface in another pixel
// format gets its colours converted once, not per row.
TEST(ScaleTest, A256ColourScreenScaledFromItsIndicesEqualsItsRenderedPicture) {
  BiosSetVideoMode(0x13);
  for (int i = 0; i < 64000; ++i) Vga.linear[i] = static_cast<uint8_t>((i * 2654435761u) >> 24);
  for (int c = 0; c < 256; ++c) {
    Vga.dac[c][0] = static_cast<uint8_t>(c % 64);
    Vga.dac[c][1] = static_cast<uint8_t>((c * 7) % 64);
    Vga.dac[c][2] = static_cast<uint8_t>((c * 13) % 64);
  }
  RenderFrame(frame, 0);
  IndexedScreen screen;
  ASSERT_TRUE(IndexedScreenOf(screen));
  const struct {
    int width, height;
  } targets[] = {{640, 480}, {320, 240}, {1280, 960}, {1000, 750}, {321, 241}, {1919, 1439}};
  for (bool convert : {false, true}) {
    for (const auto& t : targets) {
      Scaler from_indices, from_picture;
      const int pitch = t.width + 3;
      std::vector<uint32_t> got(static_cast<size_t>(pitch) * t.height, 0xDEADBEEF), want = got;
      int got_calls = 0, want_calls = 0;
      ASSERT_TRUE(from_indices.ScaleIndexed(screen, reinterpret_cast<uint8_t*>(got.data()),
                                            pitch * 4, t.width, t.height,
                                            convert ? SwapRedBlue : nullptr, &got_calls));
      ASSERT_TRUE(from_picture.Scale(frame, reinterpret_cast<uint8_t*>(want.data()), pitch * 4,
                                     t.width, t.height, convert ? SwapRedBlue : nullptr,
                                     &want_calls));
      EXPECT_EQ(got, want) << t.width << "x" << t.height << (convert ? ", converted" : "");
      EXPECT_EQ(got_calls, convert ? 1 : 0);
    }
  }
  BiosSetVideoMode(0x03);
  EXPECT_FALSE(IndexedScreenOf(screen)) << "only mode 13h is a screen of colour indices";
}

TEST(ScaleTest, RefusesWidthsBeyondItsTable) {
  Fill(320, 200);
  Scaler scaler;
  uint32_t pixel = 0;
  EXPECT_FALSE(scaler.Scale(frame, reinterpret_cast<uint8_t*>(&pixel), 4, kMaxScaledWidth + 1, 1));
  EXPECT_FALSE(scaler.Scale(frame, reinterpret_cast<uint8_t*>(&pixel), 4, 0, 1));
  EXPECT_EQ(pixel, 0u);
}

}  // namespace
