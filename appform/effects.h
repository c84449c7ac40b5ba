#pragma once
// Whole-screen changes through black, and the hardware text cursor.
#include <cstdint>

// A text screen image: 25 rows of 80 cells, each a character and its attribute,
// the layout of colour text video memory at B800h.
inline constexpr int kTextScreenBytes = 4000;
using TextScreen = uint8_t[kTextScreenBytes];

// Blacks the screen out at once, puts the image into video memory and fades it in.
void ShowScreen(const TextScreen& image);
// Fades the visible screen to black; video memory keeps the picture.
void FadeOut();
void CursorOn();
void CursorOff();
