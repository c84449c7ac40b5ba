#include "platform/frontends/shared/end_watch.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace {

constexpr long kGraceNs = 1'800'000'000;  // within the two seconds a user is promised

sem_t Wake;
std::atomic<int> Requests{0};
void (*Restore)() = nullptr;
bool Started = false;

// Sleeps until an end is asked for, then grants the program its grace time.
void Watch() {
  while (sem_wait(&Wake) != 0 && errno == EINTR) {
  }
  timespec at{};
  clock_gettime(CLOCK_MONOTONIC, &at);
  const long ns = at.tv_nsec + kGraceNs % 1'000'000'000;
  at.tv_sec += kGraceNs / 1'000'000'000 + ns / 1'000'000'000;
  at.tv_nsec = ns % 1'000'000'000;
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
  EndWatchExitNow();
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

void EndWatchExitNow() {
  if (Restore != nullptr) Restore();
  _exit(255);
}
