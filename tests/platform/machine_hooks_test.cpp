// The machine hooks: started and settled in the order of `order`, then of
// registration; an end by a signal settles every hook, then ends the process
// by that signal.
#include "platform/hardware/machine_hooks.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

int Pipe = -1;
std::string Started;

void Say(char c) {
  if (write(Pipe, &c, 1) != 1) _exit(3);
}

TEST(MachineHooks, RunInOrderAndAnEndBySignalSettlesThemAllThenEndsByIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Pipe = fds[1];
    // Registered out of order; two of the same order keep theirs.
    RegisterMachineHook({"c", 5, [](const ProgramInfo&) { Say('C'); }, [] { Say('c'); }});
    RegisterMachineHook({"a", -1, [](const ProgramInfo& p) { Say(p.name[0]); }, [] { Say('a'); }});
    RegisterMachineHook({"b", 2, nullptr, [] { Say('b'); }});
    RegisterMachineHook({"b2", 2, [](const ProgramInfo&) { Say('B'); }, nullptr});
    StartMachineHooks({.name = "A"});
    MachineEndBySignal(SIGTERM);
  }
  close(fds[1]);
  std::string said;
  char buffer[16];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(said, "ABCabc");
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
