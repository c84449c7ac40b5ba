// libFuzzer over AnsiWrite on the virtual console: whatever the bytes, the
// cursor stays on the screen and nothing is written past the 4000 bytes of
// the text screen.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ansi/ansi.h"
#include "fuzz/fuzz_machine.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"

namespace {

constexpr size_t kScreenBytes = 80 * 25 * 2;
constexpr uint8_t kUntouched = 0xA5;

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  fuzz::StartMachine("ansi_fuzz", nullptr);
  SetTextMode(3);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TextAttribute = 0x07;
  ClearWindow();
  AnsiInit();
  std::memset(Vga.text_memory + kScreenBytes, kUntouched, sizeof Vga.text_memory - kScreenBytes);
  for (size_t i = 0; i < size; ++i) {
    ShortString one;
    one.Append(data[i]);
    AnsiWrite(one);
    Check(Vga.cursor_column < 80 && Vga.cursor_row < 25);
  }
  Check(WindowTop() == 0 && WindowBottom() == 24);
  for (size_t i = kScreenBytes; i < sizeof Vga.text_memory; ++i)
    Check(Vga.text_memory[i] == kUntouched);
  return 0;
}
