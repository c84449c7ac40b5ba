#pragma once
// The dot-matrix scroller over the picture in mode 13h.
#include <cstdint>

extern int16_t ScrollPos;

void BuildDotTable();
void ScrollerFrame();
