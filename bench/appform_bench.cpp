// appform's costs apart from its waits: a whole fade in and out (127 palette
// levels and a screen copy), the editor taking a full line of typing, and one
// answer file written.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "appform/editor.h"
#include "appform/effects.h"
#include "appform/forms.h"
#include "appform/screens.h"
#include "palette/palette.h"
#include "platform/frontends/front_ends.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/runtime/console.h"

namespace {

void Start() {
  static bool started = false;
  if (started) return;
  started = true;
  // Virtual time runs on for as long as the benchmark takes.
  setenv("VPC_KEYS", "", 1);
  setenv("VPC_LINGER_MS", "100000000000", 1);
  MachineStartWith(CreateHeadlessFrontEnd("bench"), "bench");
  ConsoleStartup(true);
  SavePalette();
  FieldTextColor = 15;
  FieldBackColor = 0;
  BlankColor = 8;
  BlankChar = 254;
}

void BM_ShowScreenThenFadeOut(benchmark::State& state) {
  Start();
  for (auto _ : state) {
    ShowScreen(ArtistScreen);
    FadeOut();
  }
}
BENCHMARK(BM_ShowScreenThenFadeOut);

void BM_EditFieldTwentyNineCharacters(benchmark::State& state) {
  Start();
  ShowScreen(ArtistScreen);
  for (auto _ : state) {
    state.PauseTiming();
    KeyboardClear();
    for (int i = 0; i < 29; ++i) KeyboardPush(KeyChar(static_cast<uint8_t>('a' + i % 26)));
    state.ResumeTiming();
    EditResult result = 0;
    const ShortString text = EditField(43, 16, 29, false, ShortString{}, true, result);
    benchmark::DoNotOptimize(text.length);
  }
}
BENCHMARK(BM_EditFieldTwentyNineCharacters);

void BM_WriteAnswerFileArtist(benchmark::State& state) {
  Start();
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "appform-bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path back = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  for (int i = 1; i <= kMaxFields; ++i)
    Answers[i] = ShortString::From("answer " + std::to_string(i));
  for (auto _ : state) WriteAnswerFile(ArtistForm, Answers);
  std::filesystem::current_path(back);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteAnswerFileArtist);

}  // namespace

BENCHMARK_MAIN();
