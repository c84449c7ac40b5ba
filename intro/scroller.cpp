// Placeholder until the scroller is written: draws nothing.
#include "intro/scroller.h"

int16_t ScrollPos = 1;

void BuildDotTable() {}
void ScrollerFrame() {}
