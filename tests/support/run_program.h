#pragma once
// Runs a real program of the package in the headless front end, in a folder of
// its own, and hands back what it did.
#include <map>
#include <string>
#include <vector>

#include "platform/display/state_dump.h"
#include "tests/support/dist_dir.h"

struct ProgramRun {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended it, if one did
  bool timed_out = false;
  std::string out, err;  // standard output and error
};

// How a program is started: from dist/, in `dir`, in a session of its own
// (no controlling terminal), standard input /dev/null, output captured.
struct Launch {
  std::string program, dir;
  std::map<std::string, std::string> env;  // set
  std::vector<std::string> unset;          // removed from the environment
  long file_size_limit = -1;               // RLIMIT_FSIZE in bytes; -1: none
  int timeout_s = 60;                      // then it is killed
  std::vector<std::string> runner;         // words before the program's path (see RunProgram)
};
// `args`: the program's arguments.
ProgramRun RunLaunch(const Launch& launch, const std::vector<std::string>& args = {});

// The path of a copy of dist/<program> in a folder of its own (made once a
// process): a run of it finds no data file beside it, only what the current
// folder holds. RunProgram and Launch take it in place of a name.
std::string ProgramAlone(const std::string& program);
// A new empty folder under the test's temporary directory.
std::string MakeTempDir(const std::string& name);
// Copies a file from dist/ (or any path) into `dir`, under `as` if given.
void CopyFile(const std::string& from, const std::string& dir, const std::string& as = "");
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// A sparse file of NULs far larger than a run reads: for a program that reads
// it, an endless stream that never makes it wait.
void MakeEndlessFile(const std::string& path);
// Seconds of CPU a process has used (user and system).
double CpuSeconds(int pid);
// Waits, 20 s at most, until process `pid` reads on in an endless file: 1 MiB
// more than it had read when called, which no other file, pipe or connection
// of the programs gives them. On a loaded machine its share of CPU says
// nothing of that.
bool WaitForEndlessRead(int pid);

// Runs dist/<program> in `dir` with VPC_FRONTEND=headless, the key script and
// further environment settings. Stops it after `timeout_s` of real time.
// `runner` names a command that runs the program (its words before the
// program's path), such as /usr/bin/time with its options.
ProgramRun RunProgram(const std::string& program, const std::string& dir, const std::string& keys,
                      const std::map<std::string, std::string>& env = {}, int timeout_s = 60,
                      const std::vector<std::string>& runner = {});

// Text of screen row `row` (1-25) of a dump, its characters only.
std::string ScreenRow(const StateDump& dump, int row);
// Attribute of the cell at column, row (1-based).
uint8_t CellAttribute(const StateDump& dump, int column, int row);
