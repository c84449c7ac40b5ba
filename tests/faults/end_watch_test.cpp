// The end watch in a child that spins without ever waiting or taking input:
// one request ends it after the grace time, a second at once; either way the
// restore runs first and the exit code is 255.
#include "platform/frontends/shared/end_watch.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace {

int RestorePipe = -1;
void Restore() {
  const char mark = 'R';
  if (write(RestorePipe, &mark, 1) != 1) _exit(3);
}

TEST(EndWatchTest, EndsASpinningProgramAfterItsGraceTimeOrAtASecondRequest) {
  using namespace std::chrono;
  for (const int requests : {1, 2}) {
    SCOPED_TRACE(requests);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const auto start = steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      RestorePipe = fds[1];
      EndWatchStart(Restore);
      for (int i = 0; i < requests; ++i) EndWatchRequest();
      volatile unsigned spin = 0;
      for (;;) spin = spin + 1;
    }
    close(fds[1]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const auto took = duration_cast<milliseconds>(steady_clock::now() - start);
    char mark = 0;
    EXPECT_EQ(read(fds[0], &mark, 1), 1);
    close(fds[0]);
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

}  // namespace
