// A file being written is finished before a hang-up or a kill ends the
// program: the signals wait for DosClose.
#include "platform/services/dos.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "tests/support/run_program.h"

namespace {

volatile sig_atomic_t Received = 0;
void Note(int signal_number) {
  Received = signal_number;
}

TEST(Dos, EndSignalsWaitUntilTheFileIsClosed) {
  const std::string dir = MakeTempDir("dos-signals");
  for (const int s : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) {
    struct sigaction action {
    }, previous{};
    action.sa_handler = Note;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(s, &action, &previous), 0);
    Received = 0;
    const std::string path = dir + "/ANSWER.VXA";
    DosHandle file = kNoHandle;
    ASSERT_EQ(DosCreate(path.c_str(), file), 0);
    raise(s);
    EXPECT_EQ(Received, 0) << "signal " << s << " came while the file was open";
    ASSERT_EQ(DosWrite(file, "line 1\r\n", 8), 0);
    ASSERT_EQ(DosWrite(file, "line 2\r\n", 8), 0);
    ASSERT_EQ(DosClose(file), 0);
    EXPECT_EQ(Received, s) << "signal " << s << " after the close";
    EXPECT_EQ(ReadFile(path), "line 1\r\nline 2\r\n");
    // Reading holds nothing back.
    ASSERT_EQ(DosOpen(path.c_str(), file), 0);
    Received = 0;
    raise(s);
    EXPECT_EQ(Received, s);
    ASSERT_EQ(DosClose(file), 0);
    sigaction(s, &previous, nullptr);
  }
}

}  // namespace
