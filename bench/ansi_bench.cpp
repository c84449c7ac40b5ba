// Characters per second through AnsiWrite on the virtual console, over a
// large ANSI file of the kind the end screen is: colour changes, cursor
// moves, block characters and lines that scroll.
#include <benchmark/benchmark.h>

#include <string>

#include "ansi/ansi.h"
#include "platform/frontends/front_ends.h"
#include "platform/hardware/machine.h"
#include "platform/runtime/console.h"

namespace {

void StartMachine() {
  static bool started = false;
  if (started) return;
  started = true;
  MachineStartWith(CreateHeadlessFrontEnd("ansi_bench"), "ansi_bench");
  SetTextMode(3);
}

// About a megabyte of art: each row skips a few columns, changes colours
// several times and ends with CR LF, so the screen scrolls all the while.
std::string ArtFile() {
  std::string art = "\x1b[0m\x1b[2J";
  for (int row = 0; art.size() < (1u << 20); ++row) {
    art += "\x1b[" + std::to_string(row % 7 + 1) + "C";
    for (int run = 0; run < 6; ++run) {
      art += "\x1b[0;" + std::string(run % 2 ? "1;" : "") + "3" + std::to_string((row + run) % 8) +
             ";4" + std::to_string(run % 3) + "m";
      art += std::string(8, static_cast<char>("\xDB\xB0\xB1\xB2\xDC\xDF"[run]));
    }
    art += "\x1b[0;36m call \x1b[5;33mnow\x1b[0m\r\n";
    if (row % 25 == 24) art += "\x1b[1;1H\x1b[s\x1b[12;40f\x1b[K\x1b[u";
  }
  return art;
}

void Feed(const std::string& text) {
  ShortString one;
  one.length = 1;
  for (char c : text) {
    one.chars[0] = static_cast<uint8_t>(c);
    AnsiWrite(one);
  }
}

void BM_AnsiArtFile(benchmark::State& state) {
  StartMachine();
  const std::string art = ArtFile();
  for (auto _ : state) {
    AnsiInit();
    Feed(art);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * art.size()));
  state.counters["chars/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * art.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnsiArtFile)->Unit(benchmark::kMillisecond);

// Plain text alone: the cost of the console write under the interpreter.
void BM_AnsiPlainText(benchmark::State& state) {
  StartMachine();
  std::string text;
  while (text.size() < (1u << 20))
    text += "VeXA recruiting package, the end screen of the intro.\r\n";
  for (auto _ : state) {
    AnsiInit();
    Feed(text);
  }
  state.counters["chars/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * text.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnsiPlainText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
