#include "platform/frontends/terminal/link_pacing.h"

#include <algorithm>
#include <cmath>

void OutputBudget::SetRate(uint64_t bytes_per_second) {
  rate_ = bytes_per_second;
  cap_ = std::max(static_cast<double>(rate_) / 10.0, 65536.0);
  balance_ = cap_;
}

bool OutputBudget::Allows(uint64_t now_us) {
  if (rate_ == 0) return true;
  if (started_ && now_us > last_us_) {
    balance_ = std::min(
        cap_, balance_ + static_cast<double>(rate_) * static_cast<double>(now_us - last_us_) / 1e6);
  }
  started_ = true;
  last_us_ = std::max(last_us_, now_us);
  return balance_ >= 0;
}

void FramePacer::Sent(uint64_t bytes, uint64_t now_us) {
  if (rate_ == 0) return;
  // From nothing, so that the first, full frame of a screen does not count
  // for more than its share.
  mean_bytes_ += (static_cast<double>(bytes) - mean_bytes_) / 8;
  const double per_second = mean_bytes_ * frames_per_second_;
  const double rate = static_cast<double>(rate_);
  const uint32_t needed =
      std::min(kMaxDivisor, std::max(1u, static_cast<uint32_t>(std::ceil(per_second / rate))));
  if (needed > divisor_) {
    divisor_ = needed;
  } else if (divisor_ > 1 && now_us >= hold_until_us_ &&
             per_second / (divisor_ - 1) <= 0.85 * rate) {
    --divisor_;  // down one step at a time, with room to spare, so it does not swing
  }
}

void FramePacer::Blocked(uint64_t now_us) {
  divisor_ = std::min(kMaxDivisor, divisor_ + 1);
  hold_until_us_ = now_us + 2'000'000;
}
