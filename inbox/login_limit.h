#pragma once
// What stands between a login form and the Argon2id check of its password.
// Each address may give a few wrong passwords in a window, and all addresses
// together a bounded number more (a flood from many addresses), except the
// few that gave the right password lately: the sysop's own. An attempt is
// counted before its check, so parallel tries cannot pass a limit together,
// and a right password gives its attempt back. Only a few checks (each some
// tens of milliseconds and 19 MiB) run at once; one of them is kept for
// those known addresses, so the sysop gets in while others flood.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace inbox {

class LoginLimit {
 public:
  // `attempts` wrong passwords an address may give in `window_seconds`
  // (0: no limit on attempts; checks at once are limited still).
  LoginLimit(int attempts, int64_t window_seconds);

  enum class Outcome { kRight, kWrong, kLimited, kBusy };
  struct Result {
    Outcome outcome;
    int64_t wait = 0;  // kLimited and kBusy: the seconds to wait
  };
  // Runs `check` (true: the right password) for `address` if the limits allow.
  Result Try(const std::string& address, int64_t now, const std::function<bool()>& check);

  // Checks at once, all and beyond them for the known addresses; wrong
  // passwords from all addresses in a window, as many addresses' worth.
  static constexpr int kChecks = 2;
  static constexpr int kGlobalAddresses = 20;
  static constexpr size_t kKnownAddresses = 16;
  static constexpr size_t kMaxLimitedAddresses = 4096;
  static constexpr auto kCheckWait = std::chrono::milliseconds(500);

 private:
  struct Window {
    int64_t start = 0;
    int count = 0;
  };
  // With the mutex held.
  int64_t Full(Window& window, int attempts, int64_t now) const;
  void Forget(int64_t now);
  bool Known(const std::string& address) const;
  void Remember(const std::string& address);

  const int attempts_;
  const int64_t window_seconds_;
  std::mutex mutex_;
  std::condition_variable freed_;
  int running_ = 0;
  Window all_;
  std::unordered_map<std::string, Window> windows_;
  std::deque<std::string> known_;  // newest last
};

}  // namespace inbox
