#pragma once
// The one renderer: turns video memory, mode, palette registers and DAC into
// an RGB picture, for every front end, snapshot and benchmark.
#include <cstdint>

inline constexpr int kMaxFrameWidth = 720;
inline constexpr int kMaxFrameHeight = 480;

struct Frame {
  int width = 0, height = 0;                          // native size of the current mode
  uint32_t pixels[kMaxFrameWidth * kMaxFrameHeight];  // 0x00RRGGBB, row after row
};

// A 256-colour screen as it stands in video memory: its colour indices, row
// after row, and the colours they show.
struct IndexedScreen {
  int width = 0, height = 0;
  const uint8_t* indices = nullptr;
  uint32_t colours[256];  // 0x00RRGGBB
};

// Renders the current screen. `frame_count` sets the blink phases (cursor
// every 8 frames, blinking text every 16, as VGA does).
void RenderFrame(Frame& frame, uint32_t frame_count);
// In mode 13h, the screen as indices and colours (what RenderFrame would make
// of it, before the colours are looked up); false in every other mode.
bool IndexedScreenOf(IndexedScreen& screen);
// Text colour 0-15 through the palette registers and the DAC.
uint32_t TextColourRgb(uint8_t colour);
// Whether blinking text is in its visible phase / the cursor is shown.
bool BlinkVisible(uint32_t frame_count);
bool CursorBlinkOn(uint32_t frame_count);
// Which blink phases can change a dot of the screen as it is now: the
// cursor's when it covers a dot not already in its colour, the blinking
// text's when a blinking cell has a dot in a foreground unlike its background.
inline constexpr uint32_t kCursorBlinks = 1, kTextBlinks = 2;
uint32_t VisibleBlinks();
// The phases at `frame_count` of the blinks VisibleBlinks names: the picture
// can only differ between two frame counts where this differs.
uint32_t VisibleBlinkPhase(uint32_t frame_count);
// The first frame count after `frame_count` at which that phase changes; 0: never.
uint32_t NextBlinkChange(uint32_t frame_count);
// Cursor scan lines in the 16-line text cell; false when it is hidden.
bool CursorLines(int& first, int& last);
// Writes the frame as a PNG file; false on failure.
bool WriteFramePng(const Frame& frame, const char* path);
