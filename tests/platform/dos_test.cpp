// A file being written is finished before a hang-up or a kill ends the
// program: the signals and the break check wait for DosClose. A close that
// cannot put the file in place says so and leaves the folder as it was.
#include "platform/services/dos.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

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

int BreakChecks = 0;
void CountBreakCheck() {
  ++BreakChecks;
}

TEST(Dos, TheBreakCheckWaitsUntilTheFileIsClosed) {
  const std::string path = MakeTempDir("dos-break") + "/ANSWER.VXA";
  DosSetBreakCheck(CountBreakCheck);
  BreakChecks = 0;
  DosHandle file = kNoHandle;
  ASSERT_EQ(DosCreate(path.c_str(), file), 0);
  EXPECT_EQ(BreakChecks, 1) << "before the file is created";
  ASSERT_EQ(DosWrite(file, "line 1\r\n", 8), 0);
  uint32_t size = 0;
  EXPECT_EQ(DosFileSize(file, size), 0);
  ASSERT_EQ(DosWrite(file, "line 2\r\n", 8), 0);
  EXPECT_EQ(BreakChecks, 1) << "a check during the writes may end the program";
  ASSERT_EQ(DosClose(file), 0);
  EXPECT_EQ(BreakChecks, 2) << "what waited is acted on after the close";
  DosSetBreakCheck(nullptr);
}

TEST(Dos, ACloseThatCannotReplaceTheNameFailsAndLeavesNoTemporary) {
  namespace fs = std::filesystem;
  const std::string dir = MakeTempDir("dos-close");
  const std::string path = dir + "/ANSWER.VXA";
  DosHandle file = kNoHandle;
  ASSERT_EQ(DosCreate(path.c_str(), file), 0);
  ASSERT_EQ(DosWrite(file, "new\r\n", 5), 0);
  // Meanwhile a folder that is not empty took the name: the rename is refused.
  fs::create_directory(path);
  WriteFile(path + "/inside", "kept");
  EXPECT_EQ(DosClose(file), kDosAccessDenied);
  EXPECT_EQ(ReadFile(path + "/inside"), "kept");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"ANSWER.VXA"});
  // The save is over: the end signals no longer wait.
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&blocked, SIGHUP));
}

}  // namespace
