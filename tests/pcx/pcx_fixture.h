#pragma once
// Building PCX files byte by byte, loading them in the test process and
// reading back what the emulated screen shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pcx/pcx_decoder.h"
#include "platform/hardware/vga.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

struct PcxHeaderSpec {
  int manufacturer = 10, version = 5, encoding = 1, bits_per_pixel = 8;
  int xmin = 0, ymin = 0, xmax = 319, ymax = 199;
  int planes = 1, bytes_per_line = 320;
  uint8_t palette16[48] = {};
};

inline void Put16(std::string& out, int value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
}

inline std::string PcxHeaderBytes(const PcxHeaderSpec& h) {
  std::string out;
  out.push_back(static_cast<char>(h.manufacturer));
  out.push_back(static_cast<char>(h.version));
  out.push_back(static_cast<char>(h.encoding));
  out.push_back(static_cast<char>(h.bits_per_pixel));
  Put16(out, h.xmin);
  Put16(out, h.ymin);
  Put16(out, h.xmax);
  Put16(out, h.ymax);
  Put16(out, 72);
  Put16(out, 72);
  out.append(reinterpret_cast<const char*>(h.palette16), 48);
  out.push_back(0);
  out.push_back(static_cast<char>(h.planes));
  Put16(out, h.bytes_per_line);
  out.resize(128, '\0');
  return out;
}

// Run-length encodes one scan line as paint programs did: runs of up to 63,
// bytes from C0h up always as runs.
inline std::string EncodeLine(const std::vector<uint8_t>& line) {
  std::string out;
  for (size_t x = 0; x < line.size();) {
    size_t run = 1;
    while (x + run < line.size() && run < 63 && line[x + run] == line[x]) ++run;
    if (run > 1 || line[x] >= 0xC0) out.push_back(static_cast<char>(0xC0 | run));
    out.push_back(static_cast<char>(line[x]));
    x += run;
  }
  return out;
}

// The 769-byte block: marker 12, then 256 entries of 8-bit red, green, blue.
inline std::string PaletteBlock(const std::vector<uint8_t>& palette, uint8_t marker = 12) {
  std::string out(1, static_cast<char>(marker));
  out.append(reinterpret_cast<const char*>(palette.data()), 768);
  return out;
}

// The picture ended the program instead of returning.
struct LoadOutcome {
  bool ended = false;
  int exit_code = -1;
};

inline LoadOutcome LoadPicture(const std::string& name) {
  LoadOutcome outcome;
  try {
    LoadPcxPicture(ShortString::From(name));
  } catch (const ProgramExit& exit) {
    outcome.ended = true;
    outcome.exit_code = exit.code;
  }
  return outcome;
}

// Characters of text screen row `row` (1-25), trailing blanks removed.
inline std::string TextRow(int row) {
  std::string s;
  for (int c = 0; c < 80; ++c)
    s.push_back(static_cast<char>(Vga.text_memory[((row - 1) * 80 + c) * 2]));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Pixel values as the modes lay them out in video memory.
inline int PlanarPixel(int x, int y) {
  int v = 0;
  for (int p = 0; p < 4; ++p) {
    if (Vga.planes[p][y * 80 + x / 8] & (0x80 >> (x & 7))) v |= 1 << p;
  }
  return v;
}
inline int CgaPixel(int x, int y, int bits) {
  const uint8_t byte = Vga.text_memory[(y & 1) * 0x2000 + (y / 2) * 80 + x * bits / 8];
  const int per_byte = 8 / bits;
  return (byte >> (8 - bits * (x % per_byte + 1))) & ((1 << bits) - 1);
}

// Each test works in a folder of its own with short relative file names.
class PcxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestMachine();
    dir_ = MakeTempDir(std::string("pcx-") +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(0, ::chdir(dir_.c_str()));
  }
  void TearDown() override { ASSERT_EQ(0, ::chdir("/")); }
  std::string dir_;
};
