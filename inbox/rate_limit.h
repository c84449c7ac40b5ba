#pragma once
// Answers a hour from one address. A request takes a slot before its body is
// read (so a burst cannot slip past the count) and gives it back when it
// stores nothing; slots age out an hour after they were taken.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

namespace inbox {

class RateLimit {
 public:
  // `per_hour` 0: no limit.
  explicit RateLimit(int per_hour) : per_hour_(per_hour) {}

  // 0 when `address` may go on (a slot is taken), else the seconds until it may.
  int64_t Take(const std::string& address, int64_t now);
  // Gives back the slot taken at `now` by Take.
  void Release(const std::string& address, int64_t now);

 private:
  static constexpr int64_t kWindow = 3600;
  // Addresses remembered at once.
  static constexpr size_t kMaxAddresses = 65536;
  void Prune(int64_t now);
  void Evict(int64_t now);

  int per_hour_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::deque<int64_t>> taken_;
  int64_t pruned_at_ = 0;
};

}  // namespace inbox
