// Frames as PNG files, for snapshots; apart from the renderer so that a build
// without libpng (the web edition) can leave it out.
#include <png.h>

#include <cstdio>

#include "platform/display/render.h"

// Packs each pixel into three bytes and writes row by row, so no second full picture is held in
// memory.
bool WriteFramePng(const Frame& frame, const char* path) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  // A libpng error in any later call jumps back here and takes this branch, which is why the file
  // and both structs are set up before it.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_IHDR(png, info, static_cast<png_uint_32>(frame.width),
               static_cast<png_uint_32>(frame.height), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Sized for the widest frame, 720 * 3 = 2160 bytes; being static, it is shared between calls.
  static uint8_t row[kMaxFrameWidth * 3];
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const uint32_t p = frame.pixels[y * frame.width + x];
      // 0x00AA5500 becomes the bytes AA, 55, 00.
      row[x * 3] = static_cast<uint8_t>(p >> 16);
      row[x * 3 + 1] = static_cast<uint8_t>(p >> 8);
      row[x * 3 + 2] = static_cast<uint8_t>(p);
    }
    png_write_row(png, row);
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Closing flushes buffered data, so a failure here also means an incomplete file.
  return std::fclose(file) == 0;
}
