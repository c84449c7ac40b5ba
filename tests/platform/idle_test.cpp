// A program waiting for a key on a screen that does not change, and one that
// polls the retrace signal every frame: how often the machine wakes, which
// frames it shows, and that the retraces it sleeps through are still
// counted, exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/hardware/keyboard.h"
#include "platform/hardware/machine.h"
#include "platform/hardware/ports.h"
#include "platform/hardware/vga.h"
#include "platform/runtime/console.h"
#include "platform/services/bios.h"

namespace {

constexpr uint64_t kPeriodUs = 14268;  // 70 Hz, the text mode's refresh

// Virtual time that passes only in waits, a key typed at a set moment, and a
// record of every wait and every frame shown.
class RecordingFrontEnd final : public FrontEnd {
 public:
  const char* Name() const override { return "recording"; }
  uint64_t NowUs() override { return now_us; }
  void WaitUntilUs(uint64_t until_us, bool wake_on_key) override {
    ++waits;
    if (key_at_us <= until_us) {
      now_us = std::max(now_us, key_at_us);
      key_at_us = UINT64_MAX;
      KeyboardPush(KeyChar('k'));
      if (wake_on_key) return;
    }
    now_us = std::max(now_us, until_us);
  }
  void PresentFrame(const ScreenView&) override { shown.push_back(MachineFrameCount()); }
  bool Behind() const override { return behind; }
  void Shutdown() override {}

  uint64_t now_us = 0;
  uint64_t key_at_us = UINT64_MAX;
  int waits = 0;
  bool behind = false;          // holds a change it has not shown
  std::vector<uint32_t> shown;  // the frame count of each frame handed over
};

RecordingFrontEnd Front;

class IdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (!started) MachineStartWith(&Front, "test");
    started = true;
    BiosSetVideoMode(0x03);
    BiosSetCursorShape(0x2000);
    // The start of a retrace, and the frame count it brought.
    while (PortIn(kPortInputStatus) & kRetraceBit) {
    }
    while (!(PortIn(kPortInputStatus) & kRetraceBit)) {
    }
    retrace_us_ = MachineNowUs();
    frames_ = MachineFrameCount();
    Front.waits = 0;
    Front.shown.clear();
  }

  // Polls for a key the way the programs do until one comes `after_us` from
  // the retrace start; the number of waits that took.
  int WaitForKey(uint64_t after_us) {
    Front.key_at_us = retrace_us_ + after_us;
    const int before = Front.waits;
    while (!KeyWaiting()) {
    }
    const int waits = Front.waits - before;
    EXPECT_EQ(ReadKeyCode(), 'k');
    return waits;
  }

  // Frame counts of `period` multiples after the start, up to `until`, that were not shown.
  std::vector<uint32_t> PhasesNotShown(uint32_t period, uint32_t until) const {
    std::vector<uint32_t> missing;
    for (uint32_t f = (frames_ / period + 1) * period; f <= until; f += period) {
      if (std::find(Front.shown.begin(), Front.shown.end(), f) == Front.shown.end())
        missing.push_back(f);
    }
    return missing;
  }

  // Starts again from a retrace, with one cell at the top left and the cursor there.
  void ShowCell(uint16_t cursor_shape, uint8_t character, uint8_t attribute) {
    SetUp();
    BiosSetCursorPosition(0, 0);
    BiosSetCursorShape(cursor_shape);
    MemPoke(kSegmentText, 0, character);
    MemPoke(kSegmentText, 1, attribute);
  }

  uint64_t retrace_us_ = 0;
  uint32_t frames_ = 0;
};

TEST_F(IdleTest, AnUnchangedScreenSleepsThroughRetracesAndCountsThemAll) {
  // Ten seconds and a bit, the key coming 3 ms into a frame.
  const uint64_t after = 10'000'000 + 5000;
  const int waits = WaitForKey(after);
  EXPECT_LE(waits, 5 * 10 + 3) << "at most five wake-ups a second";
  EXPECT_GE(waits, 5 * 10 - 3) << "and no sleep longer than 200 ms";
  EXPECT_EQ(MachineNowUs(), retrace_us_ + after) << "the key ends the wait at once";
  EXPECT_EQ(MachineFrameCount(), frames_ + after / kPeriodUs);
  // Slept through, the retrace keeps its timing: it ended 1.4 ms after it began.
  EXPECT_FALSE(PortIn(kPortInputStatus) & kRetraceBit);
  // The frames handed over on the way carry their exact counts.
  for (size_t i = 1; i < Front.shown.size(); ++i) EXPECT_GT(Front.shown[i], Front.shown[i - 1]);
  ASSERT_FALSE(Front.shown.empty());
  EXPECT_LE(Front.shown.back(), frames_ + after / kPeriodUs);
}

TEST_F(IdleTest, ABlinkThatShowsWakesTheWaitAtEachOfItsPhases) {
  const struct {
    const char* what;
    uint16_t cursor_shape;
    uint8_t character, attribute;
    uint32_t period;  // frames between phase changes
  } cases[] = {
      {"cursor", 0x0607, ' ', 0x07, 8},
      {"blinking text", 0x2000, 'A', 0x87, 16},
      {"both", 0x0607, 'A', 0x87, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShowCell(c.cursor_shape, c.character, c.attribute);
    const uint64_t after = 2'000'000;
    const int waits = WaitForKey(after);
    const uint32_t end = frames_ + static_cast<uint32_t>(after / kPeriodUs);
    EXPECT_EQ(PhasesNotShown(c.period, end), std::vector<uint32_t>{})
        << "each phase change is shown at its own retrace";
    // A wake-up per phase change and per 200 ms, no more.
    const double most = 2 * (70.09 / c.period + 5) + 3;
    EXPECT_LE(waits, most);
    EXPECT_EQ(MachineFrameCount(), end);
  }
}

TEST_F(IdleTest, ABlinkThatShowsNothingDoesNotWakeTheWait) {
  const struct {
    const char* what;
    uint16_t cursor_shape;
    uint8_t character, attribute;
  } cases[] = {
      {"cursor over a full block", 0x0607, 0xDB, 0x07},
      {"cursor in the background's colour", 0x0607, ' ', 0x00},
      {"blinking blank", 0x2000, ' ', 0x87},
      {"blinking text in its background's colour", 0x2000, 'A', 0x91},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ShowCell(c.cursor_shape, c.character, c.attribute);
    EXPECT_LE(WaitForKey(2'000'000), 2 * 5 + 3);
  }
}

TEST_F(IdleTest, AProgramThatDrawsBetweenPollsIsWokenEveryRetrace) {
  // It changes the screen after every poll: each wait ends at the next retrace.
  Front.key_at_us = retrace_us_ + 1'000'000;
  uint8_t n = 0;
  while (!KeyWaiting()) MemPoke(kSegmentText, 0, n++);
  ReadKeyCode();
  const uint32_t frames = MachineFrameCount() - frames_;
  EXPECT_EQ(frames, 1'000'000 / kPeriodUs);
  EXPECT_GE(Front.shown.size(), frames - 1) << "every frame is shown";
}

TEST_F(IdleTest, AProgramPollingTheRetraceEveryFrameWakesOnceAFrame) {
  // The show's loop: let the retrace under way end, wait for the next one,
  // draw in it.
  auto active = [] { return (PortIn(kPortInputStatus) & kRetraceBit) != 0; };
  const int before = Front.waits;
  uint64_t start = retrace_us_;
  for (int frame = 1; frame <= 70; ++frame) {
    while (active()) {
    }
    while (!active()) {
    }
    EXPECT_EQ(MachineNowUs() - start, kPeriodUs) << "frame " << frame;
    start = MachineNowUs();
    EXPECT_TRUE(active()) << "still set right after it began";
    MemPoke(kSegmentText, 0, static_cast<uint8_t>(frame));
  }
  EXPECT_EQ(Front.waits - before, 70) << "one wake-up a frame";
  EXPECT_EQ(MachineFrameCount(), frames_ + 70);
  // Each frame went out once the program waited again, with its own count:
  // the one before the loop up to the one before the last.
  ASSERT_EQ(Front.shown.size(), 70u);
  for (size_t i = 0; i < Front.shown.size(); ++i) EXPECT_EQ(Front.shown[i], frames_ + i);
}

TEST_F(IdleTest, AFrontEndThatIsBehindGetsEveryRetrace) {
  Front.behind = true;
  WaitForKey(1'000'000);
  Front.behind = false;
  EXPECT_GE(Front.shown.size(), 1'000'000 / kPeriodUs - 1) << "a frame for each retrace";
}

}  // namespace
