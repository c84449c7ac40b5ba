// The MOD player and StartMusic inside the test process: the device menu, every
// status with its message, the size check, looping, the volumes and ModStop.
#include "intro/music.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <libopenmpt/libopenmpt.hpp>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/sound.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

uint16_t OutputDevice = 0;

// ---- Allocation failures on demand ------------------------------------------
// Every operator new of the process comes through here, libopenmpt's included,
// so a test can make the n-th allocation from now fail and count the blocks
// still alive.
namespace {
std::atomic<long> AllocationsBeforeFailure{-1};  // -1: never fail
std::atomic<long> LiveBlocks{0};

void* Allocate(size_t size, size_t alignment) {
  if (AllocationsBeforeFailure.load() >= 0 && AllocationsBeforeFailure.fetch_sub(1) == 0) {
    return nullptr;
  }
  if (size == 0) size = 1;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (p != nullptr) ++LiveBlocks;
  return p;
}
void Release(void* p) {
  if (p == nullptr) return;
  --LiveBlocks;
  std::free(p);
}
void* AllocateOrThrow(size_t size, size_t alignment) {
  void* p = Allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(size_t n) {
  return AllocateOrThrow(n, 0);
}
void* operator new[](size_t n) {
  return AllocateOrThrow(n, 0);
}
void* operator new(size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, size_t(a));
}
void* operator new[](size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, size_t(a));
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0);
}
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, size_t(a));
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, size_t(a));
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  Release(p);
}

namespace {

constexpr int kRate = 10000;
// The tune's song is 8 patterns of 64 rows at 6 ticks of 20 ms.
constexpr int kTuneFrames = 8 * 64 * 6 * kRate / 50;

std::string TuneBytes() {
  return ReadFile(DistDir() + "/intro1.da1");
}

uint32_t Word(const std::string& m, size_t at) {
  return static_cast<uint8_t>(m[at]) << 8 | static_cast<uint8_t>(m[at + 1]);
}

// The size a module's header announces: header, patterns up to the highest in
// the order table, sample data.
size_t AnnouncedSize(const std::string& m) {
  int highest = 0;
  for (int i = 0; i < 128; ++i) highest = std::max(highest, static_cast<uint8_t>(m[952 + i]) + 0);
  size_t size = 1084 + 1024 * static_cast<size_t>(highest + 1);
  for (int s = 0; s < 31; ++s) size += 2 * Word(m, 20 + 30 * s + 22);
  return size;
}

std::string RowText(int row) {
  std::string text;
  for (int c = 0; c < 80; ++c) text += static_cast<char>(Vga.text_memory[((row - 1) * 80 + c) * 2]);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::vector<int16_t> Render(int frames) {
  std::vector<int16_t> out(static_cast<size_t>(frames) * 2);
  for (int done = 0; done < frames;) {
    const int n = std::min(frames - done, 777);  // an odd size, as an audio thread would ask
    MixAudio(out.data() + done * 2, n);
    done += n;
  }
  return out;
}

bool Silent(const std::vector<int16_t>& samples) {
  for (int16_t s : samples)
    if (s != 0) return false;
  return true;
}

class MusicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestMachine();
    ModStop();
    KeyboardClear();
    KeyboardClearBreak();
    DelayMs(1);
    SetTextMode(3);
    TextAttribute = 0x07;
    ModStartup();
    MusicStatus = 0;
    OutputDevice = 0;
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    AllocationsBeforeFailure = -1;
    ModStop();
  }

  // Writes `bytes` as a module file and starts it through StartMusic.
  std::string Start(const std::string& bytes, std::string* console_line = nullptr) {
    const std::string path = dir_ + "/intro1.da1";
    WriteFile(path, bytes);
    return StartFile(path, console_line);
  }
  // StartMusic on a path; returns what it wrote on standard error.
  std::string StartFile(const std::string& path, std::string* console_line = nullptr) {
    ClearWindow();
    ::testing::internal::CaptureStderr();
    StartMusic(ShortString::From(path));
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (console_line != nullptr) *console_line = RowText(1);
    return err;
  }

  std::string dir_;
};

// ---- The device menu ----------------------------------------------------------

TEST_F(MusicTest, MenuListsThePlatformDevicesAndNoSoundInItsForm) {
  ASSERT_EQ(ModDeviceCount(), 1);
  EXPECT_STREQ(ModDeviceName(0), "Audio capture");
  ClearWindow();
  KeyboardPush(KeyChar('a'));
  uint16_t device = 99;
  ModChooseDevice(device);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(RowText(1), "a.    Audio capture");
  EXPECT_EQ(RowText(2), "p.    No sound");
  EXPECT_EQ(RowText(3), "") << "a line feed and a carriage return before the prompt";
  EXPECT_EQ(RowText(4), "Select an output device : a");
  EXPECT_EQ(CursorRow(), 5);
  EXPECT_EQ(CursorColumn(), 1);
  // The name column is 21 wide: the padding is written, in the current attribute.
  for (int column = 7; column <= 27; ++column)
    EXPECT_EQ(Vga.text_memory[(column - 1) * 2 + 1], 0x07) << column;
}

TEST_F(MusicTest, NoSoundGives255AndEchoesNothing) {
  ClearWindow();
  KeyboardPush(KeyChar('p'));
  uint16_t device = 0;
  ModChooseDevice(device);
  EXPECT_EQ(device, kNoSoundDevice);
  EXPECT_EQ(RowText(4), "Select an output device :");
  EXPECT_EQ(CursorRow(), 5);
}

TEST_F(MusicTest, OnlyTheLettersOfListedEntriesAreTaken) {
  struct Case {
    const char* what;
    std::vector<uint16_t> keys;  // the last one is accepted
    uint16_t device;
  };
  const Case cases[] = {
      {"upper case of a listed letter", {KeyChar('A'), KeyChar('P'), KeyChar('a')}, 0},
      {"letters of the gap b-o", {KeyChar('b'), KeyChar('h'), KeyChar('o'), KeyChar('p')}, 255},
      {"letters after p", {KeyChar('q'), KeyChar('z'), KeyChar('a')}, 0},
      {"digits, blank, Enter, Escape",
       {KeyChar('0'), KeyChar(' '), KeyChar(13), KeyChar(27), KeyChar('p')},
       255},
      {"an extended key whose scan code is 'p'", {KeyExtended('p'), KeyChar('a')}, 0},
      {"an extended key whose scan code is 'a'", {KeyExtended('a'), KeyChar('p')}, 255},
      {"arrows and function keys", {KeyExtended(kScanUp), KeyExtended(59), KeyChar('a')}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearWindow();
    KeyboardClear();
    for (uint16_t key : c.keys) KeyboardPush(key);
    uint16_t device = 77;
    ModChooseDevice(device);
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(KeyboardCount(), 0) << "every ignored key is taken out of the buffer";
    EXPECT_EQ(RowText(4),
              c.device == 0 ? "Select an output device : a" : "Select an output device :");
    EXPECT_EQ(RowText(5), "") << "ignored keys leave no trace";
  }
}

// ---- StartMusic: the statuses and their lines --------------------------------------

TEST_F(MusicTest, ThePlayingTuneGivesStatusZeroAndNoLine) {
  std::string line;
  const std::string err = Start(TuneBytes(), &line);
  EXPECT_EQ(MusicStatus, kModPlays);
  EXPECT_TRUE(ModPlaying());
  EXPECT_EQ(line, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(MixRate, 10000);
  EXPECT_EQ(EffectOption, 0);
  EXPECT_EQ(EndMode, 4);
  EXPECT_EQ(AudioRateHz(), 10000);
  EXPECT_FALSE(Silent(Render(kRate / 2)));
}

TEST_F(MusicTest, FilesThatAreNoUsableModuleGiveNotAMod) {
  const std::string tune = TuneBytes();
  const size_t announced = AnnouncedSize(tune);
  ASSERT_LE(announced, tune.size());
  auto with = [&](size_t at, const std::string& bytes) {
    std::string m = tune;
    m.replace(at, bytes.size(), bytes);
    return m;
  };
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"an empty file", ""},
      {"shorter than the header", tune.substr(0, 1083)},
      {"the header alone", tune.substr(0, 1084)},
      {"one byte short of its samples", tune.substr(0, announced - 1)},
      {"an 8-channel module", with(1080, "8CHN")},
      {"a 15-instrument module (no signature)", with(1080, std::string(4, '\0'))},
      // The order table's unused entries count: pattern 40 must be in the file.
      {"a pattern named beyond the song's length", with(952 + 127, std::string(1, '\x28'))},
      {"a sample longer than the file", with(20 + 22, "\x7f\xff")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MusicStatus = 0;
    std::string line;
    const std::string err = Start(c.bytes, &line);
    EXPECT_EQ(MusicStatus, kModNotAMod);
    EXPECT_FALSE(ModPlaying());
    EXPECT_EQ(line, "Not a mod");
    EXPECT_NE(err.find("Not a mod"), std::string::npos) << err;
    EXPECT_EQ(CursorRow(), 2) << "the line ends with CR LF";
  }
}

TEST_F(MusicTest, TheLibraryAloneWouldPlayATruncatedModule) {
  // Why the player checks the size itself: libopenmpt loads this without a word.
  const std::string tune = TuneBytes();
  const std::string cut = tune.substr(0, AnnouncedSize(tune) - 1000);
  std::ostringstream log;
  EXPECT_NO_THROW(openmpt::module(cut.data(), cut.size(), log));
  std::string line;
  Start(cut, &line);
  EXPECT_EQ(MusicStatus, kModNotAMod);
  EXPECT_EQ(line, "Not a mod");
}

TEST_F(MusicTest, ExactlyTheAnnouncedSizeOrMorePlays) {
  const std::string tune = TuneBytes();
  for (const std::string& bytes :
       {tune.substr(0, AnnouncedSize(tune)), tune + std::string(100, '\x55')}) {
    ModStop();
    MusicStatus = 99;
    std::string line;
    Start(bytes, &line);
    EXPECT_EQ(MusicStatus, kModPlays);
    EXPECT_EQ(line, "");
  }
}

TEST_F(MusicTest, AMissingFileGivesNotAMod) {
  std::string line;
  const std::string err = StartFile(dir_ + "/no such file", &line);
  EXPECT_EQ(MusicStatus, kModNotAMod);
  EXPECT_EQ(line, "Not a mod");
  EXPECT_NE(err.find("Not a mod"), std::string::npos);
}

TEST_F(MusicTest, ASecondStartGivesAlreadyPlayingAndChangesNothing) {
  Start(TuneBytes());
  ASSERT_EQ(MusicStatus, kModPlays);
  std::string line;
  // A different, invalid file: it is not even looked at.
  const std::string err = StartFile(dir_ + "/no such file", &line);
  EXPECT_EQ(MusicStatus, kModAlreadyPlaying);
  EXPECT_EQ(line, "Already playing");
  EXPECT_NE(err.find("Already playing"), std::string::npos);
  EXPECT_TRUE(ModPlaying());
  EXPECT_FALSE(Silent(Render(kRate)));
}

TEST_F(MusicTest, NoSoundOpensNoFileAndWritesNothing) {
  OutputDevice = kNoSoundDevice;
  std::string line;
  // The path names no file: a load would give "Not a mod".
  const std::string err = StartFile(dir_ + "/no such file", &line);
  EXPECT_EQ(MusicStatus, 0);
  EXPECT_FALSE(ModPlaying());
  EXPECT_EQ(line, "");
  EXPECT_EQ(err, "");
  EXPECT_EQ(MixRate, 10000) << "the settings are made all the same";
  ModStop();
  EXPECT_FALSE(ModPlaying());
}

TEST_F(MusicTest, FailedAllocationsGiveOutOfMemoryAndKeepNothing) {
  const std::string tune = TuneBytes();
  // One load first, so that whatever the library sets up once is there.
  Start(tune);
  ASSERT_EQ(MusicStatus, kModPlays);
  ModStop();
  const ShortString path = ShortString::From(dir_ + "/intro1.da1");
  // Every allocation of a load fails in turn. The library loads on without a
  // sample it got no memory for, so some failures still play; the others,
  // the player's own buffer and the module first, give status 4 and leave
  // nothing behind.
  int out_of_memory = 0, loads = 0;
  for (long n = 0; n < 100000; ++n) {
    MusicStatus = 99;
    ClearWindow();
    ::testing::internal::CaptureStderr();
    const long live = LiveBlocks.load();
    AllocationsBeforeFailure = n;
    StartMusic(path);
    const bool failed = AllocationsBeforeFailure.load() < 0;
    AllocationsBeforeFailure = -1;
    if (MusicStatus == kModPlays) ModStop();
    const long left = LiveBlocks.load();
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (!failed) break;  // past the last allocation of a load
    ++loads;
    ASSERT_EQ(left, live) << "allocation " << n << " failed and left memory behind";
    if (MusicStatus == kModPlays) continue;
    ++out_of_memory;
    ASSERT_EQ(MusicStatus, kModOutOfMemory) << "allocation " << n;
    ASSERT_FALSE(ModPlaying());
    ASSERT_EQ(RowText(1), "Out of memory");
    ASSERT_NE(err.find("Out of memory"), std::string::npos);
  }
  EXPECT_GT(loads, 50);
  EXPECT_GT(out_of_memory, loads / 2);
  // With memory enough the next load plays.
  Start(tune);
  EXPECT_EQ(MusicStatus, kModPlays);
  EXPECT_FALSE(Silent(Render(kRate / 2)));
}

// ---- Playing, looping, volumes, stopping ---------------------------------------------

TEST_F(MusicTest, TheSongStartsAgainFromItsFirstPositionAtItsEnd) {
  Start(TuneBytes());
  ASSERT_EQ(MusicStatus, kModPlays);
  const std::vector<int16_t> two_passes = Render(kTuneFrames + 3 * kRate);
  // The second pass plays what the first did, with no fade or pause. The
  // library's mixer carries a little state across the restart (the drum
  // channel starts as the song's last snare left it), so the passes are
  // compared by how far apart they are, not sample for sample.
  double apart = 0, level = 0;
  for (size_t i = 0; i < 3u * kRate * 2; ++i) {
    apart += std::abs(two_passes[i] - two_passes[kTuneFrames * 2 + i]);
    level += std::abs(two_passes[i]);
  }
  EXPECT_LT(apart, 0.05 * level);
  // A restart from any other position would be far apart.
  double elsewhere = 0;
  for (size_t i = 0; i < 3u * kRate * 2; ++i)
    elsewhere += std::abs(two_passes[i] - two_passes[kTuneFrames * 2 - 20 * kRate + i]);
  EXPECT_GT(elsewhere, 0.5 * level);
  // and no stretch of the song is silent for a whole row, the restart included.
  for (size_t row = 0; row + 1200 * 2 <= two_passes.size(); row += 1200 * 2) {
    ASSERT_FALSE(Silent({two_passes.begin() + row, two_passes.begin() + row + 1200 * 2})) << row;
  }
}

TEST_F(MusicTest, ChannelVolumesGoToChannelsOneToFour) {
  // Channels 1 and 4 sound mostly on the left, 2 and 3 mostly on the right.
  struct Case {
    uint8_t v1, v2, v3, v4;
    int side;  // -1 left, 1 right, 0 silent
  };
  const Case cases[] = {
      {0, 255, 255, 0, 1}, {255, 0, 0, 255, -1}, {255, 0, 0, 0, -1},
      {0, 0, 0, 255, -1},  {0, 0, 255, 0, 1},    {0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << +c.v1 << " " << +c.v2 << " " << +c.v3 << " " << +c.v4);
    ModStop();
    uint16_t status = 99;
    const std::string path = dir_ + "/tune.mod";
    WriteFile(path, TuneBytes());
    ModSetVolumes(c.v1, c.v2, c.v3, c.v4);
    // From the third pattern on all four channels play.
    ModPlayFile(status, 0, kRate, 0, kModEndRestart, ShortString::From(path));
    ASSERT_EQ(status, kModPlays);
    Render(2 * 64 * 6 * kRate / 50);
    const std::vector<int16_t> out = Render(4 * kRate);
    double left = 0, right = 0;
    for (size_t i = 0; i < out.size(); i += 2) {
      left += std::abs(out[i]);
      right += std::abs(out[i + 1]);
    }
    if (c.side == 0) {
      EXPECT_TRUE(Silent(out));
    } else if (c.side < 0) {
      EXPECT_GT(left, 2 * right);
    } else {
      EXPECT_GT(right, 2 * left);
    }
  }
  ModSetVolumes(255, 255, 255, 255);
}

TEST_F(MusicTest, StopSilencesAndReleasesAndIsHarmlessWhenIdle) {
  // Idle: nothing happens, however often.
  ModStop();
  ModStop();
  EXPECT_FALSE(ModPlaying());
  EXPECT_TRUE(Silent(Render(1000)));

  // A load first, so that what the library sets up once for good is there.
  Start(TuneBytes());
  ModStop();
  const long live = LiveBlocks.load();
  Start(TuneBytes());
  ASSERT_TRUE(ModPlaying());
  EXPECT_GT(LiveBlocks.load(), live);
  EXPECT_FALSE(Silent(Render(kRate)));
  ModStop();
  EXPECT_FALSE(ModPlaying());
  EXPECT_TRUE(Silent(Render(kRate)));
  EXPECT_EQ(LiveBlocks.load(), live) << "the module's memory is given back";
  // The player is idle again: the next start plays.
  Start(TuneBytes());
  EXPECT_EQ(MusicStatus, kModPlays);
}

TEST_F(MusicTest, TheWayOutSilencesThePlayer) {
  Start(TuneBytes());
  ASSERT_TRUE(ModPlaying());
  // What MachineExit does first on every way out.
  SoundShutdown();
  EXPECT_TRUE(Silent(Render(kRate)));
  ModStop();  // the clean-up at exit
  EXPECT_FALSE(ModPlaying());
}

}  // namespace
