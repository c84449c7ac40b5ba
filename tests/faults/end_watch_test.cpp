// The end watch in a child that spins without ever waiting or taking input:
// one request ends it after the grace time, a second at once; either way the
// restore runs first and the exit code is 255.
#include "platform/frontends/shared/end_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/hardware/keyboard.h"

namespace {

int RestorePipe = -1;
void Restore() {
  const char mark = 'R';
  if (write(RestorePipe, &mark, 1) != 1) _exit(3);
}

// Runs `child` in a child process with the watch started, its restore
// writing 'R' to a pipe; the pid, and the pipe's reading end in `marks`.
template <typename Child>
pid_t ForkWatched(int& marks, Child child) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    RestorePipe = fds[1];
    EndWatchStart(Restore);
    child();
    _exit(0);
  }
  close(fds[1]);
  marks = fds[0];
  return pid;
}

TEST(EndWatchTest, EndsASpinningProgramAfterItsGraceTimeOrAtASecondRequest) {
  using namespace std::chrono;
  for (const int requests : {1, 2}) {
    SCOPED_TRACE(requests);
    int marks = -1;
    const auto start = steady_clock::now();
    const pid_t pid = ForkWatched(marks, [&] {
      for (int i = 0; i < requests; ++i) EndWatchRequest();
      volatile unsigned spin = 0;
      for (;;) spin = spin + 1;
    });
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    char mark = 0;
    EXPECT_EQ(read(marks, &mark, 1), 1);
    close(marks);
    EXPECT_EQ(mark, 'R') << "the restore ran";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    if (requests == 1) {
      // 1.8 s; a loaded machine may wake the watch a little late.
      EXPECT_GE(took, milliseconds(1750));
      EXPECT_LT(took, milliseconds(2200));
    } else {
      EXPECT_LT(took, milliseconds(500));
    }
  }
}

// A mark with a time of the child's, in the restore's pipe.
void Mark(char what, std::chrono::steady_clock::duration at) {
  char mark[1 + sizeof(int64_t)] = {what};
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(at).count();
  std::memcpy(mark + 1, &us, sizeof us);
  if (write(RestorePipe, mark, sizeof mark) != static_cast<ssize_t>(sizeof mark)) _exit(3);
}

// A typed break: a program that takes it, or that still waits now and then,
// goes on; one busy for the grace time with the break untaken is ended, and
// its front end is told a little before the watch would act. The times count
// from the break, or from the last wait after it, as the child saw them.
TEST(EndWatchTest, ABreakEndsOnlyAProgramBusyWithItUntaken) {
  using namespace std::chrono;
  enum class Then { kSpin, kTakeIt, kWait, kWaitThenSpin };
  const struct {
    const char* what;
    Then then;
    bool ended;  // by the watch, else by itself at 3 s
  } cases[] = {
      {"busy, the break untaken", Then::kSpin, true},
      {"the break taken at 0.5 s", Then::kTakeIt, false},
      {"waiting all the time", Then::kWait, false},
      {"waiting for 1 s, then busy", Then::kWaitThenSpin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int pipe_end = -1;
    const auto start = steady_clock::now();
    const pid_t pid = ForkWatched(pipe_end, [&] {
      // Each time taken before what it stands for: the intervals seen are
      // never longer than the watch's.
      Mark('B', steady_clock::now() - start);
      KeyboardBreak();
      EndWatchBreak();
      bool told = false, waiting = c.then == Then::kWait || c.then == Then::kWaitThenSpin;
      auto last_wait = steady_clock::duration::zero();
      for (;;) {
        const auto now = steady_clock::now() - start;
        if (now > milliseconds(3000)) _exit(7);
        if (c.then == Then::kTakeIt && now > milliseconds(500)) KeyboardClearBreak();
        if (waiting && c.then == Then::kWaitThenSpin && now > milliseconds(1000)) {
          waiting = false;
          Mark('W', last_wait);  // no wait after this
        }
        if (waiting) {
          last_wait = now;
          EndWatchProgramWaits();
        }
        if (!told && EndWatchBreakIgnored()) {
          told = true;
          Mark('I', steady_clock::now() - start);
        }
      }
    });
    ASSERT_GT(pid, 0);
    // The marks as they come, each with its time but the restore's ('R').
    std::string marks;
    microseconds from(0), ignored_at(0);
    for (char mark = 0; read(pipe_end, &mark, 1) == 1;) {
      marks += mark;
      if (mark == 'R') continue;
      int64_t us = 0;
      ASSERT_EQ(read(pipe_end, &us, sizeof us), static_cast<ssize_t>(sizeof us));
      if (mark == 'B' || mark == 'W') from = microseconds(us);
      if (mark == 'I') ignored_at = microseconds(us);
    }
    close(pipe_end);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start - from);
    ASSERT_TRUE(WIFEXITED(status));
    if (c.ended) {
      EXPECT_EQ(WEXITSTATUS(status), 255);
      EXPECT_TRUE(marks.ends_with("IR")) << marks << ": told first, then restored as it ended";
      EXPECT_GE(duration_cast<milliseconds>(ignored_at - from), milliseconds(1500));
      EXPECT_LT(duration_cast<milliseconds>(ignored_at - from), milliseconds(1800));
      // 1.8 s; a loaded machine may wake the watch a little late.
      EXPECT_GE(took, milliseconds(1800));
      EXPECT_LT(took, milliseconds(2300));
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 7);
      EXPECT_EQ(marks, "B") << "neither told nor restored";
    }
  }
}

}  // namespace
