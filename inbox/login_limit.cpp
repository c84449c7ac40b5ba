/*
 * Decides whether a password check may run for an address, runs it and books the outcome. Try
 * counts the attempt in the address's window and, for an address not known, in the shared one,
 * waits for a free place, runs the check without the lock, and takes the count back unless the
 * password was wrong. One mutex guards the windows, the known addresses and the number of running
 * checks.
 */
#include "inbox/login_limit.h"

#include <algorithm>

namespace inbox {

LoginLimit::LoginLimit(int attempts, int64_t window_seconds)
    : attempts_(attempts), window_seconds_(window_seconds) {}

// 0 when `window` has room for one more attempt (it starts again once over),
// else the seconds until it has.
int64_t LoginLimit::Full(Window& window, int attempts, int64_t now) const {
  if (window.count == 0 || now >= window.start + window_seconds_) window = {now, 0};
  if (window.count < attempts) return 0;
  // Start 1000, window 900, now 1300: 600 seconds to wait.
  return std::max<int64_t>(1, window.start + window_seconds_ - now);
}

// Drops the windows that are over, or else the oldest one.
void LoginLimit::Forget(int64_t now) {
  std::erase_if(windows_,
                [&](const auto& entry) { return now >= entry.second.start + window_seconds_; });
  if (windows_.size() < kMaxLimitedAddresses) return;
  windows_.erase(std::min_element(
      windows_.begin(), windows_.end(),
      [](const auto& a, const auto& b) { return a.second.start < b.second.start; }));
}

bool LoginLimit::Known(const std::string& address) const {
  return std::find(known_.begin(), known_.end(), address) != known_.end();
}

void LoginLimit::Remember(const std::string& address) {
  // Taking the address out first keeps it in the list once and makes it the newest.
  std::erase(known_, address);
  known_.push_back(address);
  if (known_.size() > kKnownAddresses) known_.pop_front();
}

LoginLimit::Result LoginLimit::Try(const std::string& address, int64_t now,
                                   const std::function<bool()>& check) {
  std::unique_lock lock(mutex_);
  const bool known = Known(address);
  Window* window = nullptr;
  if (attempts_ > 0) {
    if (windows_.size() >= kMaxLimitedAddresses && !windows_.contains(address)) Forget(now);
    window = &windows_[address];
    if (const int64_t wait = Full(*window, attempts_, now)) return {Outcome::kLimited, wait};
    if (!known) {
      // With 5 attempts the shared window takes 5 * 20 = 100 from unknown addresses. A refusal
      // here leaves both counts as they were.
      if (const int64_t wait = Full(all_, attempts_ * kGlobalAddresses, now))
        return {Outcome::kLimited, wait};
      ++all_.count;
    }
    ++window->count;
  }
  auto give_back = [&] {
    if (attempts_ <= 0) return;
    // The window may have been forgotten meanwhile; then nothing is owed.
    const auto found = windows_.find(address);
    if (found != windows_.end() && found->second.count > 0) --found->second.count;
    if (!known && all_.count > 0) --all_.count;
  };
  const int room = known ? kChecks + 1 : kChecks;
  if (!freed_.wait_for(lock, kCheckWait, [&] { return running_ < room; })) {
    give_back();
    return {Outcome::kBusy, 1};
  }
  ++running_;
  // The check is slow; holding the lock through it would let only one run at a time.
  lock.unlock();
  const bool right = check();
  lock.lock();
  --running_;
  freed_.notify_all();
  if (!right) return {Outcome::kWrong};
  give_back();
  Remember(address);
  return {Outcome::kRight};
}

}  // namespace inbox
