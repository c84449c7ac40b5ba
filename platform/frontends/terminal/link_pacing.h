#pragma once
// Pacing the terminal's link, apart from what is composed for it: a byte
// budget for a link of known speed, and the frames dropped evenly so that a
// slow link shows fewer frames, never a backlog.
#include <cstdint>

// A byte budget per second with a short burst allowance: a frame is composed
// only while the budget is not exhausted, so the link's average stays at the rate.
class OutputBudget {
 public:
  explicit OutputBudget(uint64_t bytes_per_second = 0) { SetRate(bytes_per_second); }
  void SetRate(uint64_t bytes_per_second);
  uint64_t Rate() const { return rate_; }
  // Whether a frame may be sent at `now_us`.
  bool Allows(uint64_t now_us);
  void Spend(uint64_t bytes) { balance_ -= static_cast<double>(bytes); }

 private:
  uint64_t rate_ = 0;
  double balance_ = 0, cap_ = 0;
  uint64_t last_us_ = 0;
  bool started_ = false;
};

// Which frames go out: every one while the stream fits the rate, else every
// second, third... frame, so that the frames that are shown stay evenly
// spaced instead of coming in bursts as a plain budget would let them. The
// divisor follows the mean size of the frames sent; a link that has not
// taken a frame when the next is due raises it too, for a while.
class FramePacer {
 public:
  static constexpr uint32_t kMaxDivisor = 35;  // 2 frames a second
  explicit FramePacer(uint64_t bytes_per_second = 0, double frames_per_second = 70.086)
      : rate_(bytes_per_second), frames_per_second_(frames_per_second) {}
  void SetRate(uint64_t bytes_per_second) { rate_ = bytes_per_second; }
  bool Due(uint32_t frame) const { return frame % divisor_ == 0; }
  void Sent(uint64_t bytes, uint64_t now_us);
  void Blocked(uint64_t now_us);
  // A new screen (another video mode): what the last one cost says nothing.
  void Reset() {
    mean_bytes_ = 0;
    divisor_ = 1;
    hold_until_us_ = 0;
  }
  uint32_t Divisor() const { return divisor_; }

 private:
  uint64_t rate_;
  double frames_per_second_;
  double mean_bytes_ = 0;
  uint32_t divisor_ = 1;
  uint64_t hold_until_us_ = 0;
};
