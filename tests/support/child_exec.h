#pragma once
// A program to start in a forked child, made ready before the fork.
//
// The child of a process with other threads (a test's servers, a reader
// thread) may call only async-signal-safe functions until it execs: a lock
// another thread held at the fork (malloc's, the sanitizer allocator's,
// stdio's) is never released in the child, and a setenv, a string or a
// vector there could wait on it for good. So the words, the environment and
// the program's path are made here, in the parent, and the child calls
// nothing but Exec (after dup2, chdir and such of its own).
#include <map>
#include <string>
#include <vector>

struct ChildCommand {
  // The program and its arguments. A program named without a slash is looked
  // for on the PATH the child gets (as execvp would), before the fork.
  std::vector<std::string> argv;
  std::map<std::string, std::string> set{};  // added to the environment, or replacing
  std::vector<std::string> unset{};          // removed from it
  bool only_set = false;                     // the child's environment is `set` alone
};

class PreparedExec {
 public:
  explicit PreparedExec(const ChildCommand& command);
  PreparedExec(const PreparedExec&) = delete;
  PreparedExec& operator=(const PreparedExec&) = delete;

  // In the child: execs the program, or ends the child with 127.
  [[noreturn]] void Exec() const noexcept;

 private:
  std::string path_;
  std::vector<std::string> words_, environment_;
  std::vector<char*> argv_, envp_;
};

// Opens `path` for a child's standard error (made, emptied) and puts it on
// descriptor 2; async-signal-safe. False when it cannot be opened.
bool RedirectStderr(const char* path) noexcept;
