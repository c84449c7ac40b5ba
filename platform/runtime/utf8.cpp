/*
 * Converts between UTF-8 and code points one character at a time, keeping no state between calls.
 * Utf8Decode validates and tells an unfinished sequence from a malformed one; Utf8Next builds on
 * it for whole texts and moves on by at least one byte, so a loop over a text ends.
 */
#include "platform/runtime/utf8.h"

size_t Utf8Decode(const uint8_t* bytes, size_t count, uint32_t& code_point) {
  // Set up front, so that the early returns below report a malformed byte unless they store a
  // character.
  code_point = kUtf8Malformed;
  if (count == 0) return 0;
  const uint8_t lead = bytes[0];
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  // The lead byte sets the length and the range of the second byte, which
  // rules out overlong forms, surrogates and code points past U+10FFFF.
  size_t length = 0;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // Keeps the lead byte's payload: 5, 4 or 3 bits for lengths 2, 3 and 4. E2 82 AC starts as 2,
  // becomes 0x82, then 0x20AC.
  uint32_t value = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if (i >= count) return 0;
    const uint8_t b = bytes[i];
    // Only the lead byte is given up, so the byte that broke the sequence is decoded afresh by the
    // next call.
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 1;
    value = value << 6 | (b & 0x3F);
  }
  code_point = value;
  return length;
}

uint32_t Utf8Next(const char* text, size_t size, size_t& i) {
  uint32_t code_point = kUtf8Malformed;
  const size_t length =
      Utf8Decode(reinterpret_cast<const uint8_t*>(text) + i, size - i, code_point);
  i += length == 0 ? 1 : length;
  return length == 0 ? kUtf8Malformed : code_point;
}

void Utf8Append(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else if (code_point < 0x800) {
    out += static_cast<char>(0xC0 | code_point >> 6);
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else if (code_point < 0x10000) {
    out += static_cast<char>(0xE0 | code_point >> 12);
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | code_point >> 18);
    out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}
