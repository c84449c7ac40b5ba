// Recording the whole intro (menu, one full pass of the scroller, end screen)
// with the headless front end, for each kind of file, and without recording:
// wall time, the recording's length as a multiple of it, and the file's size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/display/state_dump.h"
#include "tests/support/dist_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Menu answered at once (music), 1663 frames of the show (23.73 s), then the
// end screen for two seconds.
constexpr const char* kWholeIntro = "a wait:23800 x wait:2000 y";
constexpr double kPeriodS = 14268e-6;

// Runs the intro in `dir`; false if it did not end with code 0.
bool RunIntro(const std::string& dir, const std::string& record) {
  std::vector<std::string> env = {"VPC_FRONTEND=headless", std::string("VPC_KEYS=") + kWholeIntro,
                                  "VPC_DUMP_AT_EXIT=" + dir + "/exit.dump"};
  if (!record.empty()) env.push_back("VPC_RECORD=" + record);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string item = *e;
    if (item.rfind("VPC_", 0) != 0) env.push_back(item);
  }
  std::vector<char*> envp;
  for (std::string& item : env) envp.push_back(item.data());
  envp.push_back(nullptr);
  const std::string intro = DistDir() + "/intro";
  char* argv[] = {const_cast<char*>(intro.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  const int err = posix_spawn(&pid, intro.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_WholeIntro(benchmark::State& state, const char* extension) {
  const fs::path dir =
      fs::temp_directory_path() / ("vexa-record-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
    fs::copy_file(fs::path(DistDir()) / f, dir / f, fs::copy_options::overwrite_existing);
  }
  const std::string record = *extension ? (dir / "intro.").string() + extension : "";
  double wall_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RunIntro(dir.string(), record)) {
      state.SkipWithError("the intro did not end with code 0");
      break;
    }
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  StateDump dump{};
  if (ReadStateDump((dir / "exit.dump").c_str(), dump)) {
    const double play_s = dump.frames * kPeriodS;
    state.counters["play_s"] = play_s;
    state.counters["x_real_time"] = play_s * static_cast<double>(state.iterations()) / wall_s;
  }
  if (!record.empty() && fs::exists(record))
    state.counters["MB"] = static_cast<double>(fs::file_size(record)) / 1e6;
  fs::remove_all(dir);
}

BENCHMARK_CAPTURE(BM_WholeIntro, not_recording, "")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeIntro, mkv, "mkv")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeIntro, mp4, "mp4")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_WholeIntro, webm, "webm")
    ->Unit(benchmark::kSecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
