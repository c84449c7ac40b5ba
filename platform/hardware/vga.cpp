/*
 * Models the VGA as one shared state, Vga, that port writes, memory accesses and mode changes act
 * on. The current mode decides which array an address in the graphics window reaches, so
 * VgaSetMode comes before any drawing. Registers are reached in two steps, an index first and then
 * its data, and the colour table takes three data bytes an entry. Changes made through these
 * functions move Vga.changes on, which the machine compares to tell whether the picture is new.
 */
#include "platform/hardware/vga.h"

#include <cstring>

VgaState Vga;

namespace {

// 400-line modes (and the 200-line ones, double-scanned) run at 70 Hz, the
// 480-line mode at 60 Hz: 449 or 525 lines at 31.47 kHz.
constexpr int kPeriod70HzUs = 14268;
constexpr int kPeriod60HzUs = 16683;

bool PlanarMode() {
  return Vga.mode == 0x10 || Vga.mode == 0x12 || Vga.mode == 0x0D || Vga.mode == 0x0E;
}

// Counts writes, not differences: storing the value already there also makes the picture count as
// changed.
void Touch() {
  ++Vga.changes;
}

// Physical address ranges the emulated PC has.
constexpr uint32_t kGraphicsBase = 0xA0000, kTextBase = 0xB8000, kRomFontBase = 0xFFA6E;

// Routes one byte by physical address. Writes that land nowhere, the ROM font included, return
// early and so do not count as a change.
void WriteByte(uint32_t address, uint8_t value) {
  if (address >= kGraphicsBase && address < kGraphicsBase + 0x10000) {
    const uint32_t offset = address - kGraphicsBase;
    if (Vga.mode == 0x13) {
      Vga.linear[offset] = value;
    } else if (PlanarMode()) {
      for (int p = 0; p < 4; ++p) {
        // Each set bit of the map mask lets the byte into one plane: mask 05h stores it in planes
        // 0 and 2 at the same offset.
        if (Vga.map_mask & (1 << p)) Vga.planes[p][offset] = value;
      }
    } else {
      return;  // not decoded in the text and CGA modes
    }
  } else if (address >= kTextBase && address < kTextBase + 0x8000) {
    // This window answers in every mode; the CGA graphics modes keep their pixels in the same
    // array as the text.
    Vga.text_memory[address - kTextBase] = value;
  } else {
    return;
  }
  Touch();
}

uint8_t ReadByte(uint32_t address) {
  if (address >= kGraphicsBase && address < kGraphicsBase + 0x10000) {
    const uint32_t offset = address - kGraphicsBase;
    if (Vga.mode == 0x13) return Vga.linear[offset];
    // The map mask governs writes only; a read takes plane 0.
    if (PlanarMode()) return Vga.planes[0][offset];
    return 0xFF;  // nothing answers there
  }
  if (address >= kTextBase && address < kTextBase + 0x8000)
    return Vga.text_memory[address - kTextBase];
  if (address >= kRomFontBase && address < kRomFontBase + sizeof kRomFont8x8) {
    return kRomFont8x8[address - kRomFontBase];
  }
  return 0;
}

// B800h:00A0h gives B8000h + A0h = B80A0h. The sum is not cut to 20 bits, so FFFFh:FFFFh gives
// 10FFEFh, which lies outside every range above.
uint32_t Physical(uint16_t segment, uint16_t offset) {
  return (static_cast<uint32_t>(segment) << 4) + offset;
}

}  // namespace

// The machine takes its retrace period from here. The 200-line modes report the lines a program
// draws, not the doubled ones on the screen.
ModeInfo CurrentModeInfo() {
  switch (Vga.mode) {
    case 0x13:
    case 0x04:
    case 0x05:
      return {320, 200, false, kPeriod70HzUs};
    case 0x06:
      return {640, 200, false, kPeriod70HzUs};
    case 0x10:
      return {640, 350, false, kPeriod70HzUs};
    case 0x12:
      return {640, 480, false, kPeriod60HzUs};
    default:
      return {720, 400, true, kPeriod70HzUs};
  }
}

void VgaPortOut(uint16_t port, uint8_t value) {
  switch (port) {
    case kPortSequencerIndex:
      Vga.sequencer_index = value;
      break;
    case kPortSequencerIndex + 1:
      // The index must already be selected. PortOutWord does both in order: 0402h sent to the
      // index port selects register 2, then sets the mask to 4, plane 2 alone.
      if (Vga.sequencer_index == 2) Vga.map_mask = value & 0x0F;
      break;
    case kPortGraphicsIndex:
      Vga.graphics_index = value;
      break;
    case kPortGraphicsIndex + 1:
      if (Vga.graphics_index == 5) Vga.graphics_mode = value;
      break;
    case kPortDacReadIndex:
      Vga.dac_read_index = value;
      // Choosing an entry restarts at red. Reading and writing keep separate indices and counters,
      // so one sequence can interrupt the other.
      Vga.dac_read_component = 0;
      break;
    case kPortDacWriteIndex:
      Vga.dac_write_index = value;
      Vga.dac_write_component = 0;
      break;
    case kPortDacData:
      // The DAC takes an entry once all three components have arrived, then
      // moves on to the next entry.
      Vga.dac_latch[Vga.dac_write_component++] = value & 0x3F;
      if (Vga.dac_write_component == 3) {
        std::memcpy(Vga.dac[Vga.dac_write_index], Vga.dac_latch, 3);
        ++Vga.dac_write_index;
        Vga.dac_write_component = 0;
        // Once an entry, not once a byte: a half-sent colour is not on the screen yet.
        Touch();
      }
      break;
    default:
      break;
  }
}

uint8_t VgaPortIn(uint16_t port) {
  switch (port) {
    case kPortDacData: {
      // Reading has a side effect: three reads give red, green and blue, then the index moves to
      // the next entry.
      const uint8_t v = Vga.dac[Vga.dac_read_index][Vga.dac_read_component++];
      if (Vga.dac_read_component == 3) {
        ++Vga.dac_read_index;
        Vga.dac_read_component = 0;
      }
      return v;
    }
    case kPortSequencerIndex + 1:
      return Vga.sequencer_index == 2 ? Vga.map_mask : 0;
    case kPortGraphicsIndex + 1:
      return Vga.graphics_index == 5 ? Vga.graphics_mode : 0;
    default:
      return 0xFF;
  }
}

void MemWrite(uint16_t segment, uint16_t offset, const void* source, size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(source);
  const uint32_t base = Physical(segment, offset);
  // The address runs on linearly from the base, so a block that passes offset FFFFh continues into
  // the memory after it instead of wrapping to the segment's start. Each byte is routed on its
  // own.
  for (size_t i = 0; i < count; ++i) WriteByte(static_cast<uint32_t>(base + i), bytes[i]);
}

void MemRead(uint16_t segment, uint16_t offset, void* target, size_t count) {
  auto* bytes = static_cast<uint8_t*>(target);
  const uint32_t base = Physical(segment, offset);
  for (size_t i = 0; i < count; ++i) bytes[i] = ReadByte(static_cast<uint32_t>(base + i));
}

void MemPoke(uint16_t segment, uint16_t offset, uint8_t value) {
  WriteByte(Physical(segment, offset), value);
}

uint8_t MemPeek(uint16_t segment, uint16_t offset) {
  return ReadByte(Physical(segment, offset));
}

namespace {

// The EGA's 64 colours, bits 0-2 blue, green, red at 2/3 and bits 3-5 at 1/3.
void LoadEgaColours() {
  // Both bits of a component together give 42 + 21 = 63, the DAC's maximum. Entry 14h has bits 2
  // and 4 set: red 42, green 21, blue 0, which is brown.
  for (int i = 0; i < 64; ++i) {
    Vga.dac[i][0] = static_cast<uint8_t>(((i >> 2) & 1) * 42 + ((i >> 5) & 1) * 21);
    Vga.dac[i][1] = static_cast<uint8_t>(((i >> 1) & 1) * 42 + ((i >> 4) & 1) * 21);
    Vga.dac[i][2] = static_cast<uint8_t>((i & 1) * 42 + ((i >> 3) & 1) * 21);
  }
}

// The 200-line modes read bit 4 of a palette register as intensity, as a CGA
// monitor did; colour 6 is brown.
void LoadCgaColours() {
  for (int i = 0; i < 64; ++i) {
    const int rgb = i & 7, bright = (i >> 4) & 1;
    uint8_t r = static_cast<uint8_t>(((rgb >> 2) & 1) * 42 + bright * 21);
    uint8_t g = static_cast<uint8_t>(((rgb >> 1) & 1) * 42 + bright * 21);
    const uint8_t b = static_cast<uint8_t>((rgb & 1) * 42 + bright * 21);
    // Entry 06h would be 42, 42, 0, a dark yellow; halving green makes it brown. Entry 16h is
    // bright and stays yellow at 63, 63, 21.
    if (rgb == 6 && !bright) g = 21;
    Vga.dac[i][0] = r;
    Vga.dac[i][1] = g;
    Vga.dac[i][2] = b;
  }
}

// The VGA's default 256 colours: the 16 text colours, a grey ramp, then a
// 24-step hue wheel at three saturations for each of three brightnesses.
void LoadVga256Colours() {
  LoadEgaColours();
  const uint8_t first16[16] = {0, 1, 2, 3, 4, 5, 20, 7, 56, 57, 58, 59, 60, 61, 62, 63};
  uint8_t ega[64][3];
  // A copy, because entries 0-5 and 7 map to themselves and memcpy must not be given overlapping
  // source and target.
  std::memcpy(ega, Vga.dac, sizeof ega);
  for (int i = 0; i < 16; ++i) std::memcpy(Vga.dac[i], ega[first16[i]], 3);
  const uint8_t grey[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
  for (int i = 0; i < 16; ++i)
    Vga.dac[16 + i][0] = Vga.dac[16 + i][1] = Vga.dac[16 + i][2] = grey[i];
  static const uint8_t kLevels[9][5] = {
      {0, 16, 31, 47, 63}, {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63},
      {0, 7, 14, 21, 28},  {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28},
      {0, 4, 8, 12, 16},   {8, 10, 12, 14, 16},  {11, 12, 13, 15, 16}};
  // Level indices of red, green and blue around the wheel, from blue via red and green.
  static const uint8_t kWheel[24][3] = {
      {0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}, {4, 0, 3}, {4, 0, 2}, {4, 0, 1},
      {4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0}, {4, 4, 0}, {3, 4, 0}, {2, 4, 0}, {1, 4, 0},
      {0, 4, 0}, {0, 4, 1}, {0, 4, 2}, {0, 4, 3}, {0, 4, 4}, {0, 3, 4}, {0, 2, 4}, {0, 1, 4}};
  // Each block is a row of kLevels: three saturations, then the next brightness. Block 4, step 9
  // has level indices 4, 1, 0 and so puts 28, 17, 14 in entry 32 + 96 + 9 = 137. The last block
  // ends at entry 247.
  for (int block = 0; block < 9; ++block) {
    for (int h = 0; h < 24; ++h) {
      for (int c = 0; c < 3; ++c) Vga.dac[32 + block * 24 + h][c] = kLevels[block][kWheel[h][c]];
    }
  }
  for (int i = 248; i < 256; ++i) Vga.dac[i][0] = Vga.dac[i][1] = Vga.dac[i][2] = 0;
}

}  // namespace

// Clears only the memory the new mode shows and leaves the other arrays as they were. The retrace
// timing is not changed here; MachineModeChanged takes it from the new mode.
void VgaSetMode(uint8_t mode) {
  Vga.mode = mode;
  // The EGA and CGA loaders fill only entries 0-63, so without this the rest would keep the
  // previous mode's colours.
  std::memset(Vga.dac, 0, sizeof Vga.dac);
  static const uint8_t kStandard[16] = {0,    1,    2,    3,    4,    5,    0x14, 7,
                                        0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  std::memcpy(Vga.palette_registers, kStandard, 16);
  Vga.border = 0;
  switch (mode) {
    case 0x13:
      std::memset(Vga.linear, 0, sizeof Vga.linear);
      LoadVga256Colours();
      break;
    case 0x04:
    case 0x05: {
      std::memset(Vga.text_memory, 0, sizeof Vga.text_memory);
      static const uint8_t kCga4[16] = {0,    0x13, 0x15, 0x17, 2,    4,    6,    7,
                                        0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
      // Pixel values 0-3 pick the first four registers: black, then 13h, 15h and 17h, which
      // LoadCgaColours makes light cyan, light magenta and white.
      std::memcpy(Vga.palette_registers, kCga4, 16);
      LoadCgaColours();
      break;
    }
    case 0x06:
      std::memset(Vga.text_memory, 0, sizeof Vga.text_memory);
      // Every register but 0 becomes white, so a set pixel is white and a clear one black.
      std::memset(Vga.palette_registers, 0x17, 16);
      Vga.palette_registers[0] = 0;
      LoadCgaColours();
      break;
    case 0x10:
    case 0x12:
      std::memset(Vga.planes, 0, sizeof Vga.planes);
      LoadEgaColours();
      break;
    default:  // text: blanks in light grey on black
      // A number without a case above is stored as 03h, so Vga.mode can differ from the mode asked
      // for.
      Vga.mode = 0x03;
      for (size_t i = 0; i < sizeof Vga.text_memory; i += 2) {
        Vga.text_memory[i] = ' ';
        Vga.text_memory[i + 1] = 0x07;
      }
      LoadEgaColours();
      break;
  }
  Vga.map_mask = 0x0F;
  Vga.graphics_mode = 0;
  // A colour left half-sent before the change would otherwise shift the components of the next
  // one.
  Vga.dac_write_component = Vga.dac_read_component = 0;
  Vga.cursor_column = Vga.cursor_row = 0;
  Vga.cursor_shape = 0x0607;
  Touch();
}
