#pragma once
// The emulated VGA card: video memory, the DAC, the attribute palette
// registers, sequencer and graphics controller, and the retrace status port.
#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kSegmentGraphics = 0xA000;  // modes 0Dh-13h
inline constexpr uint16_t kSegmentText = 0xB800;      // colour text and CGA modes
inline constexpr uint16_t kSegmentRom = 0xF000;
inline constexpr uint16_t kRomFontOffset = 0xFA6E;  // 8x8 font, codes 0-127

inline constexpr uint16_t kPortSequencerIndex = 0x3C4;
inline constexpr uint16_t kPortDacReadIndex = 0x3C7;
inline constexpr uint16_t kPortDacWriteIndex = 0x3C8;
inline constexpr uint16_t kPortDacData = 0x3C9;
inline constexpr uint16_t kPortGraphicsIndex = 0x3CE;
inline constexpr uint16_t kPortInputStatus = 0x3DA;
inline constexpr uint8_t kRetraceBit = 0x08;

struct VgaState {
  uint8_t mode = 0x03;
  uint8_t text_memory[0x8000];    // B800h: text cells, or the two CGA banks
  uint8_t planes[4][0x10000];     // A000h in the 16-colour modes
  uint8_t linear[0x10000];        // A000h in mode 13h
  uint8_t dac[256][3];            // 6-bit red, green, blue
  uint8_t palette_registers[16];  // attribute controller: colour -> DAC entry
  uint8_t border = 0;
  uint8_t dac_read_index = 0, dac_read_component = 0;
  uint8_t dac_write_index = 0, dac_write_component = 0;
  uint8_t dac_latch[3] = {};
  uint8_t sequencer_index = 0, map_mask = 0x0F;
  uint8_t graphics_index = 0, graphics_mode = 0;
  uint16_t cursor_shape = 0x0607;             // CH: start line (bit 5 hides), CL: end line
  uint8_t cursor_column = 0, cursor_row = 0;  // 0-based, as the BIOS keeps it
  uint32_t changes = 0;                       // bumped on every change that can alter the picture
};

extern VgaState Vga;

// Geometry of a video mode as the display shows it.
struct ModeInfo {
  int width, height;  // pixels (text: 720x400)
  bool text;
  int refresh_period_us;  // frame time at the mode's refresh rate
};
ModeInfo CurrentModeInfo();

// The card's own registers on the port bus (ports.h; 3DAh is the machine's).
void VgaPortOut(uint16_t port, uint8_t value);
uint8_t VgaPortIn(uint16_t port);

// Real-mode memory, segment:offset. Covers A000h (through the map mask in the
// planar modes), B800h and the ROM font; everything else reads 0 and ignores writes.
void MemWrite(uint16_t segment, uint16_t offset, const void* source, size_t count);
void MemRead(uint16_t segment, uint16_t offset, void* target, size_t count);
void MemPoke(uint16_t segment, uint16_t offset, uint8_t value);
uint8_t MemPeek(uint16_t segment, uint16_t offset);

// Mode set as the BIOS does it: memory cleared, default DAC and palette
// registers. The display timing follows through BiosSetVideoMode.
void VgaSetMode(uint8_t mode);
// Line-drawing characters extend into the ninth column of a text cell.
inline bool VgaWideGlyph(uint8_t c) {
  return c >= 0xC0 && c <= 0xDF;
}
// Fonts from the build (Debian's console fonts, in code page 437 order).
extern const uint8_t kTextFont8x16[256 * 16];
extern const uint8_t kRomFont8x8[128 * 8];
