// The music of the real intro, headless: the device menu, the messages of a
// failed start, and the audio captured from the sound output compared sample
// for sample with openmpt123 rendering the same module.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/display/state_dump.h"
#include "tests/support/run_program.h"

namespace {

constexpr int kRate = 10000;
constexpr const char* kGameMusic = "/usr/share/games/tecnoballz/musics/";    // tecnoballz-data
constexpr const char* kPingusMusic = "/usr/share/games/pingus/data/music/";  // pingus-data

// openmpt123 with the settings the player uses. Each must match, or the
// samples differ: 10000 Hz, 2 channels of 16-bit integers, no interpolation
// (1 filter tap), no volume ramping, 100 % stereo separation, 0 dB gain, no
// dither, the Amiga resampler emulation off; and the song repeated, since the
// player runs it on past its end (one repeat covers two passes).
std::vector<int16_t> ReferenceRender(const std::string& module) {
  const std::string command =
      "openmpt123 --quiet --batch --stdout --no-float --samplerate 10000 --channels 2 "
      "--filter 1 --ramping 0 --stereo 100 --gain 0 --dither 0 "
      "--ctl render.resampler.emulate_amiga=0 --repeat 1 '" +
      module + "' 2>/dev/null";
  std::vector<int16_t> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  int16_t buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 2, 4096, pipe)) > 0) out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

// The samples of a capture, after checking that it is 10000 Hz stereo 16-bit PCM.
std::vector<int16_t> ReadCapture(const std::string& path) {
  const std::string wav = ReadFile(path);
  std::vector<int16_t> out;
  if (wav.size() < 44 || wav.compare(0, 4, "RIFF") != 0) {
    ADD_FAILURE() << path << " is no WAV file";
    return out;
  }
  uint32_t rate = 0, data = 0;
  uint16_t format = 0, channels = 0, bits = 0;
  std::memcpy(&format, wav.data() + 20, 2);
  std::memcpy(&channels, wav.data() + 22, 2);
  std::memcpy(&rate, wav.data() + 24, 4);
  std::memcpy(&bits, wav.data() + 34, 2);
  std::memcpy(&data, wav.data() + 40, 4);
  EXPECT_EQ(format, 1);
  EXPECT_EQ(channels, 2);
  EXPECT_EQ(rate, static_cast<uint32_t>(kRate));
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(data, wav.size() - 44) << "the header's length must be final";
  out.resize((wav.size() - 44) / 2);
  std::memcpy(out.data(), wav.data() + 44, out.size() * 2);
  return out;
}

// Index of the first differing sample, or -1.
long FirstDifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (a[i] != b[i]) return static_cast<long>(i);
  return -1;
}

class MusicProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) CopyFile(f, dir_);
  }

  // Plays `module` as intro1.da1 for `show_ms` on the first device (the
  // capture) and checks that the captured audio is the reference render.
  void ExpectPlaysAsReference(const std::string& module, int show_ms) {
    SCOPED_TRACE(module);
    if (module != DistDir() + "/intro1.da1") CopyFile(module, dir_, "intro1.da1");
    const std::string capture = dir_ + "/capture.wav";
    const ProgramRun run =
        RunProgram("intro", dir_, "a wait:" + std::to_string(show_ms) + " x wait:500 y",
                   {{"VPC_AUDIO_CAPTURE", capture}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<int16_t> heard = ReadCapture(capture);
    const std::vector<int16_t> reference = ReferenceRender(module);
    // The music runs from StartMusic to the key: the whole show, within a frame.
    const size_t show_samples = static_cast<size_t>(show_ms) * kRate / 1000 * 2;
    EXPECT_NEAR(static_cast<double>(heard.size()), static_cast<double>(show_samples), 300.0);
    const size_t count = std::min(heard.size(), reference.size());
    ASSERT_GE(count, show_samples - 300) << "the reference is shorter than the show";
    EXPECT_EQ(FirstDifference(heard, reference, count), -1);
  }

  std::string dir_;
};

std::string Required(const std::string& path) {
  if (!FileExists(path)) ADD_FAILURE() << path << " is missing: install tools/packages/music.txt";
  return path;
}

TEST_F(MusicProgramTest, TheTunePlaysAsTheReferenceRendersItPastItsEnd) {
  // The song is 61.44 s long: the show runs into its second pass.
  ExpectPlaysAsReference(DistDir() + "/intro1.da1", 66000);
}

TEST_F(MusicProgramTest, ModulesOfAGamePlayAsTheReferenceRendersThem) {
  struct Case {
    const char* file;
    int show_ms;
  };
  const Case cases[] = {
      {"high-score.mod", 72000},  // 69 s: on past its end
      {"tecnoballz.mod", 8000},
      {"fridge-in-space_from_reg-zbb.mod", 8000},
      {"gardien-go.mod", 8000},
  };
  for (const Case& c : cases)
    ExpectPlaysAsReference(Required(kGameMusic + std::string(c.file)), c.show_ms);
}

// ---- Where the song goes on after its end ---------------------------------------

// A module of three patterns, each holding one note of a pitch of its own for
// 16 rows of one tick (20 ms), then a break to the next position: the song is
// patterns 0, 1, 2, and its restart byte is `restart`.
constexpr int kPatternFrames = 16 * kRate / 50;
constexpr int kPeriods[] = {428, 214, 113};  // C-2, C-3, B-3
std::string PitchModule(uint8_t restart) {
  std::string m(1084 + 3 * 1024, '\0');
  m.replace(0, 7, "pitches");
  for (int s = 0; s < 31; ++s) m[20 + 30 * s + 29] = 1;  // loop length 1: no loop
  char* sample = &m[20];
  sample[23] = 16;  // 16 words: one cycle of a square wave
  sample[25] = 64;  // volume
  sample[29] = 16;  // looped whole
  m[950] = 3;
  m[951] = static_cast<char>(restart);
  for (int p = 0; p < 3; ++p) m[952 + p] = static_cast<char>(p);
  m.replace(1080, 4, "M.K.");
  for (int p = 0; p < 3; ++p) {
    char* row0 = &m[1084 + p * 1024];
    row0[0] = static_cast<char>(kPeriods[p] >> 8);
    row0[1] = static_cast<char>(kPeriods[p] & 0xFF);
    row0[2] = 0x1F;  // instrument 1, effect F: speed 1
    row0[3] = 0x01;
    char* row15 = row0 + 15 * 16;
    row15[2] = 0x0D;  // pattern break to row 0 of the next position
  }
  for (int i = 0; i < 32; ++i) m += static_cast<char>(i < 16 ? 100 : -100);
  return m;
}

// The pattern heard in each whole pattern's time of the capture, told apart
// by the pitch of channel 1 (the left), as digits; empty if nothing sounds.
std::string PatternsHeard(const std::vector<int16_t>& heard, std::string& pitches) {
  size_t start = 0;
  while (start < heard.size() / 2 && heard[start * 2] == 0) ++start;
  std::string order;
  for (size_t at = start; at + kPatternFrames <= heard.size() / 2; at += kPatternFrames) {
    // Rising zero crossings over the middle 0.2 s of the pattern.
    int crossings = 0;
    const size_t from = at + 600, to = from + 2000;
    for (size_t i = from + 1; i < to; ++i)
      if (heard[(i - 1) * 2] <= 0 && heard[i * 2] > 0) ++crossings;
    const double hz = crossings / 0.2;
    pitches += std::to_string(static_cast<int>(hz)) + " Hz ";
    int nearest = 0;
    for (int p = 1; p < 3; ++p) {
      const double want = 3546895.0 / kPeriods[p] / 32;
      if (std::abs(hz - want) < std::abs(hz - 3546895.0 / kPeriods[nearest] / 32)) nearest = p;
    }
    order += static_cast<char>('0' + nearest);
  }
  return order;
}

// The song from its first position, again and again: "012012...".
std::string Passes(size_t patterns) {
  std::string order;
  while (order.size() < patterns) order += static_cast<char>('0' + order.size() % 3);
  return order;
}

TEST_F(MusicProgramTest, EveryModuleStartsAgainFromItsFirstPositionWhateverItsRestartByte) {
  // Four and a half passes of the song; 127 is ProTracker's, beyond the song.
  for (const int restart : {0, 1, 2, 127}) {
    SCOPED_TRACE("restart byte " + std::to_string(restart));
    WriteFile(dir_ + "/intro1.da1", PitchModule(static_cast<uint8_t>(restart)));
    const std::string capture = dir_ + "/capture.wav";
    const ProgramRun run =
        RunProgram("intro", dir_, "a wait:4500 x wait:500 y", {{"VPC_AUDIO_CAPTURE", capture}});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string pitches;
    const std::string order = PatternsHeard(ReadCapture(capture), pitches);
    ASSERT_GE(order.size(), 12u) << pitches;
    EXPECT_EQ(order, Passes(order.size())) << pitches;
  }
}

TEST_F(MusicProgramTest, AModuleInAHugeFileReadsOnlyWhatItsHeaderAnnounces) {
  // The module alone, then padded to 1 GiB with a hole: it plays the same,
  // and the padding costs no memory (read whole, it would cost all of it).
  // The release build's peak (about 12 MB) is measured by
  // bench/music_bench.cpp; even with the sanitizers' own cost it stays
  // under 30 MB.
  long peak_kb[2] = {0, 0};
  for (const bool padded : {false, true}) {
    SCOPED_TRACE(padded ? "padded to 1 GiB" : "the module alone");
    const std::string module = dir_ + "/intro1.da1";
    WriteFile(module, PitchModule(0));
    if (padded) {
      ASSERT_EQ(::truncate(module.c_str(), 1L << 30), 0);
    }
    const std::string capture = dir_ + "/capture.wav", peak = dir_ + "/peak";
    const ProgramRun run =
        RunProgram("intro", dir_, "a wait:2000 x wait:500 y", {{"VPC_AUDIO_CAPTURE", capture}}, 60,
                   {Required("/usr/bin/time"), "-f", "%M", "-o", peak});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err, "");
    std::string pitches;
    const std::string order = PatternsHeard(ReadCapture(capture), pitches);
    ASSERT_GE(order.size(), 5u) << pitches;
    EXPECT_EQ(order, Passes(order.size())) << pitches;
    peak_kb[padded] = std::stol(ReadFile(peak));
  }
  EXPECT_LT(peak_kb[1], peak_kb[0] + 4096) << "peak resident memory in KB, padded against alone";
  EXPECT_LT(peak_kb[1], 30 * 1024) << "peak resident memory in KB, padded";
}

TEST_F(MusicProgramTest, NoModuleMeansNotAModAndASilentShowWithAnUntouchedPicture) {
  // The show without sound, for its picture at the same moment.
  const std::string quiet_dump = dir_ + "/quiet.dump";
  ASSERT_EQ(RunProgram("intro", dir_, "p wait:1500 dump:" + quiet_dump + " x wait:500 y").exit_code,
            0);
  StateDump quiet{};
  ASSERT_TRUE(ReadStateDump(quiet_dump.c_str(), quiet));

  struct Case {
    const char* what;
    std::string file;  // empty: no intro1.da1 at all
  };
  const Case cases[] = {
      {"no file", ""},
      {"an XM module named .mod", Required(kGameMusic + std::string("area1-game2.mod"))},
      {"a Scream Tracker 3 module", Required(kPingusMusic + std::string("gd-giirm.s3m"))},
      {"an Impulse Tracker module", Required(kPingusMusic + std::string("pingus-1.it"))},
      {"the picture", DistDir() + "/intro1.da2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove((dir_ + "/intro1.da1").c_str());
    if (!c.file.empty()) CopyFile(c.file, dir_, "intro1.da1");
    const std::string capture = dir_ + "/capture.wav", dump_path = dir_ + "/show.dump";
    std::remove(capture.c_str());
    // A copy alone, without dist/'s tune beside it.
    const ProgramRun run =
        RunProgram(ProgramAlone("intro"), dir_, "a wait:1500 dump:" + dump_path + " x wait:500 y",
                   {{"VPC_AUDIO_CAPTURE", capture}});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("Not a mod"), std::string::npos) << "standard error: " << run.err;
    EXPECT_FALSE(FileExists(capture)) << "the sound output is never opened";
    StateDump show{};
    ASSERT_TRUE(ReadStateDump(dump_path.c_str(), show));
    EXPECT_EQ(show.mode, 0x13);
    // The line went to the text console, behind the picture ...
    bool found = false;
    for (int row = 1; row <= 25 && !found; ++row)
      found = ScreenRow(show, row).find("Not a mod") == 0;
    EXPECT_TRUE(found);
    // ... and the picture shows no text: it is the silent show's, pixel for pixel.
    EXPECT_EQ(0, std::memcmp(show.linear, quiet.linear, sizeof show.linear));
  }
}

TEST_F(MusicProgramTest, TheMenuOfTheRealProgram) {
  const std::string menu = dir_ + "/menu.dump", after = dir_ + "/after.dump";
  const ProgramRun run = RunProgram(
      "intro", dir_,
      "idle dump:" + menu + " b A scan:30 q idle dump:" + after + " p wait:500 x wait:500 y");
  ASSERT_EQ(run.exit_code, 0) << run.err;
  StateDump d{};
  ASSERT_TRUE(ReadStateDump(menu.c_str(), d));
  int first = 0;
  for (int row = 1; row <= 25 && first == 0; ++row)
    if (ScreenRow(d, row).rfind("a.    ", 0) == 0) first = row;
  ASSERT_GT(first, 0);
  EXPECT_EQ(ScreenRow(d, first).substr(0, 27), "a.    Audio capture        ");
  EXPECT_EQ(ScreenRow(d, first + 1).substr(0, 27), "p.    No sound             ");
  EXPECT_EQ(ScreenRow(d, first + 2).find_first_not_of(' '), std::string::npos);
  EXPECT_EQ(ScreenRow(d, first + 3).substr(0, 27), "Select an output device :  ");
  EXPECT_EQ(d.cursor_row + 1, first + 3);
  EXPECT_EQ(d.cursor_column, 26);
  // The ignored keys changed nothing and were all taken; the program still waits.
  StateDump later{};
  ASSERT_TRUE(ReadStateDump(after.c_str(), later));
  EXPECT_EQ(0, std::memcmp(d.text_memory, later.text_memory, 4000));
  EXPECT_EQ(later.keys_waiting, 0);
  EXPECT_EQ(later.mode, 0x03);
}

TEST_F(MusicProgramTest, NoSoundOpensNoOutput) {
  const std::string capture = dir_ + "/capture.wav";
  const ProgramRun run =
      RunProgram("intro", dir_, "p wait:2000 x wait:500 y", {{"VPC_AUDIO_CAPTURE", capture}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(FileExists(capture));
}

TEST_F(MusicProgramTest, CtrlBreakDuringTheShowEndsTheMusicWithTheProgram) {
  const std::string capture = dir_ + "/capture.wav";
  const ProgramRun run =
      RunProgram("intro", dir_, "a wait:3000 ctrl-break", {{"VPC_AUDIO_CAPTURE", capture}});
  EXPECT_EQ(run.exit_code, 255) << run.err;
  const std::vector<int16_t> heard = ReadCapture(capture);
  // Three seconds of music and not a sample more; what was played was the tune.
  EXPECT_NEAR(static_cast<double>(heard.size()), 3.0 * kRate * 2, 300.0);
  const std::vector<int16_t> reference = ReferenceRender(DistDir() + "/intro1.da1");
  ASSERT_GE(reference.size(), heard.size());
  EXPECT_EQ(FirstDifference(heard, reference, heard.size()), -1);
}

TEST_F(MusicProgramTest, TheShippedTuneIsAValidFourChannelModOfAboutAMinute) {
  const std::string tune = DistDir() + "/intro1.da1";
  FILE* pipe = popen(("openmpt123 --info '" + tune + "' 2>&1").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string info;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) info += buffer;
  pclose(pipe);
  EXPECT_NE(info.find("Type.......: mod (ProTracker MOD (M.K.))"), std::string::npos) << info;
  EXPECT_NE(info.find("Channels...: 4\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Samples....: 31\n"), std::string::npos) << info;
  EXPECT_NE(info.find("Duration...: 01:01."), std::string::npos) << info;
  const size_t patterns = info.find("Patterns...: ");
  ASSERT_NE(patterns, std::string::npos);
  EXPECT_GE(std::stoi(info.substr(patterns + 13)), 4);

  // Its sound: loud enough, with headroom, never clipping, and never silent for long.
  const std::vector<int16_t> pass = ReferenceRender(tune);
  ASSERT_GE(pass.size(), 2u * 61 * kRate);
  int peak = 0;
  double sum = 0;
  for (int16_t s : pass) {
    peak = std::max(peak, std::abs(static_cast<int>(s)));
    sum += static_cast<double>(s) * s;
  }
  const double rms = std::sqrt(sum / static_cast<double>(pass.size()));
  EXPECT_LT(peak, 30000) << "no clipping";
  EXPECT_GT(peak, 12000);
  EXPECT_GT(rms, 2500.0);
  EXPECT_LT(rms, 9000.0);
}

}  // namespace
