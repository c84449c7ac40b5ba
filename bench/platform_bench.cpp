// The emulated PC's per-frame costs: rendering a screen to RGB and one
// rotation of the picture's colours.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "palette/palette.h"
#include "platform/bios.h"
#include "platform/frontends/front_ends.h"
#include "platform/machine.h"
#include "platform/render.h"
#include "platform/vga.h"

namespace {

Frame frame;

void Start() {
  static bool started = false;
  // Virtual time runs on for as long as the benchmark takes.
  if (!started) setenv("VPC_LINGER_MS", "100000000000", 1);
  if (!started) MachineStartWith(CreateHeadlessFrontEnd("bench"), "bench");
  started = true;
}

void BM_RenderMode13h(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x13);
  for (int i = 0; i < 64000; ++i) Vga.linear[i] = static_cast<uint8_t>(i * 7);
  for (auto _ : state) {
    RenderFrame(frame, 0);
    benchmark::DoNotOptimize(frame.pixels[1000]);
  }
}
BENCHMARK(BM_RenderMode13h);

void BM_RenderText80x25(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x03);
  for (int i = 0; i < 4000; i += 2) {
    Vga.text_memory[i] = static_cast<uint8_t>(i / 2);
    Vga.text_memory[i + 1] = static_cast<uint8_t>(i / 7);
  }
  for (auto _ : state) {
    RenderFrame(frame, 0);
    benchmark::DoNotOptimize(frame.pixels[1000]);
  }
}
BENCHMARK(BM_RenderText80x25);

// The rotation itself; the retrace wait inside costs virtual time only.
void BM_CycleWorkPalette(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x13);
  for (int i = 0; i < 256; ++i) WorkPalette[i] = {static_cast<uint8_t>(i & 63), 0, 0};
  for (auto _ : state) CycleWorkPalette();
}
BENCHMARK(BM_CycleWorkPalette);

}  // namespace

BENCHMARK_MAIN();
