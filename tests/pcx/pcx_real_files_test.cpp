// Pictures that nobody in the project wrote: made at test time by netpbm's
// ppmtopcx and ImageMagick, decoded by us and, independently, by Pillow (or
// netpbm's pcxtoppm for the 2-bit layout, which Pillow does not read), then
// compared pixel for pixel and colour for colour.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/pcx/pcx_fixture.h"

namespace {

// Runs the command through the shell and reports whether its exit status was zero. The parentheses
// put it in a subshell, so the output of the whole command is discarded while a redirection inside
// it, such as "> ref.ppm", still writes its file.
bool Succeeds(const std::string& command) {
  return std::system(("( " + command + " ) >/dev/null 2>&1").c_str()) == 0;
}

// Debian's own python3 carries python3-pil even where another python3 comes first.
std::string PythonWithPillow() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    if (Succeeds(std::string(python) + " -c 'import PIL'")) return python;
  }
  return "";
}

bool HaveTool(const char* name) {
  // "command -v" is built into the shell and searches PATH, so the tool is found without being
  // run.
  return Succeeds(std::string("command -v ") + name);
}

struct Rgb {
  uint8_t r, g, b;
};

// A test image of `colours` distinct colours in a pattern with edges,
// diagonals and single pixels, written as binary PPM.
std::vector<int> WritePpm(const std::string& path, int width, int height, int colours,
                          std::vector<Rgb>& palette) {
  palette.clear();
  // The seed depends on nothing but the arguments, so a case gets the same image on every run and
  // a failure can be repeated.
  uint32_t seed = static_cast<uint32_t>(width * 31 + height * 7 + colours);
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
    // steps.
    return static_cast<uint8_t>(seed >> 16);
  };
  while (static_cast<int>(palette.size()) < colours) {
    const Rgb c{next(), next(), next()};
    bool fresh = true;
    for (const Rgb& p : palette) fresh = fresh && (p.r != c.r || p.g != c.g || p.b != c.b);
    // Duplicates are dropped so that a colour stands for exactly one index; otherwise looking a
    // colour up could give a different index from the one drawn.
    if (fresh) palette.push_back(c);
  }
  std::vector<int> indices(width * height);
  std::string out = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // With 16 colours, x = 7 and y = 4 give 2 + 2 + 28 % 5 + 0 = 7; with 4 colours the same
      // pixel wraps to 3.
      const int i = (x / 3 + y / 2 + (x * y) % 5 + (x == y ? 1 : 0)) % colours;
      indices[y * width + x] = i;
      out.push_back(static_cast<char>(palette[i].r));
      out.push_back(static_cast<char>(palette[i].g));
      out.push_back(static_cast<char>(palette[i].b));
    }
  }
  WriteFile(path, out);
  return indices;
}

// What the independent decoder saw: size, colour indices, and the palette
// it read (empty for 1-bit pictures, which Pillow reads without colours).
struct Reference {
  // Indices run row by row from the top, width * height of them, one byte per pixel whatever the
  // depth of the file.
  int width = 0, height = 0;
  std::vector<uint8_t> indices;
  std::vector<uint8_t> palette;
};

// Writes one text line with width, height and palette size, then the raw indices and the raw
// palette. One-bit pixels come out of the conversion as 0 or 255 and are divided down to 0 or 1.
// Any other image mode exits with an error, which makes the decode fail.
const char kPillowDump[] = R"(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
im.load()
if im.mode == '1':
    indices = bytes(v // 255 for v in im.convert('L').tobytes())
    palette = b''
elif im.mode == 'P':
    indices = im.tobytes()
    palette = bytes(im.getpalette())
else:
    sys.exit('mode ' + im.mode)
with open(sys.argv[2], 'wb') as out:
    out.write(b'%d %d %d\n' % (im.size[0], im.size[1], len(palette)))
    out.write(indices)
    out.write(palette)
)";

bool DecodeWithPillow(const std::string& python, const std::string& pcx, Reference& ref) {
  WriteFile("dump.py", kPillowDump);
  if (!Succeeds(python + " dump.py " + pcx + " ref.bin")) return false;
  const std::string bytes = ReadFile("ref.bin");
  std::istringstream head(bytes);
  size_t palette_size = 0;
  head >> ref.width >> ref.height >> palette_size;
  // The text line holds just digits and spaces, so the first newline ends it, even though the
  // binary data after it may contain more.
  const size_t start = bytes.find('\n') + 1;
  const size_t pixels = static_cast<size_t>(ref.width) * ref.height;
  // The sizes must add up before the slices below are taken: for 320x200 with 768 palette bytes,
  // 12 + 64000 + 768 = 64780.
  if (bytes.size() != start + pixels + palette_size) return false;
  ref.indices.assign(bytes.begin() + start, bytes.begin() + start + pixels);
  ref.palette.assign(bytes.begin() + start + pixels, bytes.end());
  return true;
}

// pcxtoppm gives colours; the header's palette turns them back into indices.
bool DecodeWithPcxToPpm(const std::string& pcx, Reference& ref) {
  if (!Succeeds("pcxtoppm " + pcx + " > ref.ppm")) return false;
  const std::string ppm = ReadFile("ref.ppm");
  std::istringstream head(ppm);
  std::string magic;
  int maxval = 0;
  head >> magic >> ref.width >> ref.height >> maxval;
  if (magic != "P6" || maxval != 255) return false;
  const size_t pixels = static_cast<size_t>(ref.width) * ref.height;
  // The pixels are the last width * height * 3 bytes, so counting back from the end avoids
  // measuring the text header.
  const size_t start = ppm.size() - pixels * 3;
  const std::string file = ReadFile(pcx);
  // Byte 3 of the header is bits per pixel and byte 65 the number of planes: 2 bits in 1 plane
  // give 1 << 2 = 4 colours.
  const int colours = 1 << (file[3] * file[65]);
  ref.indices.resize(pixels);
  for (size_t i = 0; i < pixels; ++i) {
    int found = -1;
    // Header colours start at byte 16, three bytes apiece, so colour 2 is at byte 22. The lowest
    // matching index wins.
    for (int c = 0; c < colours && found < 0; ++c) {
      if (ppm.compare(start + i * 3, 3, file, 16 + c * 3, 3) == 0) found = c;
    }
    if (found < 0) return false;
    ref.indices[i] = static_cast<uint8_t>(found);
  }
  return true;
}

// Reads a pixel back as a colour index, using the memory layout of the mode the loader has set.
// The default branch serves mode 06h, with one bit per pixel.
int ScreenPixel(int x, int y) {
  switch (Vga.mode) {
    case 0x13:
      return Vga.linear[y * 320 + x];
    case 0x10:
    case 0x12:
      return PlanarPixel(x, y);
    case 0x04:
      return CgaPixel(x, y, 2);
    default:
      return CgaPixel(x, y, 1);
  }
}

// Packs a colour into 0 to 63 by cutting each 8-bit part to two bits: 170, 85, 0 become 2, 1, 0
// and give 2 * 16 + 1 * 4 + 0 = 36.
uint8_t RegisterFor(const uint8_t* rgb) {
  return static_cast<uint8_t>((rgb[0] / 64) * 16 + (rgb[1] / 64) * 4 + rgb[2] / 64);
}

// The mode, bits and planes are expectations that the test checks, not settings passed to the
// encoder.
struct RealCase {
  const char* name;
  const char* encoder;  // command; {in} and {out} are replaced
  int width, height, colours;
  uint8_t mode;
  int bits, planes;
  bool pillow;  // else pcxtoppm
};

void PrintTo(const RealCase& c, std::ostream* os) {
  *os << c.name;
}

// The pattern must contain both placeholders, since replace throws when find comes back with npos.
std::string Command(std::string pattern, const std::string& in, const std::string& out) {
  pattern.replace(pattern.find("{in}"), 4, in);
  pattern.replace(pattern.find("{out}"), 5, out);
  return pattern;
}

// PcxTest already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class PcxRealFileTest : public PcxTest, public ::testing::WithParamInterface<RealCase> {};

TEST_P(PcxRealFileTest, MatchesAnIndependentDecoder) {
  const RealCase& c = GetParam();
  // The first word of the encoder command is the program to look for.
  const std::string tool = std::string(c.encoder).substr(0, std::string(c.encoder).find(' '));
  if (!HaveTool(tool.c_str())) GTEST_SKIP() << tool << " is not installed (netpbm, imagemagick)";
  const std::string python = PythonWithPillow();
  if (c.pillow && python.empty()) GTEST_SKIP() << "no python3 with Pillow (python3-pil)";
  if (!c.pillow && !HaveTool("pcxtoppm")) GTEST_SKIP() << "pcxtoppm is not installed (netpbm)";

  std::vector<Rgb> colours;
  const std::vector<int> source = WritePpm("in.ppm", c.width, c.height, c.colours, colours);
  ASSERT_TRUE(Succeeds(Command(c.encoder, "in.ppm", "real.pcx"))) << c.encoder;
  const std::string file = ReadFile("real.pcx");
  ASSERT_GE(file.size(), 128u);
  // Checked before decoding, so that an encoder picking another depth fails here and not as a
  // puzzling pixel difference.
  ASSERT_EQ(file[3], c.bits) << "the encoder chose another layout";
  ASSERT_EQ(file[65], c.planes) << "the encoder chose another layout";

  Reference ref;
  ASSERT_TRUE(c.pillow ? DecodeWithPillow(python, "real.pcx", ref)
                       : DecodeWithPcxToPpm("real.pcx", ref));
  ASSERT_EQ(ref.width, c.width);
  ASSERT_EQ(ref.height, c.height);

  // Cleared first, so the palette comparison for mode 13h cannot pass on colours left by an
  // earlier load.
  PicturePalette.fill(0);
  ASSERT_FALSE(LoadPicture("real.pcx").ended) << TextRow(2);
  ASSERT_EQ(Vga.mode, c.mode);
  const ModeInfo screen = CurrentModeInfo();
  int mismatches = 0;
  for (int y = 0; y < std::min(c.height, screen.height); ++y) {
    for (int x = 0; x < std::min(c.width, screen.width); ++x) {
      const int ours = ScreenPixel(x, y), theirs = ref.indices[y * c.width + x];
      // The short circuit counts every mismatch but prints just the first five; the total is
      // checked after the loops.
      if (ours != theirs && ++mismatches <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << ": " << ours << " vs " << theirs;
    }
    // Right of the picture the screen stays clear.
    for (int x = c.width; x < screen.width; ++x) {
      if (ScreenPixel(x, y) != 0 && ++mismatches <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << " right of the picture";
    }
  }
  EXPECT_EQ(mismatches, 0);

  // The independent decoder also agrees with the image that went in.
  const uint8_t* ref_palette = ref.palette.empty() ? nullptr : ref.palette.data();
  if (ref_palette != nullptr) {
    // Compared by colour because an encoder may number its palette differently. Pixel 0,0 lies on
    // the diagonal, so its source index is 1.
    const Rgb& first = colours[source[0]];
    const uint8_t* seen = &ref_palette[ref.indices[0] * 3];
    EXPECT_EQ(seen[0], first.r);
    EXPECT_EQ(seen[1], first.g);
    EXPECT_EQ(seen[2], first.b);
  }

  switch (c.mode) {
    case 0x13:
      ASSERT_EQ(ref.palette.size(), 768u);
      for (int i = 0; i < 768; ++i) {
        // The DAC holds six bits per part, so 255 becomes 63.
        ASSERT_EQ(PicturePalette[i], ref.palette[i] >> 2) << i;
        ASSERT_EQ(Vga.dac[i / 3][i % 3], ref.palette[i] >> 2) << i;
      }
      break;
    case 0x12:
      ASSERT_GE(ref.palette.size(), 48u);
      // In this mode the registers map straight through and the colours sit in DAC entries 0 to
      // 15; in mode 10h below, the registers themselves carry the colours.
      for (int i = 0; i < 16; ++i) EXPECT_EQ(Vga.palette_registers[i], i);
      for (int i = 0; i < 48; ++i) EXPECT_EQ(Vga.dac[i / 3][i % 3], ref.palette[i] >> 2) << i;
      break;
    case 0x10:
      ASSERT_GE(ref.palette.size(), 48u);
      for (int i = 0; i < 16; ++i)
        EXPECT_EQ(Vga.palette_registers[i], RegisterFor(&ref.palette[i * 3])) << i;
      break;
    default:
      break;  // no independent decoder reads CGA header colours as the loader does
  }
}

// Widths such as 633, 637 and 317 end partway through a byte (633 = 79 * 8 + 1), which exercises
// the last byte of a row and the clear strip beside it.
const RealCase kRealCases[] = {
    {"OneBitCga", "ppmtopcx {in} > {out}", 633, 200, 2, 0x06, 1, 1, true},
    {"TwoBitCga", "ppmtopcx -packed {in} > {out}", 317, 200, 4, 0x04, 2, 1, false},
    {"FourPlanes350Lines", "ppmtopcx -planes=4 {in} > {out}", 637, 350, 16, 0x10, 1, 4, true},
    {"FourPlanes480Lines", "ppmtopcx -planes=4 {in} > {out}", 640, 480, 16, 0x12, 1, 4, true},
    {"FourPlanesFewColours", "ppmtopcx -planes=4 {in} > {out}", 600, 400, 5, 0x12, 1, 4, true},
    {"EightBitNetpbm", "ppmtopcx -8bit {in} > {out}", 320, 200, 200, 0x13, 8, 1, true},
    {"EightBitNetpbmSmall", "ppmtopcx -8bit {in} > {out}", 211, 97, 9, 0x13, 8, 1, true},
    {"EightBitImageMagick", "convert {in} -type Palette pcx:{out}", 301, 173, 180, 0x13, 8, 1,
     true},
};

// GoogleTest builds test names from these, so they must be unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(Encoders, PcxRealFileTest, ::testing::ValuesIn(kRealCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The shipped picture, read by Pillow: our encoder's file is a PCX file as
// others read it, and we decode it the same way.
TEST_F(PcxTest, ShippedPictureMatchesPillow) {
  const std::string python = PythonWithPillow();
  if (python.empty()) GTEST_SKIP() << "no python3 with Pillow (python3-pil)";
  CopyFile("intro1.da2", dir_);
  Reference ref;
  ASSERT_TRUE(DecodeWithPillow(python, "intro1.da2", ref));
  ASSERT_EQ(ref.width, 320);
  ASSERT_EQ(ref.height, 200);
  ASSERT_FALSE(LoadPicture("intro1.da2").ended) << TextRow(2);
  ASSERT_EQ(Vga.mode, 0x13);
  // 64000 is 320 * 200; both sides store rows of 320 bytes without gaps, so one running index
  // serves for both.
  for (int i = 0; i < 64000; ++i) ASSERT_EQ(Vga.linear[i], ref.indices[i]) << i;
  ASSERT_EQ(ref.palette.size(), 768u);
  for (int i = 0; i < 768; ++i) ASSERT_EQ(Vga.dac[i / 3][i % 3], ref.palette[i] >> 2) << i;
}

}  // namespace
