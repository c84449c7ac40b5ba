// One end signal ends a headless run within 2 s wherever it is, as it ends
// the terminal's: by that signal (the shell's 128 + its number). Each case is a
// real run of intro, busy where a signal is easiest to miss.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

using namespace std::chrono_literals;

// Starts dist/intro headless in `dir`, in a session of its own, with the end
// signals as `ignored` leaves them (a script's background job starts with
// SIGINT ignored).
pid_t StartIntro(const std::string& dir, const std::string& keys_file, const std::string& keys,
                 bool sigint_ignored) {
  ChildCommand command{{DistDir() + "/intro"}, {{"VPC_FRONTEND", "headless"}}};
  if (!keys_file.empty()) command.set["VPC_KEYS_FILE"] = keys_file;
  if (!keys.empty()) command.set["VPC_KEYS"] = keys;
  const PreparedExec intro(command);
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    signal(SIGINT, sigint_ignored ? SIG_IGN : SIG_DFL);
    intro.Exec();
  }
  return pid;
}

// The process's status once it ended within `budget`; -1 when it did not.
int WaitForEnd(pid_t pid, std::chrono::milliseconds budget) {
  int status = 0;
  const bool ended = WaitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; },
                               "the run to end", {budget, 10ms});
  return ended ? status : -1;
}

TEST(EndSignal, OneEndSignalEndsAHeadlessRunWhereverItIs) {
  const struct {
    const char* what;
    int signal;
    bool sigint_ignored;
    bool in_key_script;  // else reading the end screen, an endless file, without a wait
  } cases[] = {
      {"SIGINT while reading the end screen", SIGINT, false, false},
      {"SIGTERM while reading the end screen", SIGTERM, false, false},
      {"SIGINT to a run started with SIGINT ignored", SIGINT, true, false},
      {"SIGINT while the key script's pipe has no writer", SIGINT, false, true},
      {"SIGTERM while the key script's pipe has no writer", SIGTERM, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = MakeTempDir("end-signal");
    for (const char* file : {"intro1.da1", "intro1.da2"}) CopyFile(file, dir);
    MakeEndlessFile(dir + "/intro1.da3");
    std::string keys_file;
    if (c.in_key_script) {
      keys_file = dir + "/keys";
      ASSERT_EQ(mkfifo(keys_file.c_str(), 0600), 0);
    }
    const pid_t pid =
        StartIntro(dir, keys_file, c.in_key_script ? "" : "p wait:500 x", c.sigint_ignored);
    ASSERT_GT(pid, 0);
    if (c.in_key_script) {
      // Opening the pipe waits for a writer: the kernel's wait for the
      // other end of a pipe.
      ASSERT_TRUE(WaitUntil(
          [&] { return ReadFile("/proc/" + std::to_string(pid) + "/wchan") == "wait_for_partner"; },
          "the run to wait on the key script's pipe", {5000ms, 10ms}));
    } else {
      ASSERT_TRUE(WaitForEndlessRead(pid)) << "the run never read the end screen";
    }
    ASSERT_EQ(kill(pid, c.signal), 0);
    const int status = WaitForEnd(pid, 2000ms);
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      ADD_FAILURE() << "the run had not ended 2 s after the signal";
      continue;
    }
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);
  }
}

}  // namespace
