// Answer files are replaced whole or not at all: the real appform killed or
// hung up on in the middle of its writes (slowed by a preloaded library), under
// a file-size limit, on a full disk, two of them saving into one folder at
// once, and links in place of an answer file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/appform/reports.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kTempPrefix[] = ".vpc-save-";

// The artist form with `name` typed into its first field, saved, then Exit.
std::string SaveKeys(const std::string& name) {
  return "enter idle x idle \"" + name + "\" idle esc idle down down down enter";
}
std::string Report(const std::string& name) {
  std::vector<std::string> lines = kEmptyArtist;
  lines[1] += name;
  return Lines(lines);
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
int Temporaries(const std::vector<std::string>& names) {
  return static_cast<int>(std::count_if(names.begin(), names.end(), [](const std::string& n) {
    return n.rfind(kTempPrefix, 0) == 0;
  }));
}
// The folder holds ART.VXA and, at most, temporaries that no import of
// answer files (*.VXA, any case) would take.
::testing::AssertionResult OnlyTheAnswerAndTemporaries(const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    std::string upper = n;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool answer = n == "ART.VXA";
    const bool temporary = n.rfind(kTempPrefix, 0) == 0 && upper.find("VXA") == std::string::npos;
    if (!answer && !temporary) return ::testing::AssertionFailure() << "unexpected file " << n;
  }
  return ::testing::AssertionSuccess();
}

bool WaitForFile(const std::string& path, pid_t pid, std::chrono::milliseconds limit) {
  bool ended = false;
  return WaitUntil(
             [&] { return FileExists(path) || (ended = waitpid(pid, nullptr, WNOHANG) == pid); },
             path, {limit, 1ms}) &&
         !ended;
}

// The wait status of `pid`, or -1 after `limit` (then it is killed).
int WaitExit(pid_t pid, std::chrono::milliseconds limit = 30s) {
  int status = 0;
  if (WaitUntil([&] { return waitpid(pid, &status, WNOHANG) != 0; }, "the end", {limit, 2ms}))
    return status;
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

class SavesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    base_ = fs::canonical(MakeTempDir("saves-" + name)).string();
    dir_ = base_ + "/node";
    fs::create_directory(dir_);
  }

  // Starts appform headless in dir_ with `keys`, the write library preloaded
  // with `settings`; standard input and output /dev/null, standard error in
  // `err`. `stdio` >= 0: that descriptor is its standard input and output and
  // it runs the terminal front end over it.
  pid_t Start(const std::string& keys, std::map<std::string, std::string> settings,
              const std::string& err, int stdio = -1) {
    settings["LD_PRELOAD"] = SLOW_WRITES_LIBRARY;
    settings["SLOW_WRITES_DIR"] = dir_;
    settings["ASAN_OPTIONS"] = "detect_leaks=0:verify_asan_link_order=0";
    if (stdio < 0) {
      settings["VPC_FRONTEND"] = "headless";
      settings["VPC_KEYS"] = keys;
    } else {
      settings["VPC_FRONTEND"] = "terminal";
      settings["TERM"] = "ansi";
    }
    const PreparedExec appform({{DistDir() + "/appform"}, settings, {"VPC_KEYS_FILE"}});
    const pid_t pid = fork();
    if (pid == 0) {
      setsid();
      const int null = open("/dev/null", O_RDWR);
      dup2(stdio >= 0 ? stdio : null, 0);
      dup2(stdio >= 0 ? stdio : null, 1);
      RedirectStderr(err.c_str());
      if (chdir(dir_.c_str()) != 0) _exit(126);
      appform.Exec();
    }
    return pid;
  }

  std::string base_, dir_;
};

// Each save's 38 line writes take 1.5 ms more: a save lasts about 60 ms, and
// the signal comes at a random moment from its first write to past its end.
struct KillMode {
  const char* name;
  bool named;  // the file system has no O_TMPFILE: the temporary has a name throughout
  int saves;
};

class KilledSavesTest : public SavesTest, public ::testing::WithParamInterface<KillMode> {};

TEST_P(KilledSavesTest, AKillOrAHangUpMidSaveLeavesTheOldOrTheNewFileWhole) {
  const KillMode mode = GetParam();
  std::mt19937 random(20261225);
  std::uniform_int_distribution<int> delay_us(0, 80'000);
  std::map<std::string, std::string> settings = {{"SLOW_WRITES_US", "1500"},
                                                 {"SLOW_WRITES_MARK", base_ + "/mark"}};
  if (mode.named) settings["SLOW_WRITES_NO_TMPFILE"] = "1";
  std::string previous;  // no file at first
  int kept_old = 0, got_new = 0, left_over = 0;
  for (int round = 0; round < mode.saves; ++round) {
    SCOPED_TRACE("save " + std::to_string(round));
    const std::string name = round % 2 == 0 ? "alpha" : "bravo";
    const int signal_number = round / 2 % 2 == 0 ? SIGKILL : SIGHUP;
    fs::remove(base_ + "/mark");
    const pid_t pid = Start(SaveKeys(name), settings, base_ + "/err");
    ASSERT_TRUE(WaitForFile(base_ + "/mark", pid, 30s)) << ReadFile(base_ + "/err");
    // A random moment inside the save: when the signal comes is what is tested.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    kill(pid, signal_number);
    ASSERT_NE(WaitExit(pid), -1) << "still running after the signal";
    const std::string now = FileExists(dir_ + "/ART.VXA") ? ReadFile(dir_ + "/ART.VXA") : "";
    if (signal_number == SIGHUP) {
      // A hang-up waits for the save, which then ends whole.
      EXPECT_EQ(now, Report(name));
    } else {
      EXPECT_TRUE(now == previous || now == Report(name)) << "a cut or mixed file:\n" << now;
    }
    (now == previous ? kept_old : got_new) += 1;
    previous = now;
    const std::vector<std::string> names = Names(dir_);
    EXPECT_TRUE(OnlyTheAnswerAndTemporaries(names));
    left_over += Temporaries(names);
  }
  // The next save sweeps what a killed one left.
  const pid_t pid = Start(SaveKeys("charlie"), {}, base_ + "/err");
  const int status = WaitExit(pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(base_ + "/err");
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), Report("charlie"));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"ART.VXA"});
  std::printf("%d saves: the old file kept %d times, the new one %d; %d temporaries left over\n",
              mode.saves, kept_old, got_new, left_over);
  // An unnamed temporary has a name only between its link and its rename, a
  // few microseconds: a kill lands there rarely (a loaded machine may stop the
  // program in between), and the next save sweeps it, as checked above.
  if (!mode.named) {
    EXPECT_LE(left_over, 2) << "an unnamed temporary is named only for its rename";
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, KilledSavesTest,
                         ::testing::Values(KillMode{"Unnamed", false, 100},
                                           KillMode{"Named", true, 40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SavesTest, TwoProgramsSavingAtOnceNeverMixTheirFiles) {
  // Of different lengths: one report over the tail of the other shows.
  const std::string alpha = Report("al"), bravo = Report("bravo-charlie-delta");
  int overlapped = 0;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    fs::remove(base_ + "/mark-a");
    fs::remove(base_ + "/mark-b");
    const pid_t a =
        Start(SaveKeys("al"), {{"SLOW_WRITES_US", "1000"}, {"SLOW_WRITES_MARK", base_ + "/mark-a"}},
              base_ + "/err-a");
    const pid_t b = Start(SaveKeys("bravo-charlie-delta"),
                          {{"SLOW_WRITES_US", "1000"}, {"SLOW_WRITES_MARK", base_ + "/mark-b"}},
                          base_ + "/err-b");
    // Both saving: both have begun writing and neither has ended.
    const auto running = [](pid_t pid) {
      siginfo_t info{};
      return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
             info.si_pid == 0;
    };
    bool both = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!both && running(a) && running(b) && std::chrono::steady_clock::now() < until) {
      both = FileExists(base_ + "/mark-a") && FileExists(base_ + "/mark-b") && running(a) &&
             running(b);
      std::this_thread::sleep_for(1ms);
    }
    overlapped += both ? 1 : 0;
    for (const pid_t pid : {a, b}) {
      const int status = WaitExit(pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
          << ReadFile(base_ + "/err-a") << ReadFile(base_ + "/err-b");
    }
    const std::string now = ReadFile(dir_ + "/ART.VXA");
    EXPECT_TRUE(now == alpha || now == bravo) << "a mixed file:\n" << now;
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"ART.VXA"});
  }
  std::printf("%d of %d rounds had both programs writing at once\n", overlapped, kRounds);
  EXPECT_GT(overlapped, 0) << "the saves never overlapped: the test proved nothing";
}

TEST_F(SavesTest, AFullDiskKeepsThePreviousFileWhole) {
  // Faked: the disk takes 60 bytes: the title (28), line 2 (17), line 3 (12)
  // and 3 bytes of line 4.
  WriteFile(dir_ + "/ART.VXA", Report("earlier"));
  const pid_t pid = Start(SaveKeys("alpha"), {{"SLOW_WRITES_FULL_AFTER", "60"}}, base_ + "/err");
  const int status = WaitExit(pid);
  const std::string err = ReadFile(base_ + "/err");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 101) << err;
  EXPECT_NE(err.find("Runtime error 101 at 0001:0004.\n"), std::string::npos) << err;
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), Report("earlier"));
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"ART.VXA"});
}

TEST_F(SavesTest, AFullTmpfsKeepsThePreviousFileWhole) {
  if (getuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root (run the suite as root)";
  if (std::system("unshare -m --propagation private true 2>/dev/null") != 0)
    GTEST_SKIP() << "no private mount namespace here (unshare -m refused)";
  // In a mount namespace of its own: a 64 KiB tmpfs on the node folder, the
  // earlier answer in it, the rest filled; what is left is copied out.
  WriteFile(base_ + "/earlier", Report("earlier"));
  const std::string script =
      "mount -t tmpfs -o size=64k vexa-full \"$NODE\" && cp \"$BASE/earlier\" \"$NODE/ART.VXA\" && "
      "{ dd if=/dev/zero of=\"$NODE/fill\" bs=4096 2>/dev/null; true; } && cd \"$NODE\" && "
      "\"$@\"; rc=$?; cp ART.VXA \"$BASE/after\"; ls -A > \"$BASE/listing\"; "
      "df -k . | tail -1 > \"$BASE/df\"; exit $rc";
  Launch launch{
      "appform",
      dir_,
      {{"VPC_FRONTEND", "headless"},
       {"VPC_KEYS", SaveKeys("alpha")},
       {"NODE", dir_},
       {"BASE", base_}},
      {"VPC_KEYS_FILE"},
      -1,
      60,
      {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script, "sh"}};
  const ProgramRun run = RunLaunch(launch);
  EXPECT_EQ(run.exit_code, 101) << run.err << ReadFile(base_ + "/df");
  EXPECT_NE(run.err.find("Runtime error 101 at 0001:0001.\n"), std::string::npos) << run.err;
  EXPECT_EQ(ReadFile(base_ + "/after"), Report("earlier"));
  EXPECT_EQ(ReadFile(base_ + "/listing"), "ART.VXA\nfill\n");
  EXPECT_FALSE(FileExists(dir_ + "/ART.VXA")) << "the tmpfs was not the program's folder";
}

TEST_F(SavesTest, LinksInPlaceOfTheAnswerFileAreReplacedNeverFollowed) {
  struct Case {
    const char* what;
    const char* target;  // of the link ART.VXA
    bool victim;         // ../victim exists
    mode_t victim_mode;
  };
  const Case cases[] = {
      {"a link to a file outside the folder", "../victim", true, 0644},
      {"a link to a read-only file: the link is what is looked at", "../victim", true, 0444},
      {"a dangling link", "../victim", false, 0},
      {"a dangling link into a folder that does not exist", "../nowhere/victim", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(dir_ + "/ART.VXA");
    fs::remove(base_ + "/victim");
    if (c.victim) {
      WriteFile(base_ + "/victim", "someone else's file\n");
      ASSERT_EQ(chmod((base_ + "/victim").c_str(), c.victim_mode), 0);
    }
    fs::create_symlink(c.target, dir_ + "/ART.VXA");
    const pid_t pid = Start(SaveKeys("alpha"), {}, base_ + "/err");
    const int status = WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(base_ + "/err");
    EXPECT_FALSE(fs::is_symlink(dir_ + "/ART.VXA"));
    EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), Report("alpha"));
    if (c.victim) {
      EXPECT_EQ(ReadFile(base_ + "/victim"), "someone else's file\n");
    } else {
      EXPECT_FALSE(fs::exists(base_ + "/victim"));
      EXPECT_FALSE(fs::exists(base_ + "/nowhere"));
    }
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"ART.VXA"});
  }
}

TEST_F(SavesTest, ANewAnswerFileGetsTheModeTheUmaskGives) {
  for (const mode_t mask : {022, 077, 002}) {
    SCOPED_TRACE(mask);
    fs::remove(dir_ + "/ART.VXA");
    const mode_t previous = umask(mask);
    const pid_t pid = Start(SaveKeys("alpha"), {}, base_ + "/err");
    umask(previous);
    const int status = WaitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(base_ + "/err");
    struct stat info {};
    ASSERT_EQ(stat((dir_ + "/ART.VXA").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0666 & ~mask);
  }
}

// Over a door's socket: the caller hangs up while the form is being saved.
// The program finishes the file (milliseconds) and then ends as a hang-up does.
TEST_F(SavesTest, AHangUpDuringASaveOverADoorFinishesTheSaveFirst) {
  std::mt19937 random(1225);
  std::uniform_int_distribution<int> delay_us(0, 50'000);
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = round % 2 == 0 ? "alpha" : "bravo";
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    fs::remove(base_ + "/mark");
    const int child_end = dup(pair[1]);  // without CLOEXEC: the program's
    const pid_t pid = Start("", {{"SLOW_WRITES_US", "1500"}, {"SLOW_WRITES_MARK", base_ + "/mark"}},
                            base_ + "/err", child_end);
    close(child_end);
    close(pair[1]);
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    std::thread drain([&] {
      char buffer[4096];
      while (!stop) {
        const ssize_t n = recv(pair[0], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0) break;
        if (n > 0) received += static_cast<size_t>(n);
        if (n < 0) std::this_thread::sleep_for(2ms);
      }
    });
    // Typed once the program has answered the keys before (the menu drawn at
    // first) and read them: keys wait in its keyboard buffer meanwhile.
    size_t answered = 0;
    const auto type = [&](const std::string& keys) {
      ASSERT_TRUE(WaitUntil(
          [&] {
            int unread = -1;
            return received > answered && ioctl(pair[0], SIOCOUTQ, &unread) == 0 && unread == 0;
          },
          "the program to answer and read the keys before"));
      answered = received;
      ASSERT_EQ(send(pair[0], keys.data(), keys.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(keys.size()));
    };
    type("\r");
    type("x");
    type(name);
    type("\x1b");
    const bool saving = WaitForFile(base_ + "/mark", pid, 20s);
    // A random moment inside the save: when the hang-up comes is what is tested.
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    stop = true;
    drain.join();
    shutdown(pair[0], SHUT_RDWR);
    close(pair[0]);
    ASSERT_TRUE(saving) << ReadFile(base_ + "/err");
    const int status = WaitExit(pid, 10s);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
        << "status " << status << ": " << ReadFile(base_ + "/err");
    EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), Report(name));
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"ART.VXA"});
  }
}

}  // namespace
