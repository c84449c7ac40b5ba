// The recorder on the display's timeline, in-process: retraces the program
// let pass are frames too (showing the picture that was there), and a mode
// with another refresh rate goes on in the same file at its own rate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "platform/hardware/machine.h"
#include "platform/hardware/vga.h"
#include "platform/services/bios.h"
#include "tests/record/media_reader.h"
#include "tests/support/run_program.h"
#include "tests/support/test_machine.h"

namespace {

constexpr int64_t k70HzUs = 14268, k60HzUs = 16683;

TEST(RecorderTimelineTest, SkippedRetracesAndARateChangeStayOnTheClock) {
  const std::string dir = MakeTempDir("RecorderTimelineTest");
  const std::string file = dir + "/timeline.mkv";
  setenv("VPC_RECORD", file.c_str(), 1);
  setenv("VPC_LINGER_MS", "100000000", 1);
  StartTestMachine();  // text mode, the first retrace at 14268 us

  MachineSleepUntilUs(100'000);  // seven retraces, each waited for
  ASSERT_EQ(MachineFrameCount(), 7u);
  // Busy for five retraces without waiting; what it drew meanwhile shows
  // only from the retrace after.
  MachineFrontEnd()->WaitUntilUs(MachineNowUs() + 5 * k70HzUs, false);
  MemPoke(kSegmentText, 0, 'B');
  MemPoke(kSegmentText, 1, 0x4F);
  MachineSleepUntilUs(MachineNowUs() + 1);
  ASSERT_EQ(MachineFrameCount(), 12u);
  const uint64_t mode_set_us = MachineNowUs();
  BiosSetVideoMode(0x12);  // 640x480 at 59.94 Hz
  MachineSleepUntilUs(mode_set_us + 500'000);
  const uint32_t shown = MachineFrameCount();
  MachineFrontEnd()->Shutdown();  // closes the file

  Media media;
  ASSERT_TRUE(ReadMedia(file, {6, 7, 9, 10, 11}, media)) << media.error;
  ASSERT_EQ(media.pts_us.size(), shown);
  EXPECT_TRUE(media.one_size);
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(media.pts_us[i], i * k70HzUs, 1000) << "frame " << i;
  // The 480-line mode's first retrace comes a period after the mode set.
  const int64_t first_60 = static_cast<int64_t>(mode_set_us) + k60HzUs - k70HzUs;
  for (size_t i = 12; i < media.pts_us.size(); ++i) {
    EXPECT_NEAR(media.pts_us[i], first_60 + static_cast<int64_t>(i - 12) * k60HzUs, 1000)
        << "frame " << i;
  }
  EXPECT_EQ(media.pts_us.size() - 12, 500'000 / k60HzUs);
  // Frames 7-10 are the retraces let pass: the picture of frame 6.
  for (int slot = 1; slot <= 3; ++slot) {
    EXPECT_TRUE(media.kept[slot].pixels == media.kept[0].pixels) << "slot " << slot;
  }
  EXPECT_FALSE(media.kept[4].pixels == media.kept[0].pixels) << "frame 11 shows the new cell";
  // No sound was played: silence, as long as the pictures.
  EXPECT_EQ(media.sample_rate, 44100);
  const int64_t length_us =
      first_60 + static_cast<int64_t>(media.pts_us.size() - 12) * k60HzUs;  // the last frame's end
  EXPECT_NEAR(static_cast<double>(media.audio.size() / 2), length_us * 44100 / 1e6, 1);
  for (int16_t s : media.audio) ASSERT_EQ(s, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
