// What the terminal front end sends at 80x25: bytes per fade step of a full
// text screen (the intro's end screen, and a screen whose colour changes at
// every cell), in the xterm dialect and in ANSI-BBS; and of the intro's show
// at 70 frames a second, bytes per second and the spacing of the frames shown
// within the rate, at 80x25 and 200x60.
//
// The data files are taken from the dist folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ansi/ansi.h"
#include "intro/scroller.h"
#include "palette/palette.h"
#include "pcx/pcx_decoder.h"
#include "platform/frontends/front_ends.h"
#include "platform/frontends/terminal/link_pacing.h"
#include "platform/frontends/terminal/terminal_screen.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"
#include "platform/settings/settings.h"
#include "tests/support/dist_dir.h"

namespace {

void Start() {
  static bool started = false;
  if (started) return;
  setenv("VPC_LINGER_MS", "100000000000", 1);
  MachineStartWith(CreateHeadlessFrontEnd("bench"), "bench");
  ConsoleStartup();
  AnsiInit();
  SavePalette();
  started = true;
}

// The data file in the dist folder.
std::string DataFile(const char* name) {
  const std::string path = DistDir() + "/" + name;
  return access(path.c_str(), R_OK) == 0 ? path : "";
}

bool DrawEndScreen() {
  const std::string path = DataFile("intro1.da3");
  FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  BiosSetVideoMode(0x03);
  ClearWindow();
  for (int c; (c = std::fgetc(file)) != EOF && c != 0x1A;) {
    ShortString text;
    text.Append(static_cast<uint8_t>(c));
    AnsiWrite(text);
  }
  std::fclose(file);
  return true;
}

// Every cell a different colour pair from its neighbour: the costliest screen.
void DrawChequeredScreen() {
  BiosSetVideoMode(0x03);
  for (int i = 0; i < 80 * 25; ++i) {
    Vga.text_memory[i * 2] = static_cast<uint8_t>('A' + i % 26);
    Vga.text_memory[i * 2 + 1] = static_cast<uint8_t>(((i * 5) % 8) << 4 | (1 + (i * 3) % 15));
  }
  ++Vga.changes;
}

// The 64 steps of a fade from black, each composed against the one before.
void FadeSteps(benchmark::State& state, ColourDepth depth, bool end_screen,
               TerminalDialect dialect = TerminalDialect::kXterm) {
  Start();
  if (end_screen && !DrawEndScreen()) {
    state.SkipWithError("intro1.da3 not found");
    return;
  }
  if (!end_screen) DrawChequeredScreen();
  TerminalScreen screen;
  screen.SetDialect(dialect);
  screen.SetDepth(depth);
  std::string out;
  out.reserve(1 << 20);
  size_t largest = 0, total = 0, steps = 0;
  for (auto _ : state) {
    SetPaletteLevel(63);
    out.clear();
    screen.Compose(out, ScreenViewAt(0));
    for (int level = 0; level <= 63; ++level) {
      SetPaletteLevel(static_cast<uint8_t>(level));
      out.clear();
      screen.Compose(out, ScreenViewAt(0));
      largest = std::max(largest, out.size());
      total += out.size();
      ++steps;
    }
  }
  state.counters["max_bytes_per_step"] = static_cast<double>(largest);
  state.counters["mean_bytes_per_step"] = static_cast<double>(total) / std::max<size_t>(steps, 1);
  state.counters["steps"] =
      benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
}

void BM_FadeStepEndScreen24Bit(benchmark::State& state) {
  FadeSteps(state, ColourDepth::kDirect, true);
}
void BM_FadeStepEndScreen256(benchmark::State& state) {
  FadeSteps(state, ColourDepth::k256, true);
}
void BM_FadeStepEndScreen16(benchmark::State& state) {
  FadeSteps(state, ColourDepth::k16, true);
}
void BM_FadeStepChequered24Bit(benchmark::State& state) {
  FadeSteps(state, ColourDepth::kDirect, false);
}
// ANSI-BBS in code page 437, the 16 colours with bold and blink.
void BM_FadeStepEndScreenBbs(benchmark::State& state) {
  FadeSteps(state, ColourDepth::k16, true, TerminalDialect::kAnsiBbs);
}
void BM_FadeStepChequeredBbs(benchmark::State& state) {
  FadeSteps(state, ColourDepth::k16, false, TerminalDialect::kAnsiBbs);
}
BENCHMARK(BM_FadeStepEndScreen24Bit);
BENCHMARK(BM_FadeStepEndScreenBbs);
BENCHMARK(BM_FadeStepChequeredBbs);
BENCHMARK(BM_FadeStepEndScreen256);
BENCHMARK(BM_FadeStepEndScreen16);
BENCHMARK(BM_FadeStepChequered24Bit);

// One second of the show (70 frames in virtual time): rotation, scroller,
// and what the terminal gets: frames chosen as the front end chooses them
// (the pacer, then the budget), or by the budget alone, which lets them come
// in bursts. Gaps are between frames sent, in retraces, after the first second.
struct ShowOptions {
  uint64_t rate = SettingInfoOf(Setting::kTerminalRate).number;
  bool paced = true;
  TerminalDialect dialect = TerminalDialect::kXterm;
  ColourDepth depth = ColourDepth::kDirect;
  int tolerance = static_cast<int>(SettingInfoOf(Setting::kTerminalTolerance).number);
  int columns = 80, rows = 25;
};

void Show(benchmark::State& state, const ShowOptions& o) {
  Start();
  const std::string picture = DataFile("intro1.da2");
  if (picture.empty()) {
    state.SkipWithError("intro1.da2 not found");
    return;
  }
  const std::string dir = picture.substr(0, picture.rfind('/') + 1);
  if (!dir.empty() && chdir(dir.c_str()) != 0) {
    state.SkipWithError("cannot enter the data folder");
    return;
  }
  BiosSetVideoMode(0x13);
  LoadPcxPicture(ShortString::From("intro1.da2"));
  CopyPicturePalette();
  BuildDotTable();
  ScrollPos = 1;
  TerminalScreen screen;
  screen.SetDialect(o.dialect);
  screen.SetDepth(o.depth);
  screen.SetTolerance(o.tolerance);
  screen.Resize(o.columns, o.rows);
  OutputBudget budget(o.rate);
  FramePacer pacer(o.rate);
  std::string out;
  out.reserve(1 << 20);
  uint64_t sent = 0, seconds = 0, shown = 0, frames = 0;
  uint64_t last_shown = 0, gap_min = UINT64_MAX, gap_max = 0;
  for (auto _ : state) {
    for (int frame = 0; frame < 70; ++frame) {
      CycleWorkPalette();
      ScrollerFrame();
      ++frames;
      if (o.paced && !pacer.Due(MachineFrameCount())) continue;
      if (!budget.Allows(MachineNowUs())) continue;
      out.clear();
      screen.Compose(out, ScreenViewAt(MachineFrameCount()));
      budget.Spend(out.size());
      pacer.Sent(out.size(), MachineNowUs());
      sent += out.size();
      ++shown;
      if (frames > 70 && last_shown != 0) {
        gap_min = std::min(gap_min, frames - last_shown);
        gap_max = std::max(gap_max, frames - last_shown);
      }
      last_shown = frames;
    }
    ++seconds;
  }
  state.counters["bytes_per_second"] = static_cast<double>(sent) / static_cast<double>(seconds);
  state.counters["frames_shown_per_second"] =
      static_cast<double>(shown) / static_cast<double>(seconds);
  state.counters["bytes_per_frame"] =
      static_cast<double>(sent) / std::max<double>(static_cast<double>(shown), 1);
  state.counters["gap_min"] = gap_min == UINT64_MAX ? 0.0 : static_cast<double>(gap_min);
  state.counters["gap_max"] = static_cast<double>(gap_max);
}

// The front end's defaults at 80x25 and 200x60.
void BM_ShowSecond(benchmark::State& state) {
  Show(state, {});
}
void BM_ShowSecond200x60(benchmark::State& state) {
  ShowOptions o;
  o.columns = 200;
  o.rows = 60;
  Show(state, o);
}
// The budget alone, as before the pacer: frames in bursts.
void BM_ShowSecondBudgetOnly(benchmark::State& state) {
  ShowOptions o;
  o.paced = false;
  o.tolerance = 0;
  o.columns = static_cast<int>(state.range(0));
  o.rows = static_cast<int>(state.range(1));
  Show(state, o);
}
// Exact colours and no rate: what the stream costs in full.
void BM_ShowSecondExactUnlimited(benchmark::State& state) {
  ShowOptions o;
  o.rate = 0;
  o.tolerance = 0;
  o.columns = static_cast<int>(state.range(0));
  o.rows = static_cast<int>(state.range(1));
  Show(state, o);
}
// Tolerances, no rate: what each loses of the stream.
void BM_ShowSecondTolerance(benchmark::State& state) {
  ShowOptions o;
  o.rate = 0;
  o.tolerance = static_cast<int>(state.range(0));
  Show(state, o);
}
// The 256-colour palette, no rate.
void BM_ShowSecond256(benchmark::State& state) {
  ShowOptions o;
  o.rate = 0;
  o.depth = ColourDepth::k256;
  Show(state, o);
}
// ANSI-BBS in code page 437 at 16 colours.
void BM_ShowSecondBbs(benchmark::State& state) {
  ShowOptions o;
  o.dialect = TerminalDialect::kAnsiBbs;
  o.depth = ColourDepth::k16;
  Show(state, o);
}
BENCHMARK(BM_ShowSecond)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSecond200x60)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSecondBudgetOnly)->Args({80, 25})->Args({200, 60})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSecondExactUnlimited)
    ->Args({80, 25})
    ->Args({200, 60})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSecondTolerance)->Arg(0)->Arg(4)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSecond256)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowSecondBbs)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
