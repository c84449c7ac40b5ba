// What a child started with PreparedExec gets: its environment as the
// command says (each name once, as getenv finds it), the program found on the
// child's own PATH, 127 when there is none.
#include "tests/support/child_exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"

namespace {

// status stays -1 when no pipe could be made. Otherwise it is the raw word from waitpid, so a test
// has to pass WIFEXITED before WEXITSTATUS means anything.
struct ChildOutput {
  int status = -1;
  std::vector<std::string> lines;  // its standard output
};

ChildOutput RunChild(const ChildCommand& command) {
  // Built before the fork, so the child only has descriptors to arrange before it calls Exec.
  const PreparedExec program(command);
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Control must not come back from here, or the child would run on into the parent's half of
    // the function.
    program.Exec();
  }
  // The parent's copy of the writing end has to go first: while it is open, the read loop below
  // never sees the end of the output.
  close(out[1]);
  std::string text;
  char buffer[4096];
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // its write, and waitpid would never return.
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  ChildOutput result;
  waitpid(pid, &result.status, 0);
  std::istringstream stream(text);
  // A last line without a newline still counts as a line, while a variable whose value holds a
  // newline would come out as two.
  for (std::string line; std::getline(stream, line);) result.lines.push_back(line);
  return result;
}

int Count(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

TEST(ChildExec, TheChildsEnvironmentIsTheParentsChangedAsTheCommandSays) {
  ASSERT_EQ(setenv("CHILD_EXEC_REPLACED", "old", 1), 0);
  ASSERT_EQ(setenv("CHILD_EXEC_REMOVED", "here", 1), 0);
  ASSERT_EQ(setenv("CHILD_EXEC_KEPT", "kept", 1), 0);
  const ChildOutput changed = RunChild({{"/usr/bin/env"},
                                        {{"CHILD_EXEC_REPLACED", "new"}, {"CHILD_EXEC_ADDED", ""}},
                                        {"CHILD_EXEC_REMOVED"}});
  ASSERT_TRUE(WIFEXITED(changed.status) && WEXITSTATUS(changed.status) == 0);
  // Exactly 1, not merely present: a replaced name handed over twice would fail here.
  EXPECT_EQ(Count(changed.lines, "CHILD_EXEC_REPLACED=new"), 1);
  EXPECT_EQ(Count(changed.lines, "CHILD_EXEC_REPLACED=old"), 0);
  EXPECT_EQ(Count(changed.lines, "CHILD_EXEC_REMOVED=here"), 0);
  EXPECT_EQ(Count(changed.lines, "CHILD_EXEC_KEPT=kept"), 1);
  // Setting a name to nothing keeps it in the environment with an empty value, unlike removing it.
  EXPECT_EQ(Count(changed.lines, "CHILD_EXEC_ADDED="), 1);

  ChildCommand alone{{"/usr/bin/env"}, {{"ONLY", "this"}, {"AND", "that"}}};
  alone.only_set = true;
  const ChildOutput only = RunChild(alone);
  // The whole list is compared, so one inherited variable would fail it. The order is by name, not
  // the order in which the command gives them.
  EXPECT_EQ(only.lines, (std::vector<std::string>{"AND=that", "ONLY=this"}));
}

TEST(ChildExec, ABareNameIsLookedForOnTheChildsPathAndAMissingOneEndsIt127) {
  const std::string dir = MakeTempDir("child-exec-path");
  const std::string probe = dir + "/child-exec-probe";
  // $0 is the path the script was started by, so its output tells which folder of the PATH it was
  // found in.
  WriteFile(probe, "#!/bin/sh\necho found in $0\n");
  ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
  // The parent's PATH does not hold the folder; the child's does, after one
  // that does not exist.
  const ChildOutput found =
      RunChild({{"child-exec-probe"}, {{"PATH", dir + "/none:" + dir + ":/usr/bin:/bin"}}});
  ASSERT_TRUE(WIFEXITED(found.status)) << found.status;
  EXPECT_EQ(WEXITSTATUS(found.status), 0);
  EXPECT_EQ(found.lines, std::vector<std::string>{"found in " + probe});

  const ChildOutput missing = RunChild({{"child-exec-probe"}, {{"PATH", dir + "/none"}}});
  ASSERT_TRUE(WIFEXITED(missing.status)) << missing.status;
  EXPECT_EQ(WEXITSTATUS(missing.status), 127);
  EXPECT_TRUE(missing.lines.empty());
}

}  // namespace
