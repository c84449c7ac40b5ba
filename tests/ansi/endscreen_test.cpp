// The real intro drawing its end screen, headless: the shipped intro1.da3
// against the screen its source describes, and the files that are cut short,
// empty or missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/display/state_dump.h"
#include "tests/support/run_program.h"

namespace {

using namespace std::literals;

constexpr int kScreenBytes = 4000;

// "No sound" in the device menu, half a second of the show, then the key
// that ends it. The end screen is drawn at once and fades in over 64 steps of
// 20 ms; 1280 ms after the key the fade is at its last step (the show sees
// the key within a frame) and the colour rotation has not begun.
const std::string kToEndScreen = "p wait:500 x";
constexpr int kFadeDoneMs = 1280;

// A black 320x200 picture in 256 colours, for a build that has no picture yet.
std::string BlackPicture() {
  std::string pcx(128, '\0');
  pcx[0] = 10;  // PCX, version 5, run-length encoded, 8 bits a pixel
  pcx[1] = 5;
  pcx[2] = 1;
  pcx[3] = 8;
  pcx[8] = static_cast<char>(319 & 0xFF);
  pcx[9] = 319 >> 8;
  pcx[10] = static_cast<char>(199);
  pcx[65] = 1;  // one plane of 320 bytes a line
  pcx[66] = static_cast<char>(320 & 0xFF);
  pcx[67] = 320 >> 8;
  pcx[68] = 1;
  for (int row = 0; row < 200; ++row) {
    for (int i = 0; i < 5; ++i) pcx += "\xFF"s + '\0';  // 63 blacks each
    pcx += "\xC5"s + '\0';
  }
  pcx += '\x0C';
  for (int i = 0; i < 768; ++i) pcx += static_cast<char>(i / 3);
  return pcx;
}

std::string TestDir(const std::string& name) {
  const std::string dir = MakeTempDir(name);
  if (FileExists(DistDir() + "/intro1.da1")) CopyFile("intro1.da1", dir);
  if (FileExists(DistDir() + "/intro1.da2")) {
    CopyFile("intro1.da2", dir);
  } else {
    WriteFile(dir + "/intro1.da2", BlackPicture());
  }
  return dir;
}

struct EndScreenRun {
  ProgramRun run;
  StateDump faded{}, shown{}, exit{};
  bool dumped = false;
};

// Runs intro in `dir` through the show to the end screen and a key after it.
EndScreenRun RunToEndScreen(const std::string& dir,
                            const std::map<std::string, std::string>& env = {}) {
  EndScreenRun r;
  const std::string keys = kToEndScreen + " wait:" + std::to_string(kFadeDoneMs) + " dump:" + dir +
                           "/faded wait:725 dump:" + dir + "/shown y";
  std::map<std::string, std::string> all_env = env;
  all_env["VPC_DUMP_AT_EXIT"] = dir + "/exit";
  // A copy alone: only the current folder's end screen, if any, is shown.
  r.run = RunProgram(ProgramAlone("intro"), dir, keys, all_env);
  r.dumped = ReadStateDump((dir + "/faded").c_str(), r.faded) &&
             ReadStateDump((dir + "/shown").c_str(), r.shown) &&
             ReadStateDump((dir + "/exit").c_str(), r.exit);
  return r;
}

bool BlankScreen(const StateDump& dump) {
  for (int i = 0; i < kScreenBytes; i += 2) {
    if (dump.text_memory[i] != ' ' || dump.text_memory[i + 1] != 0x07) return false;
  }
  return true;
}

uint32_t Word(const std::string& bytes, size_t at, int size) {
  uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

TEST(EndScreen, ShippedFileEndsWithCtrlZAndASauceRecord) {
  const std::string file = ReadFile(DistDir() + "/intro1.da3");
  const size_t end = file.find('\x1a');
  ASSERT_NE(end, std::string::npos);
  ASSERT_EQ(file.size(), end + 1 + 128);
  const std::string sauce = file.substr(end + 1);
  EXPECT_EQ(sauce.substr(0, 7), "SAUCE00");
  EXPECT_EQ(sauce.substr(82, 8), "19950612");
  EXPECT_EQ(Word(sauce, 90, 4), end);  // the size of the art before the Ctrl-Z
  EXPECT_EQ(Word(sauce, 94, 1), 1u);   // character data
  EXPECT_EQ(Word(sauce, 95, 1), 1u);   // ANSI
  EXPECT_EQ(Word(sauce, 96, 2), 80u);
  EXPECT_EQ(Word(sauce, 98, 2), 25u);
}

TEST(EndScreen, ShippedFileDrawsItsPictureAndFadesIn) {
  const std::string image = ReadFile(VEXA_ENDSCREEN_IMAGE);
  ASSERT_EQ(image.size(), kScreenBytes + 2u);
  const std::string dir = TestDir("endscreen-shipped");
  CopyFile("intro1.da3", dir);
  const EndScreenRun r = RunToEndScreen(dir);
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  ASSERT_TRUE(r.dumped) << r.run.err;

  for (const StateDump* dump : {&r.faded, &r.shown}) {
    EXPECT_EQ(dump->mode, 0x03);
    for (int i = 0; i < kScreenBytes; i += 2) {
      const int column = i / 2 % 80 + 1, row = i / 160 + 1;
      ASSERT_EQ(dump->text_memory[i], static_cast<uint8_t>(image[i]))
          << "glyph at " << column << "," << row;
      ASSERT_EQ(dump->text_memory[i + 1], static_cast<uint8_t>(image[i + 1]))
          << "attribute at " << column << "," << row;
    }
    EXPECT_EQ(dump->cursor_column + 1, image[kScreenBytes]);
    EXPECT_EQ(dump->cursor_row + 1, image[kScreenBytes + 1]);
  }
  // At the end of the fade the text colours are those of the starting screen:
  // the BIOS colours of mode 3, as the exit's mode set loads them again.
  EXPECT_EQ(std::memcmp(r.faded.dac, r.exit.dac, 64 * 3), 0);
  // None of the SAUCE record reaches the screen.
  const std::string all(reinterpret_cast<const char*>(r.shown.text_memory), kScreenBytes);
  EXPECT_EQ(all.find("SAUCE"), std::string::npos);
  EXPECT_EQ(all.find("Nightjar   "), std::string::npos);
}

// ---- Legible in the rotating colours -----------------------------------------

// The show's rotation, one frame: DAC entries 1-254 take the colour two places
// on, round within 1-254.
void RotateDac(uint8_t (&dac)[256][3]) {
  uint8_t copy[256][3];
  std::memcpy(copy, dac, sizeof copy);
  for (int i = 1; i <= 254; ++i) std::memcpy(dac[i], copy[1 + (i + 1) % 254], 3);
}

// WCAG 2 relative luminance of a DAC colour (6 bits a primary, taken as sRGB).
double Luminance(const uint8_t (&rgb)[3]) {
  const double weight[3] = {0.2126, 0.7152, 0.0722};
  double sum = 0;
  for (int c = 0; c < 3; ++c) {
    const double v = rgb[c] / 63.0;
    sum += weight[c] * (v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
  }
  return sum;
}

double Contrast(const uint8_t (&a)[3], const uint8_t (&b)[3]) {
  const double la = Luminance(a), lb = Luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST(EndScreen, EveryCellWithAGlyphStaysLegibleInEveryPhaseOfTheRotation) {
  const std::string dir = TestDir("endscreen-legible");
  ASSERT_TRUE(FileExists(DistDir() + "/intro1.da2")) << "the shipped picture gives the colours";
  CopyFile("intro1.da3", dir);
  // Two moments of the rotation a few frames apart.
  const std::string keys = kToEndScreen + " wait:" + std::to_string(kFadeDoneMs + 500) +
                           " dump:" + dir + "/one wait:100 dump:" + dir + "/two y";
  const ProgramRun run = RunProgram("intro", dir, keys);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  StateDump one{}, two{};
  ASSERT_TRUE(ReadStateDump((dir + "/one").c_str(), one));
  ASSERT_TRUE(ReadStateDump((dir + "/two").c_str(), two));
  ASSERT_EQ(one.mode, 0x03);

  // The second moment is the first turned on by some frames: the model of the
  // rotation holds, and its 127 turns are every phase there is.
  uint8_t dac[256][3];
  std::memcpy(dac, one.dac, sizeof dac);
  int turns = 0;
  for (int t = 1; t < 127 && turns == 0; ++t) {
    RotateDac(dac);
    if (std::memcmp(dac, two.dac, sizeof dac) == 0) turns = t;
  }
  ASSERT_GT(turns, 0) << "the colours a moment later are no turn of the rotation";

  std::memcpy(dac, one.dac, sizeof dac);
  int cells = 0, failures = 0;
  double worst = 99;
  for (int phase = 0; phase < 127; ++phase, RotateDac(dac)) {
    for (int i = 0; i < kScreenBytes; i += 2) {
      const uint8_t glyph = one.text_memory[i], attribute = one.text_memory[i + 1];
      if (glyph == ' ' || glyph == 0 || glyph == 0xFF) continue;
      if (phase == 0) ++cells;
      // Foreground 0-15, background 0-7 (bit 7 blinks), each through its
      // palette register to a DAC entry.
      const uint8_t fg = one.palette_registers[attribute & 0x0F] & 0x3F;
      const uint8_t bg = one.palette_registers[attribute >> 4 & 0x07] & 0x3F;
      const double ratio = Contrast(dac[fg], dac[bg]);
      worst = std::min(worst, ratio);
      if (ratio < 3.0 && ++failures <= 10) {
        ADD_FAILURE() << "phase " << phase << ": the cell at column " << i / 2 % 80 + 1 << ", row "
                      << i / 160 + 1 << " (glyph " << int{glyph} << ", attribute " << int{attribute}
                      << ") has a contrast of " << ratio;
      }
    }
  }
  EXPECT_EQ(failures, 0) << "cells below a contrast of 3 in some phase";
  EXPECT_GT(cells, 500) << "the end screen was drawn";
  EXPECT_GE(worst, 3.0);
}

TEST(EndScreen, CtrlZInTheMiddleEndsTheFile) {
  const std::string dir = TestDir("endscreen-ctrlz");
  WriteFile(dir + "/intro1.da3",
            "AB\x1a"
            "CD\x1b[2J\x1b[1;31mEF\r\n");
  const EndScreenRun r = RunToEndScreen(dir);
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  ASSERT_TRUE(r.dumped) << r.run.err;
  EXPECT_EQ(ScreenRow(r.shown, 1), "AB" + std::string(78, ' '));
  for (int row = 2; row <= 25; ++row)
    EXPECT_EQ(ScreenRow(r.shown, row), std::string(80, ' ')) << row;
  EXPECT_EQ(CellAttribute(r.shown, 1, 1), 0x07);
  EXPECT_EQ(r.shown.cursor_column, 2);
  EXPECT_EQ(r.shown.cursor_row, 0);
}

TEST(EndScreen, EmptyOrMissingFileLeavesTheScreenBlank) {
  for (const bool present : {true, false}) {
    const std::string dir = TestDir(present ? "endscreen-empty" : "endscreen-missing");
    if (present) WriteFile(dir + "/intro1.da3", "");
    const EndScreenRun r = RunToEndScreen(dir);
    EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
    ASSERT_TRUE(r.dumped) << r.run.err;
    EXPECT_TRUE(BlankScreen(r.shown)) << (present ? "empty" : "missing");
    EXPECT_EQ(r.shown.cursor_column, 0);
    EXPECT_EQ(r.shown.cursor_row, 0);
    // The end screen still waited for its key and left it for what runs next.
    EXPECT_EQ(r.exit.keys_waiting, 1);
    EXPECT_EQ(r.exit.mode, 0x03);
  }
}

// Sign changes of the left channel in frames [from, to) of 16-bit stereo.
int SignChanges(const std::string& data, size_t from, size_t to) {
  int changes = 0;
  int16_t last = 0;
  for (size_t frame = from; frame < to && frame * 4 + 1 < data.size(); ++frame) {
    const auto v = static_cast<int16_t>(Word(data, frame * 4, 2));
    if (v != 0 && last != 0 && (v > 0) != (last > 0)) ++changes;
    if (v != 0) last = v;
  }
  return changes;
}

TEST(EndScreen, BellSoundsTwoTonesOnTheSpeaker) {
  const std::string dir = TestDir("endscreen-bell");
  WriteFile(dir + "/intro1.da3", "\a");
  const EndScreenRun r = RunToEndScreen(dir, {{"VPC_AUDIO_CAPTURE", dir + "/sound.wav"}});
  EXPECT_EQ(r.run.exit_code, 0) << r.run.err;
  const std::string wav = ReadFile(dir + "/sound.wav");
  ASSERT_GT(wav.size(), 44u);
  const uint32_t rate = Word(wav, 24, 4);
  ASSERT_GT(rate, 0u);
  const std::string data = wav.substr(44);
  size_t first = 0;
  while (first * 4 + 1 < data.size() && Word(data, first * 4, 2) == 0) ++first;
  ASSERT_LT(first * 4, data.size()) << "the speaker never sounded";
  const size_t tone = rate / 20;  // 50 ms
  // A square wave changes sign twice a period: 80 times in 50 ms at 800 Hz.
  EXPECT_NEAR(SignChanges(data, first, first + tone), 80, 3);
  EXPECT_NEAR(SignChanges(data, first + tone, first + 2 * tone), 160, 3);
  for (size_t frame = first + 2 * tone + 2; frame * 4 + 1 < data.size(); ++frame) {
    ASSERT_EQ(Word(data, frame * 4, 2), 0u) << "sound after the bell at frame " << frame;
  }
}

}  // namespace
