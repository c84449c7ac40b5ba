// The UTF-8 codec over any bytes: every step moves on, a decoded character
// encodes back to the bytes it came from, and nothing reads past the input.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/runtime/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (size_t i = 0; i < size;) {
    const size_t start = i;
    const uint32_t cp = Utf8Next(text, size, i);
    if (i <= start || i > size) std::abort();
    if (cp == kUtf8Malformed) {
      if (i != start + 1) std::abort();
      continue;
    }
    std::string again;
    Utf8Append(again, cp);
    if (again != std::string(text + start, i - start)) std::abort();
  }
  return 0;
}
