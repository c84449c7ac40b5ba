// Recording the real intro to video (VPC_RECORD), read back with FFmpeg's
// libraries: every frame the display showed at the mode's refresh rate, the
// sound of the same run, one size through mode changes, and bad settings
// that leave the program running as it would without them.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/display/state_dump.h"
#include "tests/record/media_reader.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"

namespace {

constexpr int kWidth = 1440, kHeight = 1080;
constexpr int64_t kPeriodUs = 14268;  // 70.086 Hz, the 400-line modes
constexpr int64_t kFirstRetraceUs = kPeriodUs;
// "a" starts the show with music, "p" without; "x" ends the show, "y" the end screen.
constexpr const char* kShowWithMusic = "a wait:2000 x wait:500 y";

class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) {
      if (FileExists(DistDir() + "/" + f)) CopyFile(f, dir_);
    }
  }
  void TearDown() override {
    if (!HasFailure()) std::filesystem::remove_all(dir_);
  }

  // Runs the intro with `keys`; the machine state at its end goes to `at_exit`.
  ProgramRun Run(const std::string& keys, std::map<std::string, std::string> env,
                 StateDump& at_exit) {
    env["VPC_DUMP_AT_EXIT"] = dir_ + "/exit.dump";
    const ProgramRun run = RunProgram("intro", dir_, keys, env, 120);
    EXPECT_TRUE(ReadStateDump((dir_ + "/exit.dump").c_str(), at_exit)) << run.err;
    return run;
  }

  std::string dir_;
};

// What the recording must hold for a renderer's frame: each pixel of the
// 1440x1080 picture is the mode's pixel it falls in (nearest neighbour).
Image Scaled(const Image& native) {
  Image out;
  out.width = kWidth;
  out.height = kHeight;
  out.pixels.resize(static_cast<size_t>(kWidth) * kHeight);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      out.pixels[static_cast<size_t>(y) * kWidth + x] =
          native.At(x * native.width / kWidth, y * native.height / kHeight);
    }
  }
  return out;
}

// The 16-bit stereo samples of a WAV capture, and its rate.
std::vector<int16_t> ReadWav(const std::string& path, int& rate_hz) {
  const std::string bytes = ReadFile(path);
  if (bytes.size() < 44) return {};
  std::memcpy(&rate_hz, bytes.data() + 24, 4);
  std::vector<int16_t> samples((bytes.size() - 44) / 2);
  std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  return samples;
}

size_t FirstNonZero(const std::vector<int16_t>& samples) {
  size_t i = 0;
  while (i < samples.size() && samples[i] == 0) ++i;
  return i;
}

int Loudest(const std::vector<int16_t>& samples) {
  int loudest = 0;
  for (int16_t s : samples) loudest = std::max(loudest, std::abs(static_cast<int>(s)));
  return loudest;
}

struct Kind {
  const char* extension;
  const char* video_codec;
  const char* audio_codec;
  bool lossless;
};

class RecordKindTest : public RecordTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(RecordKindTest, HoldsEveryFrameShownAtTheRefreshRateWithTheSound) {
  const Kind kind = GetParam();
  const std::string file = dir_ + "/show." + kind.extension, wav = dir_ + "/show.wav";
  StateDump exit{};
  const ProgramRun run =
      Run(kShowWithMusic, {{"VPC_RECORD", file}, {"VPC_AUDIO_CAPTURE", wav}}, exit);
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "") << "no progress line when standard error is not a terminal";

  Media media;
  ASSERT_TRUE(ReadMedia(file, {}, media)) << media.error;
  EXPECT_EQ(media.video_codec, kind.video_codec);
  EXPECT_EQ(media.audio_codec, kind.audio_codec);
  EXPECT_EQ(media.width, kWidth);
  EXPECT_EQ(media.height, kHeight);
  EXPECT_TRUE(media.one_size);

  // One frame for every retrace the display showed, evenly at 70.086 Hz
  // (the containers keep time to the millisecond or finer).
  ASSERT_EQ(media.pts_us.size(), exit.frames);
  for (size_t i = 0; i < media.pts_us.size(); ++i) {
    ASSERT_NEAR(media.pts_us[i] - media.pts_us[0], static_cast<int64_t>(i) * kPeriodUs, 1000)
        << "frame " << i;
  }
  EXPECT_NEAR(media.avg_frame_rate, 1e6 / kPeriodUs, 0.01);

  // The sound lasts as long as the pictures: to the sample for the lossless
  // kind, within a frame of the codec (AAC 1024, Opus 960 samples) otherwise.
  int wav_rate = 0;
  const std::vector<int16_t> played = ReadWav(wav, wav_rate);
  ASSERT_GT(Loudest(played), 1000) << "the music played";
  EXPECT_EQ(media.sample_rate, kind.lossless ? wav_rate : 48000);
  const double expected = static_cast<double>(exit.frames) * kPeriodUs * media.sample_rate / 1e6;
  const double samples = static_cast<double>(media.audio.size() / 2);
  EXPECT_NEAR(samples, expected, kind.lossless ? 0.5 : 1024);
  EXPECT_GT(Loudest(media.audio), 1000) << "the recording holds the music";
}

INSTANTIATE_TEST_SUITE_P(Kinds, RecordKindTest,
                         ::testing::Values(Kind{"mkv", "ffv1", "flac", true},
                                           Kind{"mp4", "h264", "aac", false},
                                           Kind{"webm", "vp9", "opus", false}),
                         [](const auto& info) { return std::string(info.param.extension); });

// The lossless kind through the menu (text), the show (13h) and the end
// screen (text): one size, the renderer's frames to the bit at the frames
// where snapshots were taken, and the WAV capture to the sample.
TEST_F(RecordTest, LosslessRecordingIsTheRenderersFramesAndTheCapturedSound) {
  const std::string file = dir_ + "/all.mkv", wav = dir_ + "/all.wav";
  struct Moment {
    const char* before;  // key script items leading to the moment
    uint8_t mode;
  };
  const Moment moments[] = {{"wait:300", 0x03},  // the music menu
                            {"a wait:1000", 0x13},
                            {"wait:40", 0x13},  // three frames on
                            {"x wait:700", 0x03}};
  std::string keys;
  for (size_t i = 0; i < std::size(moments); ++i) {
    const std::string at = dir_ + "/m" + std::to_string(i);
    keys += std::string(moments[i].before) + " snap:" + at + ".png dump:" + at + ".dump ";
  }
  keys += "y";
  StateDump exit{};
  const ProgramRun run = Run(keys, {{"VPC_RECORD", file}, {"VPC_AUDIO_CAPTURE", wav}}, exit);
  ASSERT_EQ(run.exit_code, 0) << run.err;

  std::vector<int> frames;
  std::vector<StateDump> dumps(std::size(moments));
  for (size_t i = 0; i < std::size(moments); ++i) {
    const std::string at = dir_ + "/m" + std::to_string(i) + ".dump";
    ASSERT_TRUE(ReadStateDump(at.c_str(), dumps[i]));
    ASSERT_EQ(dumps[i].mode, moments[i].mode) << "moment " << i;
    frames.push_back(static_cast<int>(dumps[i].frames) - 1);  // the first retrace is frame 0
  }
  Media media;
  ASSERT_TRUE(ReadMedia(file, frames, media)) << media.error;
  EXPECT_TRUE(media.one_size) << "text and 13h frames at one size";
  ASSERT_EQ(media.pts_us.size(), exit.frames);
  for (size_t i = 0; i < std::size(moments); ++i) {
    Image snap;
    ASSERT_TRUE(ReadPng(dir_ + "/m" + std::to_string(i) + ".png", snap));
    const Image want = Scaled(snap);
    const Image& got = media.kept[i];
    ASSERT_EQ(got.width, kWidth);
    ASSERT_EQ(got.height, kHeight);
    size_t differ = 0, first = 0;
    for (size_t p = 0; p < want.pixels.size(); ++p) {
      if (got.pixels[p] != want.pixels[p] && differ++ == 0) first = p;
    }
    EXPECT_EQ(differ, 0u) << "frame " << frames[i] << " (mode " << int{moments[i].mode}
                          << "): first difference at " << first % kWidth << "," << first / kWidth
                          << ": " << std::hex << got.pixels[first] << " instead of "
                          << want.pixels[first];
  }

  // The sound is the capture, sample for sample, with silence before the
  // output opened and after the program ended, and ends where the program
  // ended on the video's clock.
  int rate = 0;
  const std::vector<int16_t> played = ReadWav(wav, rate);
  ASSERT_EQ(media.sample_rate, rate);
  ASSERT_GT(Loudest(played), 1000);
  const size_t start = FirstNonZero(media.audio) - FirstNonZero(played);
  ASSERT_EQ(start % 2, 0u);
  ASSERT_LE(start + played.size(), media.audio.size());
  EXPECT_TRUE(std::equal(played.begin(), played.end(), media.audio.begin() + start))
      << "the recorded sound differs from the capture";
  EXPECT_EQ(FirstNonZero(std::vector<int16_t>(media.audio.begin() + start + played.size(),
                                              media.audio.end())),
            media.audio.size() - start - played.size())
      << "silence after the program ended";
}

// Sound and pictures on one clock. With the music playing to the very end
// (Ctrl-Break in the show) the capture ends when the program ended, which
// places every captured sample in time; the recording holds each at that
// time counted from the first frame, silence elsewhere.
TEST_F(RecordTest, SoundSitsOnTheVideosClock) {
  // The music starting before the first frame, and well after it.
  for (const char* keys : {"a wait:1500 ctrl-break", "wait:300 a wait:1500 ctrl-break"}) {
    SCOPED_TRACE(keys);
    const std::string file = dir_ + "/break.mkv", wav = dir_ + "/break.wav";
    StateDump exit{};
    const ProgramRun run = Run(keys, {{"VPC_RECORD", file}, {"VPC_AUDIO_CAPTURE", wav}}, exit);
    ASSERT_EQ(run.exit_code, 255) << run.err;
    Media media;
    ASSERT_TRUE(ReadMedia(file, {}, media)) << media.error;
    EXPECT_EQ(media.pts_us.size(), exit.frames);
    int rate = 0;
    const std::vector<int16_t> played = ReadWav(wav, rate);
    ASSERT_GT(Loudest(played), 1000);
    ASSERT_EQ(media.sample_rate, rate);
    const int64_t played_frames = static_cast<int64_t>(played.size() / 2);
    const int64_t first_played =
        static_cast<int64_t>(exit.now_us) * rate / 1000000 - played_frames;  // since time zero
    const int64_t shift = first_played - std::llround(kFirstRetraceUs * rate / 1e6);
    const auto recorded = static_cast<int64_t>(media.audio.size() / 2);
    EXPECT_EQ(recorded, std::llround(static_cast<double>(exit.frames) * kPeriodUs * rate / 1e6));
    int64_t wrong = 0, first_wrong = -1;
    for (int64_t j = 0; j < recorded; ++j) {
      const int64_t k = j - shift;
      for (int c = 0; c < 2; ++c) {
        const int16_t want = k >= 0 && k < played_frames ? played[2 * k + c] : 0;
        if (media.audio[2 * j + c] != want && wrong++ == 0) first_wrong = j;
      }
    }
    EXPECT_EQ(wrong, 0) << "first at sample " << first_wrong << " of " << recorded
                        << ", the capture placed from sample " << shift;
  }
}

// Files the recording cannot write: a message, and the program runs as it
// would without recording (same exit code, same frames shown). A name without
// a known ending is a bad setting, refused at start with the others.
TEST_F(RecordTest, UnwritableFilesLeaveTheProgramRunning) {
  StateDump plain{};
  const ProgramRun baseline = Run(kShowWithMusic, {}, plain);
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  WriteFile(dir_ + "/file", "");
  struct Case {
    std::string path;
    const char* message;
  };
  const Case cases[] = {
      {dir_ + "/no/such/folder/show.mkv", "No such file or directory"},
      {dir_ + "/file/show.mp4", "Not a directory"},
  };
  for (const Case& c : cases) {
    StateDump exit{};
    const ProgramRun run = Run(kShowWithMusic, {{"VPC_RECORD", c.path}}, exit);
    EXPECT_EQ(run.exit_code, baseline.exit_code) << c.path;
    EXPECT_NE(run.err.find("cannot record to " + c.path + ": " + c.message), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("the program runs without recording"), std::string::npos) << run.err;
    EXPECT_EQ(exit.frames, plain.frames) << c.path;
    EXPECT_FALSE(FileExists(c.path));
  }
}

// A file that cannot grow (a file-size limit, as a full disk) stops the
// recording midway: the file ends at a whole unit and plays without an
// error up to there; the program runs on to its normal end.
TEST_P(RecordKindTest, AFullDiskEndsTheFileCleanlyAndTheProgramRunsOn) {
  const std::string whole = dir_ + "/whole." + GetParam().extension,
                    file = dir_ + "/full." + GetParam().extension;
  StateDump plain{};
  const ProgramRun baseline = Run(kShowWithMusic, {{"VPC_RECORD", whole}}, plain);
  ASSERT_EQ(baseline.exit_code, 0) << baseline.err;
  // Room for half of the whole recording.
  const uintmax_t room = std::filesystem::file_size(whole) / 2;
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit limit = old;
  limit.rlim_cur = room;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  StateDump exit{};
  const ProgramRun run = Run(kShowWithMusic, {{"VPC_RECORD", file}}, exit);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(run.exit_code, baseline.exit_code) << run.err;
  EXPECT_EQ(exit.frames, plain.frames);
  EXPECT_NE(
      run.err.find("recording to " + file + " stopped: cannot write the file (File too large)"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("The program runs on."), std::string::npos) << run.err;
  Media media;
  ASSERT_TRUE(ReadMedia(file, {}, media)) << media.error;
  EXPECT_GT(media.pts_us.size(), 10u);
  EXPECT_LT(media.pts_us.size(), plain.frames);
  EXPECT_LE(std::filesystem::file_size(file), room);
}

// FFmpeg's libraries are loaded only for a recording: a run without one
// does not even map them (the dynamic loader names every file it opens).
TEST_F(RecordTest, FfmpegIsLoadedOnlyToRecord) {
  StateDump exit{};
  const ProgramRun plain = Run("p wait:200 x wait:200 y", {{"LD_DEBUG", "files"}}, exit);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_NE(plain.err.find("libpng"), std::string::npos) << "the loader reports its files";
  EXPECT_EQ(plain.err.find("libavcodec"), std::string::npos) << plain.err;
  EXPECT_EQ(plain.err.find("vpc_record"), std::string::npos);
  const ProgramRun recording = Run("p wait:200 x wait:200 y",
                                   {{"LD_DEBUG", "files"}, {"VPC_RECORD", dir_ + "/r.mp4"}}, exit);
  ASSERT_EQ(recording.exit_code, 0) << recording.err;
  EXPECT_NE(recording.err.find("vpc_record.so"), std::string::npos);
  EXPECT_NE(recording.err.find("libavcodec"), std::string::npos);
}

// The recorder is loaded from beside the program, or from the library folder
// of an installation (<prefix>/bin and <prefix>/lib/vexa), and from nowhere
// else: not from the build's dist/ (where the tests' programs were built,
// which holds one), the working folder, LD_LIBRARY_PATH or a lib folder
// outside the package's own.
TEST_F(RecordTest, TheRecorderIsLoadedOnlyFromThePackagesOwnFolders) {
  namespace fs = std::filesystem;
  struct Case {
    const char* program;  // under the test's folder
    const char* library;  // where vpc_record.so is put, "" for nowhere
    bool records;
  };
  const Case cases[] = {
      {"beside/intro", "beside/vpc_record.so", true},
      {"prefix/bin/intro", "prefix/lib/vexa/vpc_record.so", true},
      {"stage/usr/local/bin/intro", "stage/usr/local/lib/vexa/vpc_record.so", true},
      {"alone/intro", "", false},
      {"other/bin/intro", "other/lib/vpc_record.so", false},
      {"notbin/tools/intro", "notbin/lib/vexa/vpc_record.so", false},
      {"cwd/intro", "cwd/run/vpc_record.so", false},
      {"searched/intro", "searched/libs/vpc_record.so", false},
  };
  ASSERT_TRUE(FileExists(DistDir() + "/vpc_record.so")) << "the build's own copy is there";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const fs::path program = fs::path(dir_) / c.program;
    fs::create_directories(program.parent_path());
    fs::copy_file(DistDir() + "/intro", program);
    const fs::path run_dir = program.parent_path() / "run";
    fs::create_directories(run_dir);
    for (const char* f : {"intro1.da1", "intro1.da2", "intro1.da3"}) CopyFile(f, run_dir.string());
    std::string library_dir;
    if (*c.library != '\0') {
      const fs::path library = fs::path(dir_) / c.library;
      library_dir = library.parent_path().string();
      fs::create_directories(library_dir);
      fs::copy_file(DistDir() + "/vpc_record.so", library);
    }
    Launch launch;
    launch.program = program.string();
    launch.dir = run_dir.string();
    const std::string file = (run_dir / "r.mp4").string();
    launch.env = {{"VPC_FRONTEND", "headless"},
                  {"VPC_KEYS", "p wait:200 x wait:200 y"},
                  {"VPC_RECORD", file},
                  {"LD_LIBRARY_PATH", library_dir.empty() ? run_dir.string() : library_dir}};
    const ProgramRun run = RunLaunch(launch);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(FileExists(file), c.records) << run.err;
    EXPECT_EQ(run.err.find("cannot record") == std::string::npos, c.records) << run.err;
  }
}

// With standard error on a terminal, a progress line is rewritten in place.
TEST_F(RecordTest, ShowsProgressOnATerminal) {
  const std::string file = dir_ + "/show.mp4";
  const PreparedExec intro({{DistDir() + "/intro"},
                            {{"VPC_FRONTEND", "headless"},
                             {"VPC_KEYS", "a wait:4000 x wait:500 y"},
                             {"VPC_RECORD", file}}});
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (chdir(dir_.c_str()) != 0) _exit(126);
    intro.Exec();
  }
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buffer[4096];
    const ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0) break;  // the program has ended and closed the terminal
    seen.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  const std::string head = "\rintro: recording " + file + ": ";
  ASSERT_NE(seen.find(head), std::string::npos) << seen;
  // The last line counts every frame, then ends the line.
  const size_t last = seen.rfind(head);
  const std::string line = seen.substr(last, seen.find('\n', last) - last);
  unsigned frames = 0;
  double video_s = 0, speed = 0;
  ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%u frames, %lf s of video, %lfx real time",
                        &frames, &video_s, &speed),
            3)
      << line;
  Media media;
  ASSERT_TRUE(ReadMedia(file, {}, media)) << media.error;
  EXPECT_EQ(frames, media.pts_us.size()) << line;
  EXPECT_NEAR(video_s, static_cast<double>(frames) * kPeriodUs / 1e6, 0.05) << line;
  EXPECT_GT(speed, 0) << line;
  EXPECT_NE(seen.find('\n', last), std::string::npos) << "the line is ended at the end";
}

}  // namespace
