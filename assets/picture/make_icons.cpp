// Makes the web edition's icons from the intro's picture (intro1.da2, drawn
// by assets/picture): the first letter of the group's logo, its rainbow fill,
// fire rim and indigo extrusion among the stars, as
//   icon-192.png, icon-512.png  the installed app's icons (web app manifest)
//   favicon.ico                 the tab's icon, a 32-pixel PNG inside
// Usage: make_icons PICTURE OUTDIR
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 320, kHeight = 200;
// The square of the picture the icons show: the "V" with its extrusion.
constexpr int kCropLeft = 2, kCropTop = -12, kCropSize = 100;

struct Picture {
  uint8_t indices[kWidth * kHeight] = {};
  uint8_t palette[768] = {};
};

std::vector<uint8_t> ReadFile(const char* path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path, "rb"); f != nullptr) {
    uint8_t buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
      bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
  }
  return bytes;
}

// The picture file as assets/picture writes it: a 320x200, 8-bit, one-plane
// PCX with run-length lines and the 256-colour block at its end.
bool DecodePcx(const std::vector<uint8_t>& file, Picture& picture) {
  constexpr size_t kHeader = 128, kPaletteBlock = 769;
  if (file.size() < kHeader + kPaletteBlock || file[0] != 10 || file[3] != 8 || file[65] != 1)
    return false;
  const int right = file[8] | file[9] << 8, bottom = file[10] | file[11] << 8;
  const int line = file[66] | file[67] << 8;
  if (right != kWidth - 1 || bottom != kHeight - 1 || line != kWidth) return false;
  const size_t palette_at = file.size() - kPaletteBlock;
  if (file[palette_at] != 0x0C) return false;
  size_t at = kHeader;
  for (int i = 0; i < kWidth * kHeight;) {
    if (at >= palette_at) return false;
    int run = 1;
    uint8_t value = file[at++];
    if ((value & 0xC0) == 0xC0) {
      run = value & 0x3F;
      if (at >= palette_at) return false;
      value = file[at++];
    }
    for (; run > 0 && i < kWidth * kHeight; --run) picture.indices[i++] = value;
  }
  for (int i = 0; i < 768; ++i) picture.palette[i] = file[palette_at + 1 + i];
  return true;
}

// The crop scaled to size x size, nearest pixel; outside the picture is black.
std::vector<uint8_t> Icon(const Picture& picture, int size) {
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const int sx = kCropLeft + x * kCropSize / size, sy = kCropTop + y * kCropSize / size;
      const bool inside = sx >= 0 && sx < kWidth && sy >= 0 && sy < kHeight;
      const uint8_t index = inside ? picture.indices[sy * kWidth + sx] : 0;
      uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      for (int c = 0; c < 3; ++c) p[c] = picture.palette[index * 3 + c];
      p[3] = 255;
    }
  }
  return rgba;
}

void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

bool EncodePng(const std::vector<uint8_t>& rgba, int size, std::vector<uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 9);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y)
    png_write_row(png, const_cast<png_bytep>(&rgba[static_cast<size_t>(y) * size * 4]));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// An icon file of one image, stored as PNG (as browsers read it).
std::vector<uint8_t> IcoOf(const std::vector<uint8_t>& png, int size) {
  std::vector<uint8_t> out;
  Put16(out, 0);  // reserved
  Put16(out, 1);  // an icon
  Put16(out, 1);  // one image
  out.push_back(static_cast<uint8_t>(size));
  out.push_back(static_cast<uint8_t>(size));
  out.push_back(0);  // no palette
  out.push_back(0);  // reserved
  Put16(out, 1);     // planes
  Put16(out, 32);    // bits per pixel
  Put32(out, static_cast<uint32_t>(png.size()));
  Put32(out, 22);  // where the image starts: after this directory
  out.insert(out.end(), png.begin(), png.end());
  return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icons PICTURE OUTDIR\n");
    return 2;
  }
  static Picture picture;
  if (!DecodePcx(ReadFile(argv[1]), picture)) {
    std::fprintf(stderr, "make_icons: %s is not the intro's picture\n", argv[1]);
    return 1;
  }
  const std::string dir = argv[2];
  for (const int size : {192, 512, 32}) {
    std::vector<uint8_t> png;
    const bool made = EncodePng(Icon(picture, size), size, png);
    const std::string path =
        dir + (size == 32 ? "/favicon.ico" : "/icon-" + std::to_string(size) + ".png");
    if (!made || !WriteFile(path, size == 32 ? IcoOf(png, size) : png)) {
      std::fprintf(stderr, "make_icons: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
