// The whole picture loader on the virtual PC, over any file: no input may
// crash, read or write out of bounds, or draw outside the visible screen.
// Run with -close_fd_mask=2: every rejected file writes its report to
// standard error.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_machine.h"
#include "pcx/pcx_decoder.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"

namespace {

struct LoaderEnded {};

[[noreturn]] void CatchExit(int /*code*/) {
  throw LoaderEnded{};
}

// The file name must stay within the loader's 80 characters. No chdir: the
// fuzzer still reads its corpus by relative paths.
char FileName[80];
char FileDir[80];

// The file and its folder go when the run ends: every corpus replay of the
// test build makes one.
void RemoveFile() {
  unlink(FileName);
  rmdir(FileDir);
}

void StartOnce() {
  static bool started = false;
  if (started) return;
  started = true;
  const std::string dir = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          std::string("/pcx-fuzz-") + std::to_string(getpid());
  mkdir(dir.c_str(), 0700);
  std::snprintf(FileDir, sizeof FileDir, "%s", dir.c_str());
  std::snprintf(FileName, sizeof FileName, "%s/fuzz.pcx", dir.c_str());
  std::atexit(RemoveFile);
  fuzz::StartMachine("pcx_fuzz", CatchExit);
}

bool AllZero(const uint8_t* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

// After a mode set the memory is clear; the loader may fill only what the mode shows.
void CheckScreenLimits() {
  switch (Vga.mode) {
    case 0x13:
      if (!AllZero(Vga.linear + 64000, sizeof Vga.linear - 64000)) __builtin_trap();
      break;
    case 0x10:
    case 0x12: {
      const size_t shown = static_cast<size_t>(CurrentModeInfo().height) * 80;
      for (auto& plane : Vga.planes) {
        if (!AllZero(plane + shown, sizeof plane - shown)) __builtin_trap();
      }
      break;
    }
    case 0x04:
    case 0x06:
      for (size_t bank = 0; bank < 2; ++bank) {
        if (!AllZero(Vga.text_memory + bank * 0x2000 + 8000, 0x2000 - 8000)) __builtin_trap();
      }
      if (!AllZero(Vga.text_memory + 0x4000, sizeof Vga.text_memory - 0x4000)) __builtin_trap();
      break;
    default:
      break;  // a report: text mode
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartOnce();
  FILE* file = std::fopen(FileName, "wb");
  if (file == nullptr) __builtin_trap();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) __builtin_trap();
  std::fclose(file);
  try {
    LoadPcxPicture(ShortString::From(FileName));
  } catch (const LoaderEnded&) {
  }
  CheckScreenLimits();
  return 0;
}
