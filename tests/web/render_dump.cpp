// web_render_dump DUMP OUT: renders a machine state dump (state_dump.h) with
// the native renderer, the reference for the web page's canvas. OUT gets the
// width and height (two little-endian 32-bit words), then the RGBA bytes.
#include <cstdio>

#include "platform/display/render.h"
#include "platform/display/state_dump.h"

int main(int argc, char** argv) {
  static StateDump dump;
  if (argc != 3 || !ReadStateDump(argv[1], dump)) {
    std::fprintf(stderr, "usage: web_render_dump DUMP OUT (DUMP a machine state dump)\n");
    return 2;
  }
  RestoreDisplayState(dump);
  static Frame frame;
  RenderFrame(frame, dump.frames);
  FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  const uint32_t size[2] = {static_cast<uint32_t>(frame.width),
                            static_cast<uint32_t>(frame.height)};
  std::fwrite(size, sizeof size, 1, out);
  static uint8_t rgba[kMaxFrameWidth * kMaxFrameHeight * 4];
  for (int i = 0; i < frame.width * frame.height; ++i) {
    const uint32_t p = frame.pixels[i];
    rgba[i * 4] = static_cast<uint8_t>(p >> 16);
    rgba[i * 4 + 1] = static_cast<uint8_t>(p >> 8);
    rgba[i * 4 + 2] = static_cast<uint8_t>(p);
    rgba[i * 4 + 3] = 255;
  }
  std::fwrite(rgba, 4, static_cast<size_t>(frame.width * frame.height), out);
  return std::fclose(out) == 0 ? 0 : 1;
}
