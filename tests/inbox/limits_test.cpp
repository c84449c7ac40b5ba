// The gate's limits on their own: the login limit's checks at once, its limit
// for all addresses together and the known addresses past it, and the hourly
// limit's bounded table.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "inbox/login_limit.h"
#include "inbox/rate_limit.h"

namespace {

using inbox::LoginLimit;
using Outcome = LoginLimit::Outcome;

TEST(LoginLimitTest, OnlyAFewChecksRunAtOnceAndTheRestAreToldToComeBack) {
  LoginLimit limit(0, 900);
  std::atomic<int> running{0}, most{0}, busy{0}, checked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      const LoginLimit::Result result = limit.Try("10.0.0." + std::to_string(i), 0, [&] {
        most = std::max(most.load(), ++running);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        --running;
        ++checked;
        return false;
      });
      busy += result.outcome == Outcome::kBusy;
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), LoginLimit::kChecks);
  EXPECT_GE(busy.load(), 1) << "a check that waited too long is refused";
  EXPECT_EQ(busy.load() + checked.load(), 8);
}

TEST(LoginLimitTest, AFloodFromManyAddressesLeavesTheSysopsOwnOpen) {
  LoginLimit limit(2, 900);
  const auto wrong = [] { return false; };
  const auto right = [] { return true; };
  EXPECT_EQ(limit.Try("192.0.2.1", 0, right).outcome, Outcome::kRight);
  // Wrong passwords from as many addresses as the limit for all allows.
  int checked = 0;
  for (int i = 0; i < 100; ++i)
    checked += limit.Try("10.0.1." + std::to_string(i), 1, wrong).outcome == Outcome::kWrong;
  EXPECT_EQ(checked, 2 * LoginLimit::kGlobalAddresses);
  const LoginLimit::Result stranger = limit.Try("10.0.2.1", 2, right);
  EXPECT_EQ(stranger.outcome, Outcome::kLimited);
  EXPECT_GT(stranger.wait, 800);
  // The address that logged in before is not held back by the others.
  EXPECT_EQ(limit.Try("192.0.2.1", 2, right).outcome, Outcome::kRight);
  // Its own wrong tries still count for it.
  EXPECT_EQ(limit.Try("192.0.2.1", 3, wrong).outcome, Outcome::kWrong);
  EXPECT_EQ(limit.Try("192.0.2.1", 3, wrong).outcome, Outcome::kWrong);
  EXPECT_EQ(limit.Try("192.0.2.1", 3, right).outcome, Outcome::kLimited);
  // The window's end opens it for everyone again.
  EXPECT_EQ(limit.Try("10.0.2.1", 901, right).outcome, Outcome::kRight);
}

TEST(RateLimitTest, ItsTableIsBoundedAndForgetsTheOldestFirst) {
  inbox::RateLimit limit(1);
  EXPECT_EQ(limit.Take("192.0.2.1", 0), 0);
  EXPECT_GT(limit.Take("192.0.2.1", 0), 0);
  // Many more addresses than it keeps, each with its one answer.
  for (int i = 0; i < 70'000; ++i)
    ASSERT_EQ(limit.Take("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
                             "." + std::to_string(i % 256),
                         1 + i / 1000),
              0);
  // The oldest is forgotten; the newest still counts.
  EXPECT_EQ(limit.Take("192.0.2.1", 100), 0);
  EXPECT_GT(limit.Take("10.1.17.111", 100), 0);
}

}  // namespace
