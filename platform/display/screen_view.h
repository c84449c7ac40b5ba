#pragma once
// What a front end may show, read-only: handed over with each frame
// (front_end.h). The pixels come from RenderFrame (render.h) at frame_count;
// a front end that shows text as text reads the cells and the cursor here.
#include <cstdint>

struct ScreenView {
  uint32_t frame_count = 0;  // retrace starts so far: the blink phases drawn
  uint64_t retrace_us = 0;   // when the latest of them began
  int period_us = 0;         // frame time at the mode's refresh rate
  // Names the picture: equal numbers, the same picture (video memory,
  // colours, mode and the blink phases the screen shows, by one rule).
  uint64_t picture = 0;
  bool changed = true;  // the picture differs from that of the frame handed over before
  uint8_t mode = 0x03;  // the BIOS video mode
  bool text = true;     // a text mode: 80x25 cells, the cursor below
  const uint8_t* cells = nullptr;  // character, attribute; row after row
  bool cursor_shown = false;       // on the screen (not hidden, within it)
  int cursor_column = 0, cursor_row = 0;
  int cursor_first_line = 0, cursor_last_line = 0;  // of the 16-line cell
};

inline constexpr int kViewTextColumns = 80, kViewTextRows = 25;

// The screen as the card holds it now, at `frame_count` (picture, changed,
// retrace and period are the machine's to fill in).
ScreenView ScreenViewAt(uint32_t frame_count);
