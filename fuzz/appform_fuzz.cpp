// libFuzzer over the field editor of appform: any field and any keys. An edit
// always ends with Previous, Next or Finish, the text never outgrows the field,
// and nothing is drawn off the field's row or right of
// its cells.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "appform/editor.h"
#include "fuzz/fuzz_machine.h"
#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"

namespace {

struct OutOfKeys {};

[[noreturn]] void ThrowOutOfKeys(int /*code*/) {
  throw OutOfKeys{};
}

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr uint8_t kExtendedPrefix = 0xE0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Waiting for a key once the input is used up ends the run.
  fuzz::StartMachine("appform_fuzz", ThrowOutOfKeys);
  ConsoleStartup(true);
  FieldTextColor = 15;
  FieldBackColor = 0;
  BlankColor = 8;
  BlankChar = 254;
  return 0;
}

// Input: column, row, maxLength, flags (bit 0 showInitial, bit 1 autoAdvance),
// the earlier text's length and bytes, then keys: E0h and a scan code is an
// extended key, any other byte that character.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const uint8_t max_length = static_cast<uint8_t>(1 + data[2] % 40);
  const uint8_t column = static_cast<uint8_t>(1 + data[0] % (80 - max_length));
  const uint8_t row = static_cast<uint8_t>(1 + data[1] % 25);
  const bool show_initial = data[3] & 1, auto_advance = data[3] & 2;
  const size_t initial_length = std::min<size_t>(data[4] % 48, size - 5);
  size_t pos = 5;
  ShortString initial;
  // Earlier text comes from the editor itself: no longer than the field, and
  // without a rejected character.
  for (size_t i = 0; i < initial_length; ++i, ++pos) {
    if (initial.length < max_length && std::find(std::begin(RejectedChars), std::end(RejectedChars),
                                                 data[pos]) == std::end(RejectedChars))
      initial.Append(data[pos]);
  }

  KeyboardClear();
  while (pos < size) {
    if (data[pos] == kExtendedPrefix && pos + 1 < size) {
      KeyboardPush(KeyExtended(data[pos + 1]));
      pos += 2;
    } else {
      KeyboardPush(KeyChar(data[pos++]));
    }
  }
  TextAttribute = 0x07;
  ClearWindow();
  uint8_t before[4000];
  std::memcpy(before, Vga.text_memory, sizeof before);
  const int widest = max_length;

  try {
    for (;;) {
      EditResult result = 0;
      const ShortString text =
          EditField(column, row, max_length, show_initial, initial, auto_advance, result);
      Check(result == Previous || result == Next || result == Finish);
      Check(text.length <= widest);
      for (int cell = 0; cell < 2000; ++cell) {
        const int x = cell % 80 + 1, y = cell / 80 + 1;
        if (y == row && x < column + widest) continue;
        Check(Vga.text_memory[cell * 2] == before[cell * 2] &&
              Vga.text_memory[cell * 2 + 1] == before[cell * 2 + 1]);
      }
      Check(Vga.cursor_row == row - 1);
    }
  } catch (const OutOfKeys&) {
  }
  return 0;
}
