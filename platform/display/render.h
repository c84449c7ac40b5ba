#pragma once
// The one renderer: turns video memory, mode, palette registers and DAC into
// an RGB picture, for every front end, snapshot and benchmark.
#include <cstdint>

#include "platform/hardware/screen_view.h"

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
// Writes the frame as a PNG file; false on failure.
bool WriteFramePng(const Frame& frame, const char* path);
