// The one UTF-8 codec: well-formed text decodes to its code points and back,
// and every kind of malformed byte is skipped alone, by the same rule for
// the terminal, the window, the web page, key scripts and the build's tools.
#include "platform/runtime/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t kBad = kUtf8Malformed;

std::vector<uint32_t> Decode(const std::string& text) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < text.size();) out.push_back(Utf8Next(text.data(), text.size(), i));
  return out;
}

TEST(Utf8, DecodesWellFormedTextAndSkipsEachMalformedByteAlone) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<uint32_t> code_points;
  } cases[] = {
      {"ASCII", "Az~", {'A', 'z', '~'}},
      {"two, three and four bytes",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       {0xE9, 0x20AC, 0x1F600}},
      {"the ends of each length",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf",
       {0x80, 0x7FF, 0x800, 0xFFFF, 0x10FFFF}},
      {"a stray continuation byte",
       "a\x80"
       "b",
       {'a', kBad, 'b'}},
      {"a lead byte before ASCII", "\xc3x", {kBad, 'x'}},
      {"a three-byte sequence cut short", "\xe2\x82x", {kBad, kBad, 'x'}},
      {"cut off by the end of the text", "x\xe2\x82", {'x', kBad, kBad}},
      {"overlong forms",
       "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
       {kBad, kBad, kBad, kBad, kBad, kBad, kBad, kBad, kBad}},
      {"a surrogate", "\xed\xa0\x80", {kBad, kBad, kBad}},
      {"past U+10FFFF", "\xf4\x90\x80\x80\xf5", {kBad, kBad, kBad, kBad, kBad}},
      {"bytes that never occur", "\xfe\xff", {kBad, kBad}},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.bytes), c.code_points) << c.name;
}

TEST(Utf8, AnUnfinishedSequenceWaitsForMoreInput) {
  const uint8_t euro[] = {0xE2, 0x82, 0xAC};
  uint32_t cp = 0;
  for (size_t count = 1; count < 3; ++count) EXPECT_EQ(Utf8Decode(euro, count, cp), 0u) << count;
  EXPECT_EQ(Utf8Decode(euro, 3, cp), 3u);
  EXPECT_EQ(cp, 0x20ACu);
  // One that can no longer be completed is malformed at once.
  const uint8_t broken[] = {0xE2, 0x41};
  EXPECT_EQ(Utf8Decode(broken, 2, cp), 1u);
  EXPECT_EQ(cp, kBad);
}

TEST(Utf8, EncodesEveryCodePointAsItDecodes) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0x2588u, 0xFFFDu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    Utf8Append(out, cp);
    EXPECT_EQ(Decode(out), std::vector<uint32_t>{cp}) << std::hex << cp;
  }
}

}  // namespace
