#include "platform/frontends/shared/end_watch.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>

#include "platform/hardware/keyboard.h"

namespace {

constexpr int64_t kGraceNs = 1'800'000'000;  // within the two seconds a user is promised

sem_t Wake;
std::atomic<int> Requests{0};
// While a typed break is not yet taken: when it was typed or the program
// last waited since, whichever is later (CLOCK_MONOTONIC); else 0.
std::atomic<int64_t> BreakAtNs{0};
void (*Restore)() = nullptr;
bool Started = false;

int64_t NowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Sleeps until an end is asked for or a break typed, then grants the program
// its grace time: after a request it ends in any case, after a break only if
// the break is still pending and the program has not waited since.
void Watch() {
  int64_t end_at = 0;  // 0: no end asked for yet
  for (;;) {
    const int64_t break_at = BreakAtNs.load();
    int64_t until = end_at;
    if (break_at != 0 && (until == 0 || break_at + kGraceNs < until)) until = break_at + kGraceNs;
    if (until != 0 && NowNs() >= until) {
      if (end_at != 0 && NowNs() >= end_at) EndWatchExitNow();
      // Still the break typed then, not taken, and no wait since.
      if (KeyboardBreakPending() && BreakAtNs.load() == break_at) EndWatchExitNow();
      int64_t seen = break_at;
      BreakAtNs.compare_exchange_strong(seen, 0);  // taken in time: the program goes on
      continue;
    }
    int woken = 0;
    if (until == 0) {
      woken = sem_wait(&Wake);
    } else {
      const timespec at{static_cast<time_t>(until / 1'000'000'000),
                        static_cast<long>(until % 1'000'000'000)};
      woken = sem_clockwait(&Wake, CLOCK_MONOTONIC, &at);
    }
    if (woken == 0 && end_at == 0 && Requests.load() > 0) end_at = NowNs() + kGraceNs;
  }
}

}  // namespace

void EndWatchStart(void (*restore)()) {
  Restore = restore;
  if (Started) return;
  Started = true;
  sem_init(&Wake, 0, 0);
  // The watch takes no signals: they stay with the program's own thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  std::thread(Watch).detach();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void EndWatchRequest() {
  if (!Started) return;
  if (Requests.fetch_add(1) == 0) {
    sem_post(&Wake);
  } else {
    EndWatchExitNow();
  }
}

void EndWatchBreak() {
  if (!Started) return;
  BreakAtNs.store(NowNs());
  sem_post(&Wake);
}

void EndWatchProgramWaits() {
  int64_t seen = BreakAtNs.load(std::memory_order_relaxed);
  if (seen != 0) BreakAtNs.compare_exchange_strong(seen, NowNs());
}

bool EndWatchBreakIgnored() {
  const int64_t break_at = BreakAtNs.load();
  if (break_at == 0) return false;
  if (!KeyboardBreakPending()) {
    int64_t seen = break_at;
    BreakAtNs.compare_exchange_strong(seen, 0);
    return false;
  }
  return NowNs() - break_at >= kBreakPromptUs * 1000;
}

void EndWatchExitNow() {
  if (Restore != nullptr) Restore();
  _exit(255);
}
