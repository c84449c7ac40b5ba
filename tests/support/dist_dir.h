#pragma once
// Where the build put the programs and their data files, for the tests and
// the benchmarks alike; VEXA_DIST_DIR in the environment names another such
// folder (a release build's, for benchmarks).
#include <cstdlib>
#include <string>

inline std::string DistDir() {
  if (const char* dir = std::getenv("VEXA_DIST_DIR"); dir != nullptr && *dir) return dir;
  return VEXA_BUILT_DIST_DIR;
}
