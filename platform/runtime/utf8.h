#pragma once
// UTF-8, the host's text, by one rule everywhere: a malformed byte (a stray
// continuation byte, a lead byte without all its continuation bytes, an
// overlong form, a surrogate, a code point past U+10FFFF) stands for no
// character and is skipped alone, so what follows it decodes as it would
// without it.
#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr uint32_t kUtf8Malformed = 0xFFFFFFFF;

// The sequence at the start of `bytes` (`count` of them): its length, with
// `code_point` set (to kUtf8Malformed for a malformed byte, length 1); 0 when
// the bytes end inside a sequence that more bytes could still complete.
size_t Utf8Decode(const uint8_t* bytes, size_t count, uint32_t& code_point);
// The character at text[i] of a whole text of `size` bytes, moving i past
// it: a sequence cut off by the end is malformed.
uint32_t Utf8Next(const char* text, size_t size, size_t& i);
// Appends the encoding of a code point up to U+10FFFF.
void Utf8Append(std::string& out, uint32_t code_point);
