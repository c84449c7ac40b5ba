// A program for the window test: mode 13h with a still picture written into
// video memory and its colours loaded through the DAC ports; the first key
// changes it (still_picture.h), the second ends the program with exit code 0.
#include "tests/window/still_picture.h"

#include "platform/frontends/start.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/ports.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"

namespace {

void Draw(bool changed) {
  for (int y = 0; y < 200; ++y) {
    for (int x = 0; x < 320; ++x)
      MemPoke(kSegmentGraphics, static_cast<uint16_t>(y * 320 + x), StillIndex(x, y, changed));
  }
  PortOut(kPortDacWriteIndex, 0);
  for (int i = 0; i < 256; ++i) {
    uint8_t rgb[3];
    StillDac(i, changed, rgb);
    for (uint8_t v : rgb) PortOut(kPortDacData, v);
  }
}

}  // namespace

int main() {
  MachineStart({.name = "still"});
  BiosSetVideoMode(0x13);
  Draw(false);
  ReadKeyCode();
  Draw(true);
  ReadKeyCode();
  MachineExit(0);
}
