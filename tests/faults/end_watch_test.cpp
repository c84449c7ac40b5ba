// The end watch in a child that spins without ever waiting or taking input:
// one request ends it after the grace time, a second at once; either way the
// restore runs first and the exit code is 255.
#include "platform/frontends/shared/end_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

// A typed break: a program that takes it, or that still waits now and then,
// goes on; one busy for the grace time with the break untaken is ended, and
// its front end is told a little before the watch would act.
TEST(EndWatchTest, ABreakEndsOnlyAProgramBusyWithItUntaken) {
  using namespace std::chrono;
  enum class Then { kSpin, kTakeIt, kWait, kWaitThenSpin };
  struct Case {
    const char* what;
    Then then;
    int code;                    // 255: ended by the watch; 7: ended itself at 3 s
    milliseconds min, max;       // when it ended
    milliseconds ignored, late;  // the front end is told between the two (ended only)
  };
  const Case cases[] = {
      {"busy, the break untaken", Then::kSpin, 255, milliseconds(1750), milliseconds(2200),
       milliseconds(1450), milliseconds(1800)},
      {"the break taken at 0.5 s", Then::kTakeIt, 7, milliseconds(2950), milliseconds(3600),
       milliseconds(0), milliseconds(0)},
      {"waiting every 100 ms", Then::kWait, 7, milliseconds(2950), milliseconds(3600),
       milliseconds(0), milliseconds(0)},
      // The last wait comes between 0.9 and 1 s.
      {"waiting for 1 s, then busy", Then::kWaitThenSpin, 255, milliseconds(2650),
       milliseconds(3200), milliseconds(2350), milliseconds(2700)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int pipe_end = -1;
    const auto start = steady_clock::now();
    const pid_t pid = ForkWatched(pipe_end, [&] {
      KeyboardBreak();
      EndWatchBreak();
      bool told = false;
      for (;;) {
        const auto now = steady_clock::now() - start;
        if (now > milliseconds(3000)) _exit(7);
        if (c.then == Then::kTakeIt && now > milliseconds(500)) KeyboardClearBreak();
        if ((c.then == Then::kWait ||
             (c.then == Then::kWaitThenSpin && now < milliseconds(1000))) &&
            now % milliseconds(100) < milliseconds(1))
          EndWatchProgramWaits();
        if (!told && EndWatchBreakIgnored()) {
          told = true;
          const char mark = 'I';
          if (write(RestorePipe, &mark, 1) != 1) _exit(3);
        }
      }
    });
    ASSERT_GT(pid, 0);
    // The marks as they come: 'I' when the front end is told, 'R' the restore.
    std::string marks;
    milliseconds ignored_at(0);
    for (;;) {
      char mark = 0;
      if (read(pipe_end, &mark, 1) != 1) break;
      marks += mark;
      if (mark == 'I') ignored_at = duration_cast<milliseconds>(steady_clock::now() - start);
    }
    close(pipe_end);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.code);
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, c.max);
    if (c.code == 255) {
      EXPECT_EQ(marks, "IR") << "told first, then restored as it ended";
      EXPECT_GE(ignored_at, c.ignored);
      EXPECT_LT(ignored_at, c.late);
    } else {
      EXPECT_EQ(marks, "") << "neither told nor restored";
    }
  }
}

}  // namespace
