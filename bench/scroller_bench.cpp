// One frame of the dot-matrix scroller: 640 flag moves, 8 glyph reads and 640
// writes into the emulated frame buffer. It has to fit into the vertical
// blanking interval it starts in (the emulated retrace lasts 1430 us).
#include <benchmark/benchmark.h>

#include "intro/scroller.h"
#include "platform/frontends/front_ends.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/services/bios.h"

namespace {

void StartMachineOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  MachineStartWith(CreateHeadlessFrontEnd("bench"), "bench");
  BiosSetVideoMode(0x13);
}

void BM_ScrollerFrame(benchmark::State& state) {
  StartMachineOnce();
  BuildDotTable();
  ScrollPos = 1;
  for (auto _ : state) {
    ScrollerFrame();
    benchmark::DoNotOptimize(Vga.linear[Dot(8, 80).ScreenOffset]);
  }
  state.SetItemsProcessed(state.iterations() * kDotRows * kDotColumns);
}
BENCHMARK(BM_ScrollerFrame);

void BM_BuildDotTable(benchmark::State& state) {
  for (auto _ : state) {
    BuildDotTable();
    benchmark::DoNotOptimize(DotTable);
  }
}
BENCHMARK(BM_BuildDotTable);

}  // namespace

BENCHMARK_MAIN();
