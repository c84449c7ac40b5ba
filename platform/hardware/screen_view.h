#pragma once
// What a front end may show, read-only: handed over with each frame
// (front_end.h), built here from the card's state, with the rule of what the
// blink phases show. The pixels come from RenderFrame (display/render.h) at
// frame_count; a front end that shows text as text reads the cells and the
// cursor here.
#include <cstdint>

struct ScreenView {
  uint32_t frame_count = 0;  // retrace starts so far: the blink phases drawn
  uint64_t retrace_us = 0;   // when the latest of them began
  int period_us = 0;         // frame time at the mode's refresh rate
  // Names the picture: equal numbers, the same picture (video memory,
  // colours, mode and the blink phases the screen shows, by one rule).
  uint64_t picture = 0;
  bool changed = true;             // the picture differs from that of the frame handed over before
  uint8_t mode = 0x03;             // the BIOS video mode
  bool text = true;                // a text mode: 80x25 cells, the cursor below
  const uint8_t* cells = nullptr;  // character, attribute; row after row
  bool cursor_shown = false;       // on the screen (not hidden, within it)
  int cursor_column = 0, cursor_row = 0;
  int cursor_first_line = 0, cursor_last_line = 0;  // of the 16-line cell
};

inline constexpr int kViewTextColumns = 80, kViewTextRows = 25;

// The screen as the card holds it now, at `frame_count` (picture, changed,
// retrace and period are the machine's to fill in).
ScreenView ScreenViewAt(uint32_t frame_count);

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
// A DAC entry (three 6-bit values) as 0x00RRGGBB.
uint32_t DacColourRgb(const uint8_t* rgb);
