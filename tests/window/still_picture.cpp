// A program for the window test: mode 13h with a still picture written into
// video memory and its colours loaded through the DAC ports, then a wait for
// a key, which ends it with exit code 0.
#include "tests/window/still_picture.h"

#include "platform/bios.h"
#include "platform/console.h"
#include "platform/machine.h"
#include "platform/ports.h"
#include "platform/vga.h"

int main() {
  MachineStart("still");
  BiosSetVideoMode(0x13);
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 320; ++x)
      MemPoke(kSegmentGraphics, static_cast<uint16_t>(y * 320 + x), StillIndex(x, y));
  }
  PortOut(kPortDacWriteIndex, 0);
  for (int i = 0; i < 256; ++i) {
    uint8_t rgb[3];
    StillDac(i, rgb);
    for (uint8_t v : rgb) PortOut(kPortDacData, v);
  }
  while (!KeyWaiting()) {
  }
  MachineExit(0);
}
