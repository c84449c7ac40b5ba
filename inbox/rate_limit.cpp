#include "inbox/rate_limit.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace inbox {

int64_t RateLimit::Take(const std::string& address, int64_t now) {
  if (per_hour_ <= 0) return 0;
  std::lock_guard lock(mutex_);
  Prune(now);
  if (taken_.size() >= kMaxAddresses && !taken_.contains(address)) Evict(now);
  std::deque<int64_t>& times = taken_[address];
  while (!times.empty() && times.front() <= now - kWindow) times.pop_front();
  if (static_cast<int>(times.size()) >= per_hour_)
    return std::max<int64_t>(1, times.front() + kWindow - now);
  times.push_back(now);
  return 0;
}

void RateLimit::Release(const std::string& address, int64_t now) {
  if (per_hour_ <= 0) return;
  std::lock_guard lock(mutex_);
  const auto it = taken_.find(address);
  if (it == taken_.end()) return;
  const auto slot = std::find(it->second.rbegin(), it->second.rend(), now);
  if (slot != it->second.rend()) it->second.erase(std::next(slot).base());
}

// At the bound, the addresses whose slots have aged out are forgotten, or
// else the eighth whose last slots are oldest, at once: a flood from many
// addresses can forget an old sender's count, never grow the table, and pays
// for the sort once in many new addresses.
void RateLimit::Evict(int64_t now) {
  pruned_at_ = now - 60;
  Prune(now);
  if (taken_.size() < kMaxAddresses) return;
  std::vector<std::pair<int64_t, const std::string*>> last;
  last.reserve(taken_.size());
  for (const auto& [address, times] : taken_)
    last.emplace_back(times.empty() ? 0 : times.back(), &address);
  const auto cut = last.begin() + static_cast<std::ptrdiff_t>(last.size() / 8);
  std::nth_element(last.begin(), cut, last.end());
  std::vector<std::string> oldest;
  for (auto it = last.begin(); it != cut; ++it) oldest.push_back(*it->second);
  for (const std::string& address : oldest) taken_.erase(address);
}

// Addresses whose slots have all aged out are forgotten, once a minute, so a
// flood from many addresses leaves nothing behind.
void RateLimit::Prune(int64_t now) {
  if (now - pruned_at_ < 60) return;
  pruned_at_ = now;
  std::erase_if(taken_, [&](const auto& entry) {
    return entry.second.empty() || entry.second.back() <= now - kWindow;
  });
}

}  // namespace inbox
