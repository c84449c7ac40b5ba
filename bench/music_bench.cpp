// Peak memory of the real intro, headless, playing the tune for 3.5 s of the
// show: as shipped, and with the module's file padded to 1 GiB by a hole.
// The player reads only what the module's header announces, so both stay
// under the goal of 30 MB. Measured with GNU time (package "time").
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/dist_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs dist/intro in `dir` under /usr/bin/time; its peak resident memory in
// KB, or -1 if it did not run to a normal end.
long IntroPeakKb(const std::string& dir) {
  const std::string program = DistDir() + "/intro";
  const std::string peak = dir + "/peak";
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::freopen("/dev/null", "w", stdout);
    setenv("VPC_FRONTEND", "headless", 1);
    setenv("VPC_KEYS", "a wait:3500 x wait:500 y", 1);
    setenv("VPC_AUDIO_CAPTURE", (dir + "/capture.wav").c_str(), 1);
    execl("/usr/bin/time", "/usr/bin/time", "-f", "%M", "-o", peak.c_str(), program.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  std::ifstream in(peak);
  long kb = -1;
  in >> kb;
  return kb;
}

void BM_IntroPeakMemory(benchmark::State& state) {
  const bool padded = state.range(0) != 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("vexa-music-bench-" + std::to_string(getpid()) + (padded ? "-padded" : ""));
  fs::remove_all(dir);
  fs::create_directories(dir);
  for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"})
    fs::copy_file(fs::path(DistDir()) / f, dir / f);
  if (padded) fs::resize_file(dir / "intro1.da1", 1ull << 30);
  long worst = 0;
  for (auto _ : state) {
    const long kb = IntroPeakKb(dir.string());
    if (kb < 0) {
      state.SkipWithError("intro did not run (is /usr/bin/time there?)");
      break;
    }
    worst = std::max(worst, kb);
  }
  state.counters["peak_MB"] = static_cast<double>(worst) / 1024;
  state.counters["goal_MB"] = 30;
  fs::remove_all(dir);
}
BENCHMARK(BM_IntroPeakMemory)
    ->ArgName("padded")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
