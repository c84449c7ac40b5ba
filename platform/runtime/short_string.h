#pragma once
// The system's text type: a length byte and up to 255 one-byte characters
// (code page 437). Fixed size, so it never allocates.
#include <array>
#include <cstdint>
#include <string_view>

struct ShortString {
  uint8_t length = 0;
  std::array<uint8_t, 255> chars{};

  // Longer texts are cut to 255 characters, as an assignment to a string[255] would.
  static ShortString From(std::string_view text) {
    ShortString s;
    s.length = static_cast<uint8_t>(text.size() > 255 ? 255 : text.size());
    for (int i = 0; i < s.length; ++i) s.chars[i] = static_cast<uint8_t>(text[i]);
    return s;
  }
  std::string_view View() const { return {reinterpret_cast<const char*>(chars.data()), length}; }
  // Appends one character; a full string stays as it is.
  bool Append(uint8_t c) {
    if (length == 255) return false;
    chars[length++] = c;
    return true;
  }
  void Append(std::string_view text) {
    for (char c : text) Append(static_cast<uint8_t>(c));
  }
  // 1-based, as the system counts characters.
  uint8_t At(int index) const { return chars[index - 1]; }
  bool operator==(const ShortString& other) const { return View() == other.View(); }
};
