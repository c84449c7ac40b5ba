#pragma once
// A wait for a state, not for a time: the condition is asked again every
// `every` until it holds or the budget is spent, and a failure names what
// never happened. Budgets are far above what a loaded machine needs: they
// bound a broken run, they do not pace a good one.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <type_traits>

// How long a wait may take and how often its condition is asked.
struct WaitBudget {
  std::chrono::milliseconds limit{20'000};
  std::chrono::milliseconds every{10};
};

// Waits until `done()` holds: ASSERT_TRUE(WaitUntil(done, "the file exists")).
// `what` names the state; a callable in its place is asked only on failure,
// for what the test saw instead ("the screen shows the menu, not: ...").
template <typename Done, typename What>
::testing::AssertionResult WaitUntil(Done&& done, const What& what, WaitBudget budget = {}) {
  const auto until = std::chrono::steady_clock::now() + budget.limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) {
      std::string named;
      if constexpr (std::is_invocable_v<const What&>) {
        named = what();
      } else {
        named = what;
      }
      return ::testing::AssertionFailure()
             << "waited " << budget.limit.count() << " ms for: " << named;
    }
    std::this_thread::sleep_for(budget.every);
  }
  return ::testing::AssertionSuccess();
}
