// The emulated PC's per-frame costs: rendering a screen to RGB, scaling it
// to a window, one rotation of the picture's colours; and the wake-ups of a
// program waiting for a key.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "palette/palette.h"
#include "platform/display/render.h"
#include "platform/display/scale.h"
#include "platform/frontends/front_ends.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"

namespace {

Frame frame;

void Start() {
  static bool started = false;
  // Virtual time runs on for as long as the benchmark takes.
  if (!started) setenv("VPC_LINGER_MS", "100000000000", 1);
  // A key far ahead in virtual time, so that the program may wait for keys.
  if (!started) setenv("VPC_KEYS", "wait:100000000000 x", 1);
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

// Renders the screen and scales it into a window of state.range(0) columns, 4:3.
void RedrawAndScale(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = width * 3 / 4;
  static std::vector<uint32_t> window;
  window.assign(static_cast<size_t>(width) * height, 0);
  static Scaler scaler;
  for (auto _ : state) {
    RenderFrame(frame, 0);
    scaler.Scale(frame, reinterpret_cast<uint8_t*>(window.data()), width * 4, width, height);
    benchmark::DoNotOptimize(window[1000]);
  }
}

// A text screen redrawn and scaled into a window of the given size, as the
// window front end does for each frame of a fade or of the end screen.
void BM_TextRedrawAndScale(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x03);
  for (int i = 0; i < 4000; i += 2) {
    Vga.text_memory[i] = static_cast<uint8_t>(i / 2);
    Vga.text_memory[i + 1] = static_cast<uint8_t>(i / 7);
  }
  RedrawAndScale(state);
  state.counters["ns/pixel"] = benchmark::Counter(
      static_cast<double>(state.range(0)) * (state.range(0) * 3 / 4),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TextRedrawAndScale)->Arg(640)->Arg(960)->Arg(1280)->Unit(benchmark::kMicrosecond);

// The show's picture redrawn and scaled likewise.
void BM_Mode13hRedrawAndScale(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x13);
  for (int i = 0; i < 64000; ++i) Vga.linear[i] = static_cast<uint8_t>(i * 7);
  RedrawAndScale(state);
}
BENCHMARK(BM_Mode13hRedrawAndScale)->Arg(640)->Arg(1280)->Unit(benchmark::kMicrosecond);

// The show's picture scaled straight from its colour indices, as the window
// front end draws each frame of it.
void BM_Mode13hIndexedScale(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x13);
  for (int i = 0; i < 64000; ++i) Vga.linear[i] = static_cast<uint8_t>(i * 7);
  const int width = static_cast<int>(state.range(0)), height = width * 3 / 4;
  static std::vector<uint32_t> window;
  window.assign(static_cast<size_t>(width) * height, 0);
  static Scaler scaler;
  static IndexedScreen screen;
  for (auto _ : state) {
    IndexedScreenOf(screen);
    scaler.ScaleIndexed(screen, reinterpret_cast<uint8_t*>(window.data()), width * 4, width,
                        height);
    benchmark::DoNotOptimize(window[1000]);
  }
}
BENCHMARK(BM_Mode13hIndexedScale)->Arg(640)->Arg(1000)->Arg(1280)->Unit(benchmark::kMicrosecond);

// A program waiting for a key on a screen that does not change, ten virtual
// seconds a round: the wake-ups it costs (waits/s) with the cursor hidden and
// with it blinking, and what a wait costs.
void BM_IdleWaitWakeUps(benchmark::State& state) {
  Start();
  BiosSetVideoMode(0x03);
  BiosSetCursorShape(state.range(0) ? 0x0607 : 0x2000);
  uint64_t waits = 0, virtual_us = 0;
  for (auto _ : state) {
    const uint64_t start = MachineNowUs();
    const uint32_t epoch = MachineWaitEpoch();
    while (MachineNowUs() < start + 10'000'000) {
      if (!KeyWaiting()) continue;
    }
    waits += MachineWaitEpoch() - epoch;
    virtual_us += MachineNowUs() - start;
  }
  state.counters["waits/s"] = static_cast<double>(waits) * 1e6 / static_cast<double>(virtual_us);
}
BENCHMARK(BM_IdleWaitWakeUps)->Arg(0)->Arg(1)->ArgName("cursor");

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
