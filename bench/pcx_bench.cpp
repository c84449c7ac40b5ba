// Loading the shipped picture: open, header, palette block, mode set, colours
// and 200 decoded scan lines into video memory.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "pcx/pcx_decoder.h"
#include "platform/frontends/front_ends.h"
#include "platform/hardware/machine.h"
#include "tests/support/dist_dir.h"

namespace {

// The picture lies in the dist folder.
bool EnterDistFolder() {
  return chdir(DistDir().c_str()) == 0 && access("intro1.da2", R_OK) == 0;
}

void BM_LoadShippedPicture(benchmark::State& state) {
  static bool started = false;
  if (!started) {
    started = true;
    MachineStartWith(CreateHeadlessFrontEnd("bench"), "bench");
  }
  if (!EnterDistFolder()) {
    state.SkipWithError("intro1.da2 not found (set VEXA_DIST_DIR)");
    return;
  }
  const ShortString name = ShortString::From("intro1.da2");
  for (auto _ : state) {
    LoadPcxPicture(name);
    benchmark::DoNotOptimize(PicturePalette.data());
  }
  state.SetItemsProcessed(state.iterations() * 320 * 200);
}
BENCHMARK(BM_LoadShippedPicture)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
