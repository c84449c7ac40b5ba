/*
 * Decodes a run-length PCX picture line by line into video memory. The header fixes the video
 * mode, the last visible row and one of three line writers; then the mode is set, version 5
 * colours are loaded, and rows are decoded and drawn in turn. The position in the block buffer and
 * the fill count of the line buffer carry over from row to row, so rows must be decoded in order
 * with none skipped. A read failure stays pending until the next CheckIo, which reports it through
 * FatalError.
 */
#include "pcx/pcx_decoder.h"

#include <algorithm>
#include <cstring>

#include "pcx/pcx_file.h"
#include "platform/hardware/ports.h"
#include "platform/hardware/vga.h"
#include "platform/services/bios.h"

namespace {

constexpr uint8_t kMaxNameLength = 80;
constexpr uint16_t kHeaderSize = 128;
constexpr uint16_t kBlockSize = 4096;
constexpr int32_t kLineBufferSize = 4001;
constexpr uint8_t kPaletteMarker = 0x0C;
// The palette block: the marker byte and 256 entries of red, green, blue.
constexpr uint32_t kPaletteBlockSize = 1 + 768;

struct PcxHeaderFields {
  uint8_t manufacturer, version, encoding, bits_per_pixel;
  int16_t xmin, ymin, xmax, ymax;
  uint8_t palette16[48];  // 16 entries of 8-bit red, green, blue
  uint8_t planes;
  uint16_t bytes_per_line;
};

uint8_t HeaderBytes[kHeaderSize];
PcxHeaderFields PcxHeader;

enum class LineWriter { kVga, kPlanar, kCga };
uint8_t PictureMode = 0x13;
int16_t LastScreenRow = 199;
LineWriter PictureWriter = LineWriter::kVga;

// The 16 attribute palette registers, then the border colour.
uint8_t PaletteRegisters[17];

uint8_t BlockBuffer[kBlockSize];
// Starting at the block size marks the buffer as used up, so the first NextByte reads from the
// file.
uint16_t BlockPos = kBlockSize;
uint8_t CurrentByte = 0;
// Holds one scan line, its planes one after another.
uint8_t LineBuffer[kLineBufferSize];
// Counts beyond LineBuffer, so a header with very long lines is decoded in
// full (and clipped) rather than wrapping.
int32_t LineFill = 0;

// Header words are stored low byte first: 0x3F 0x01 gives 0x013F, or 319.
uint16_t Word(int offset) {
  return static_cast<uint16_t>(HeaderBytes[offset] | HeaderBytes[offset + 1] << 8);
}

void DecodeHeader() {
  PcxHeader.manufacturer = HeaderBytes[0];
  PcxHeader.version = HeaderBytes[1];
  PcxHeader.encoding = HeaderBytes[2];
  PcxHeader.bits_per_pixel = HeaderBytes[3];
  PcxHeader.xmin = static_cast<int16_t>(Word(4));
  PcxHeader.ymin = static_cast<int16_t>(Word(6));
  PcxHeader.xmax = static_cast<int16_t>(Word(8));
  PcxHeader.ymax = static_cast<int16_t>(Word(10));
  std::memcpy(PcxHeader.palette16, &HeaderBytes[16], sizeof PcxHeader.palette16);
  PcxHeader.planes = HeaderBytes[65];
  PcxHeader.bytes_per_line = Word(66);
}

void RejectPicture(const char* message) {
  ClosePictureFile();
  FatalError(ShortString::From(message));
}

// Picture width in pixels, in 16-bit arithmetic as the header holds it.
int16_t PictureWidth() {
  return static_cast<int16_t>(PcxHeader.xmax - PcxHeader.xmin + 1);
}

bool ChoosePictureMode() {
  const uint8_t planes = PcxHeader.planes, bits = PcxHeader.bits_per_pixel;
  if (planes == 4 && bits == 1) {
    // The difference is one less than the row count: 350 rows give 349 and stay in mode 10h, while
    // 351 go to the 480 rows of mode 12h.
    if (PcxHeader.ymax - PcxHeader.ymin > 349) {
      PictureMode = 0x12;
      LastScreenRow = 479;
    } else {
      PictureMode = 0x10;
      LastScreenRow = 349;
    }
    PictureWriter = LineWriter::kPlanar;
  } else if (planes == 1 && (bits == 1 || bits == 2)) {
    PictureMode = bits == 1 ? 0x06 : 0x04;
    LastScreenRow = 199;
    PictureWriter = LineWriter::kCga;
  } else if (planes == 1 && bits == 8) {
    PictureMode = 0x13;
    LastScreenRow = 199;
    PictureWriter = LineWriter::kVga;
  } else {
    return false;
  }
  return true;
}

void ReadVgaPalette() {
  const uint32_t size = PictureFileSize();
  CheckIo(kIoRead);
  // A file shorter than the block seeks far past its end, and the read fails.
  SeekPictureFile(size - kPaletteBlockSize);
  CheckIo(kIoRead);
  uint8_t marker = 0;
  ReadPictureExact(&marker, 1);
  CheckIo(kIoRead);
  if (marker == kPaletteMarker) {
    ReadPictureExact(PicturePalette.data(), 768);
    CheckIo(kIoRead);
  }
  // The pixel data starts right after the header, so the file has to go back there before decoding
  // begins.
  SeekPictureFile(kHeaderSize);
  CheckIo(kIoRead);
}

void ReadPcxHeader() {
  ReadPictureExact(HeaderBytes, kHeaderSize);
  CheckIo(kIoRead);
  DecodeHeader();
  if (PcxHeader.manufacturer != 10 || PcxHeader.encoding != 1)
    RejectPicture("This is not a valid PCX image file.");
  if (!ChoosePictureMode())
    RejectPicture("PCX file is in wrong format - It must be a CGA, EGA, VGA, or MCGA image");
  if (PictureMode == 0x13 && PcxHeader.version == 5) ReadVgaPalette();
  // Both are reset so that a run or block left over from an earlier picture can't leak into this
  // one.
  LineFill = 0;
  BlockPos = kBlockSize;
}

void LoadDacFromPicturePalette() {
  BiosSetDacBlock(0, 256, PicturePalette.data());
}

void LoadPictureColours() {
  switch (PictureMode) {
    case 0x13:
      // Scales 8-bit colours to the DAC's 6 bits, 255 becoming 63. This works in place, so a
      // second pass over the same table would darken it.
      for (uint8_t& value : PicturePalette) value >>= 2;
      LoadDacFromPicturePalette();
      break;
    case 0x12:
      // Attribute register i points at DAC entry i, so the header's 16 colours can go straight
      // into the first 16 entries.
      for (int i = 0; i < 16; ++i) PaletteRegisters[i] = static_cast<uint8_t>(i);
      PaletteRegisters[16] = 0;
      BiosSetAllPaletteRegisters(PaletteRegisters);
      for (int i = 0; i < 48; ++i) PicturePalette[i] = PcxHeader.palette16[i] >> 2;
      LoadDacFromPicturePalette();
      break;
    default:
      // Two bits each of red, green and blue into one register value; the
      // EGA reads such a value as rgbRGB, so the colours come out mixed up.
      for (int i = 0; i < 16; ++i) {
        const uint8_t* rgb = &PcxHeader.palette16[i * 3];
        PaletteRegisters[i] =
            static_cast<uint8_t>((rgb[0] / 64) * 16 + (rgb[1] / 64) * 4 + rgb[2] / 64);
      }
      PaletteRegisters[16] = 0;
      BiosSetAllPaletteRegisters(PaletteRegisters);
      break;
  }
}

void NextByte() {
  if (BlockPos == kBlockSize) {
    ReadPictureCounted(BlockBuffer, kBlockSize);
    BlockPos = 0;
  }
  CurrentByte = BlockBuffer[BlockPos++];
}

// Fills part of LineBuffer; whatever lies beyond its end is dropped.
void FillLine(int32_t from, int32_t count, uint8_t value) {
  if (count <= 0 || from >= kLineBufferSize) return;
  // With 20 bytes wanted from 3990, end is 4001 and 11 are written.
  const int32_t end = std::min(from + count, kLineBufferSize);
  std::memset(LineBuffer + from, value, static_cast<size_t>(end - from));
}

// A run may cross the end of a line. With 320 bytes to a line, a run of 20 starting at 310 leaves
// LineFill at 10 after the subtraction, and the next call writes those 10 first, so CurrentByte
// must survive between calls. A leftover at least as long as the line skips the loop, and what
// remains of it is carried on again.
void DecodeScanLine() {
  const uint16_t line_length = static_cast<uint16_t>(PcxHeader.planes * PcxHeader.bytes_per_line);
  // The part of a run that went past the end of the previous scan line.
  if (LineFill != 0) FillLine(0, LineFill, CurrentByte);
  while (LineFill < line_length) {
    NextByte();
    const uint8_t b = CurrentByte;
    // The top two bits mark a run and the low six give its length: 0xC5 0x20 stands for five bytes
    // of 0x20. A single pixel of 0xC0 or more therefore has to be stored as a run of one.
    if (b >= 0xC0) {
      const int32_t run = b & 0x3F;
      NextByte();
      FillLine(LineFill, run, CurrentByte);
      LineFill += run;
    } else {
      if (LineFill < kLineBufferSize) LineBuffer[LineFill] = b;
      // Counts even when the byte is dropped; otherwise a line longer than the buffer would never
      // reach line_length.
      ++LineFill;
    }
  }
  CheckIo(kIoRead);
  LineFill -= line_length;
}

// The bytes of LineBuffer from `from` on, at most `count`, that the buffer holds.
int32_t HeldBytes(int32_t from, int32_t count) {
  // From 3990 with 80 wanted this gives 11; from 4100 it gives 0, not a negative count.
  return std::clamp(kLineBufferSize - from, int32_t{0}, count);
}

void ShowLineVga(int32_t row) {
  const int32_t bytes = std::min<int32_t>(PictureWidth(), 320);
  if (bytes > 0)
    MemWrite(kSegmentGraphics, static_cast<uint16_t>(row * 320), LineBuffer,
             static_cast<size_t>(bytes));
}

void ShowLinePlanar(int32_t row) {
  // Graphics register 5 set to 0 selects write mode 0, so plain byte writes go to the planes
  // enabled below.
  PortOut(kPortGraphicsIndex, 5);
  PortOut(kPortGraphicsIndex + 1, 0);
  const uint16_t width = static_cast<uint16_t>(PictureWidth());
  uint16_t bytes = static_cast<uint16_t>(width + 7) / 8;
  uint16_t spare = width & 7;
  if (bytes >= 80) {
    bytes = 80;
    spare = 0;
  }
  // Clears the padding bits to the right of the picture: a width of 300 takes 38 bytes with 4
  // pixels in the last, so the mask is 0xF0.
  const uint8_t mask = spare != 0 ? static_cast<uint8_t>(0xFF << (8 - spare)) : 0xFF;
  for (int plane = 0; plane < PcxHeader.planes; ++plane) {
    const int32_t start = plane * PcxHeader.bytes_per_line;
    const int32_t last = start + bytes - 1;
    if (bytes > 0 && last < kLineBufferSize) LineBuffer[last] &= mask;
    PortOut(kPortSequencerIndex, 2);
    // The map mask lets one plane through at a time, since the planes share the same address.
    PortOut(kPortSequencerIndex + 1, static_cast<uint8_t>(1 << plane));
    const int32_t held = HeldBytes(start, bytes);
    if (held > 0)
      MemWrite(kSegmentGraphics, static_cast<uint16_t>(row * 80), LineBuffer + start,
               static_cast<size_t>(held));
  }
  // Enables all four planes again, so that later writes aren't confined to the last one drawn.
  PortOut(kPortSequencerIndex, 2);
  PortOut(kPortSequencerIndex + 1, 0x0F);
}

void ShowLineCga(int32_t row) {
  const int bits = PcxHeader.bits_per_pixel;
  const int per_byte = 8 / bits;
  const int pixel_mask = per_byte == 8 ? 7 : 3;
  const int width = PictureWidth();
  int used = width & pixel_mask;
  int bytes = (width + pixel_mask) / per_byte;
  if (bytes > 80) {
    bytes = 80;
    used = 0;
  }
  if (bytes <= 0) return;
  // At 2 bits a pixel, a width of 10 takes 3 bytes with 2 pixels in the last, so the shift is 4
  // and the mask 0xF0.
  if (used != 0) LineBuffer[bytes - 1] &= static_cast<uint8_t>(0xFF << (8 - bits * used));
  // CGA memory keeps even rows in one 8 KB bank and odd rows in the next: row 5 lands at 0x2000 +
  // 2 * 80 = 0x20A0.
  const uint16_t offset = static_cast<uint16_t>((row & 1) * 0x2000 + (row / 2) * 80);
  MemWrite(kSegmentText, offset, LineBuffer, static_cast<size_t>(bytes));
}

void ShowLine(int32_t row) {
  // Rows keep their own number as the screen row; those off the screen are decoded only.
  if (row < 0 || row > LastScreenRow) return;
  switch (PictureWriter) {
    case LineWriter::kVga:
      ShowLineVga(row);
      break;
    case LineWriter::kPlanar:
      ShowLinePlanar(row);
      break;
    case LineWriter::kCga:
      ShowLineCga(row);
      break;
  }
}

}  // namespace

void LoadPcxPicture(const ShortString& name) {
  // Set before the open, because OpenPictureFile takes the name from here and CheckIo adds it to
  // its error report.
  CurrentFileName = name;
  if (CurrentFileName.length > kMaxNameLength) CurrentFileName.length = kMaxNameLength;
  OpenPictureFile();
  CheckIo(kIoOpen);
  ReadPcxHeader();
  BiosSetVideoMode(PictureMode);
  // Has to follow the mode set, which loads the BIOS default colours; pictures of other versions
  // keep those defaults.
  if (PcxHeader.version == 5) LoadPictureColours();
  // Stops one screen height after ymin. In mode 13h, ymin 50 and ymax 300 give row 249, and rows
  // 200 to 249 are decoded but not drawn.
  const int32_t last_row = std::min<int32_t>(PcxHeader.ymin + LastScreenRow, PcxHeader.ymax);
  for (int32_t row = PcxHeader.ymin; row <= last_row; ++row) {
    DecodeScanLine();
    ShowLine(row);
  }
  ClosePictureFile();
  CheckIo(kIoClose);
}
