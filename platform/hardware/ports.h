#pragma once
// Port I/O as a program sees it: the VGA's registers and the retrace status.
#include <cstdint>

#include "platform/hardware/vga.h"

void PortOut(uint16_t port, uint8_t value);
void PortOutWord(uint16_t port, uint16_t value);  // index in the low byte, value in the high
uint8_t PortIn(uint16_t port);
