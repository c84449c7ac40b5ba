// vexa-inbox passwd at a terminal: the real program on a pty of its own, its
// prompts read and its keys typed as a sysop would.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "inbox/password.h"
#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs the real program on a pseudo-terminal and checks what a person at the keyboard would see.
// Terminal forks a child that takes the slave side as its controlling terminal, while the test
// holds the master side: WaitFor gathers what is printed into output_, Type sends keys, and Exit
// reaps the child and drains the rest. output_ is not cleared in between, so a text seen once is
// found again at once. The tests wait for a prompt before typing, call Exit before judging the
// whole output, and then look at the echo and the database.
class Terminal {
 public:
  // With `job_control` the program runs as a shell runs a job: in a process
  // group of its own under a parent in its session, so that Ctrl-Z stops it.
  explicit Terminal(std::vector<std::string> args, bool job_control = false) {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("pty");
    args.insert(args.begin(), DistDir() + "/vexa-inbox");
    // Built before the fork, so that the child has nothing left to prepare and just calls Exec.
    const PreparedExec inbox({args});
    pid_ = fork();
    if (pid_ == 0) {
      // TIOCSCTTY needs a session leader without a controlling terminal, which is what setsid
      // makes of the child. Once the pty is its controlling terminal, a Ctrl-C or Ctrl-Z byte
      // written to the master arrives as a signal.
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      for (int fd = 0; fd < 3; ++fd) dup2(slave_, fd);
      close(master_);
      close(slave_);
      if (job_control) {
        // The job calls tcsetpgrp from a group that is not yet in the foreground, which would stop
        // it with SIGTTOU. The ignored state passes through fork, and it would pass through exec
        // too, so the job sets the default again before it runs the program.
        signal(SIGTTOU, SIG_IGN);
        // The waiting parent stays in the same session but in another group. Without it the job's
        // group would be orphaned, and the terminal's stop signal does not stop a process in an
        // orphaned group.
        const pid_t job = fork();
        if (job == 0) {
          setpgid(0, 0);
          tcsetpgrp(0, getpid());
          signal(SIGTTOU, SIG_DFL);
          inbox.Exec();
        }
        // Parent and job both make this call, so the group exists whichever of them runs first.
        setpgid(job, job);
        int status = 0;
        waitpid(job, &status, 0);  // not woken by a stop
        // Passes the job's end on in the form Exit uses: a job ended by SIGTERM (15) becomes exit
        // status 143.
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
      }
      inbox.Exec();
    }
  }
  ~Terminal() {
    // After Exit has reaped the child pid_ is -1, and kill(-1, ...) would signal every process
    // this user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
    close(slave_);
  }

  // Reads what the program wrote until `text` shows, 10 s at most.
  bool WaitFor(const std::string& text) {
    // One deadline for the whole wait: each read gets the time that is left, so output trickling
    // in does not prolong it.
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return false;
      ReadSome(static_cast<int>(left.count()));
    }
    return true;
  }
  void Type(const std::string& keys) {
    // A failed ASSERT leaves Type, not the test that called it.
    ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  }
  // The exit status, 128 + the signal that ended it, or -1 after 10 s.
  int Exit() {
    const auto end = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Reads between the checks, because a program that fills the pty's buffer would block in its
    // write and never exit. The 20 ms poll is also the pause of this loop.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > end) return -1;
      ReadSome(20);
    }
    pid_ = -1;
    // The last message may still lie in the pty when the child is gone; with a timeout of 0 this
    // ends as soon as nothing is waiting.
    while (ReadSome(0)) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  bool Echoing() const {
    termios t{};
    // The settings belong to the terminal, not to a descriptor, so slave_ shows here what the
    // program has set.
    tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }
  pid_t pid() const { return pid_; }
  // The terminal's foreground process group.
  pid_t Foreground() const { return tcgetpgrp(master_); }
  // Waits 10 s at most for the echo to be `on`.
  bool WaitForEcho(bool on) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Echoing() != on) {
      if (Clock::now() > end) return false;
      ReadSome(20);
    }
    return true;
  }
  const std::string& output() const { return output_; }

 private:
  bool ReadSome(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    // A timeout (0) and a failed poll (-1) both count as nothing read; the callers keep their own
    // deadlines.
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[1024];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    output_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  // The slave stays open here for the object's whole life: Echoing needs it after the program has
  // exited, and reads on the master do not fail for want of an open slave.
  int master_ = -1, slave_ = -1;
  pid_t pid_ = -1;
  std::string output_;
};

constexpr char kFirst[] = "New password for the sysop (8 characters or more): ";
constexpr char kAgain[] = "The same again: ";

class PasswdAtATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    database_ = "sqlite:" + dir_ + "/inbox.db";
  }
  std::string dir_, database_;
};

TEST_F(PasswdAtATerminal, AsksTwiceWithoutEchoAndKeepsTheHash) {
  Terminal terminal({"passwd", "--database", database_});
  ASSERT_TRUE(terminal.WaitFor(kFirst)) << terminal.output();
  // Checked as soon as the prompt shows, so the echo has to be off before the prompt is written;
  // otherwise quick typing would be seen.
  EXPECT_FALSE(terminal.Echoing());
  terminal.Type("open sesame\n");
  ASSERT_TRUE(terminal.WaitFor(kAgain)) << terminal.output();
  EXPECT_FALSE(terminal.Echoing());
  terminal.Type("open sesame\n");
  EXPECT_EQ(terminal.Exit(), 0) << terminal.output();
  EXPECT_TRUE(terminal.Echoing());
  EXPECT_NE(terminal.output().find("The sysop's password is set."), std::string::npos);
  EXPECT_EQ(terminal.output().find("sesame"), std::string::npos) << terminal.output();
  const auto store = inbox::OpenStore(database_, 0);
  EXPECT_TRUE(inbox::VerifyPassword(store->PasswordHash(), "open sesame"));
}

TEST_F(PasswdAtATerminal, RefusesAShortPasswordOrTwoThatDifferAndChangesNothing) {
  // typed[i] answers prompts[i], so a case with one entry ends at the first prompt. \x04 is
  // Ctrl-D: on an empty line it ends the input, and the second password then counts as one that
  // differs.
  struct Case {
    std::vector<std::string> typed;
    const char* refusal;
  } cases[] = {
      {{"short\n"}, "vexa-inbox: a password needs at least 8 characters; nothing changed"},
      {{"\n"}, "vexa-inbox: no password given"},
      {{"long enough\n", "long enougH\n"}, "vexa-inbox: the two passwords differ; nothing changed"},
      {{"long enough\n", "\x04"}, "vexa-inbox: the two passwords differ; nothing changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    Terminal terminal({"passwd", "--database", database_});
    const char* prompts[] = {kFirst, kAgain};
    for (size_t i = 0; i < c.typed.size(); ++i) {
      ASSERT_TRUE(terminal.WaitFor(prompts[i])) << terminal.output();
      terminal.Type(c.typed[i]);
    }
    EXPECT_EQ(terminal.Exit(), 1) << terminal.output();
    EXPECT_NE(terminal.output().find(c.refusal), std::string::npos) << terminal.output();
    // A short one is refused at once, not asked for again.
    if (c.typed.size() == 1) {
      EXPECT_EQ(terminal.output().find(kAgain), std::string::npos);
    }
    EXPECT_TRUE(terminal.Echoing());
  }
  // The cases share one database path, so this covers all four refusals.
  EXPECT_FALSE(FileExists(dir_ + "/inbox.db"));
}

TEST_F(PasswdAtATerminal, ASignalAtThePromptPutsTheEchoBack) {
  struct Case {
    const char* name;
    int signal;
    bool typed;  // Ctrl-C at the keyboard, else kill
  } cases[] = {{"Ctrl-C", SIGINT, true}, {"SIGTERM", SIGTERM, false}, {"SIGHUP", SIGHUP, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Terminal terminal({"passwd", "--database", database_});
    ASSERT_TRUE(terminal.WaitFor(kFirst)) << terminal.output();
    // No newline, so the program is still waiting for the rest of the line when the signal comes.
    terminal.Type("half a pass");
    ASSERT_FALSE(terminal.Echoing());
    if (c.typed)
      terminal.Type("\x03");
    else
      kill(terminal.pid(), c.signal);
    // Ctrl-C goes through the terminal, which sends SIGINT to the foreground group; the other two
    // go straight to the process. Exit gives 130, 143 and 129 for the three cases, whether the
    // signal ended the program or it exited with that status itself.
    EXPECT_EQ(terminal.Exit(), 128 + c.signal) << terminal.output();
    EXPECT_TRUE(terminal.Echoing());
  }
  EXPECT_FALSE(FileExists(dir_ + "/inbox.db"));
}

TEST_F(PasswdAtATerminal, StoppedByCtrlZTheEchoIsBackAndAfterFgOffAgain) {
  Terminal terminal({"passwd", "--database", database_}, true);
  ASSERT_TRUE(terminal.WaitFor(kFirst)) << terminal.output();
  ASSERT_FALSE(terminal.Echoing());
  terminal.Type("open ");
  terminal.Type("\x1a");
  EXPECT_TRUE(terminal.WaitForEcho(true)) << "the echo stayed off while stopped";
  // The waiting parent does not take the terminal back, so the foreground group is still the
  // stopped job's. pid() would name the parent instead.
  const pid_t job = terminal.Foreground();
  ASSERT_GT(job, 0);
  // A negative number signals the whole group, as a shell's fg does.
  kill(-job, SIGCONT);
  EXPECT_TRUE(terminal.WaitForEcho(false)) << "the echo stayed on after fg";
  // What was typed before the stop is gone, not left for the shell to read.
  terminal.Type("open sesame\n");
  ASSERT_TRUE(terminal.WaitFor(kAgain)) << terminal.output();
  terminal.Type("open sesame\n");
  // Had the "open " from before the stop survived, the first entry would be "open open sesame",
  // the two would differ and the status would be 1.
  EXPECT_EQ(terminal.Exit(), 0) << terminal.output();
  EXPECT_EQ(terminal.output().find("sesame"), std::string::npos) << terminal.output();
  const auto store = inbox::OpenStore(database_, 0);
  EXPECT_TRUE(inbox::VerifyPassword(store->PasswordHash(), "open sesame"));
}

}  // namespace
