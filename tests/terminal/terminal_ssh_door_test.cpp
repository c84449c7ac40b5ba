// appform as a door over SSH, with the package's sshd block
// (packaging/sshd-vexa-door.conf) in a private Debian sshd on a loopback
// port: the door user, played by the test's own user with a key, lands in
// the form and fills it, and the answer reaches the inbox; a command, sftp and forwarding are
// refused; a user the block does not name logs in as before.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "appform/screens.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/child_exec.h"
#include "tests/support/failing_inbox.h"
#include "tests/support/run_program.h"
#include "tests/terminal/door.h"
#include "tests/terminal/door_support.h"

namespace {

using namespace std::chrono_literals;
using door::Door;
namespace fs = std::filesystem;

constexpr char kSshd[] = "/usr/sbin/sshd";

// `text` with `from` replaced by `to`, which must be there once at least.
::testing::AssertionResult Replace(std::string& text, const std::string& from,
                                   const std::string& to) {
  const size_t at = text.find(from);
  if (at == std::string::npos)
    return ::testing::AssertionFailure() << "the shipped block has no " << from;
  text.replace(at, from.size(), to);
  return ::testing::AssertionSuccess();
}

class SshDoor : public door::DoorSession {
 protected:
  void SetUp() override {
    DoorSession::SetUp();
    if (IsSkipped()) return;
    if (access(kSshd, X_OK) != 0 || std::system("command -v ssh >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs Debian's openssh-server and openssh-client";
    // sshd insists on its privilege separation folder, which Debian's ssh makes at boot.
    if (!fs::is_directory("/run/sshd") && mkdir("/run/sshd", 0755) != 0)
      GTEST_SKIP() << "no /run/sshd, and it cannot be made here";
    const passwd* me = getpwuid(getuid());
    ASSERT_NE(me, nullptr);
    user_ = me->pw_name;
    ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key && " +
                           "ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/caller_key && " + "cp " +
                           dir_ + "/caller_key.pub " + dir_ + "/authorized_keys")
                              .c_str()),
              0);
  }

  void TearDown() override {
    if (sshd_ > 0) {
      kill(sshd_, SIGTERM);
      waitpid(sshd_, nullptr, 0);
    }
  }

  // The shipped block for `door_user`, included as Debian's sshd_config
  // includes sshd_config.d/ (before its own lines), the key of the test for
  // the door user, and this build's appform writing in folders under dir_.
  void StartSshd(const std::string& door_user, int inbox_port = 8080) {
    std::string block = ReadFile(std::string(VEXA_SOURCE_DIR) + "/packaging/sshd-vexa-door.conf");
    ASSERT_TRUE(Replace(block, "Match User apply", "Match User " + door_user));
    ASSERT_TRUE(Replace(block, "AuthorizedKeysFile none",
                        "AuthorizedKeysFile " + dir_ + "/authorized_keys"));
    ASSERT_TRUE(Replace(block, "mktemp -d", "mktemp -d -p " + dir_));
    ASSERT_TRUE(Replace(block, "VPC_INBOX=http://127.0.0.1:8080",
                        "VPC_INBOX=http://127.0.0.1:" + std::to_string(inbox_port)));
    ASSERT_TRUE(Replace(block, "exec /usr/bin/vexa-appform",
                        "ASAN_OPTIONS=detect_leaks=0 exec " + DistDir() + "/appform"));
    WriteFile(dir_ + "/vexa-door.conf", block);
    port_ = FreePort();
    WriteFile(dir_ + "/sshd_config",
              "Include " + dir_ + "/vexa-door.conf\n" + "Port " + std::to_string(port_) + "\n" +
                  "ListenAddress 127.0.0.1\n" + "HostKey " + dir_ + "/host_key\n" +
                  "PidFile none\n" + "UsePAM no\n" + "StrictModes no\n" + "AuthorizedKeysFile " +
                  dir_ + "/authorized_keys\n" + "LogLevel VERBOSE\n");
    const std::string check = std::string(kSshd) + " -t -f " + dir_ + "/sshd_config 2>&1";
    ASSERT_EQ(std::system(check.c_str()), 0) << Capture(check);
    const std::string log = dir_ + "/sshd.log";
    const PreparedExec sshd({{kSshd, "-D", "-e", "-f", dir_ + "/sshd_config"}});
    sshd_ = fork();
    if (sshd_ == 0) {
      RedirectStderr(log.c_str());
      sshd.Exec();
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (int fd = -1; (fd = ConnectLoopback(port_)) < 0;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "sshd never listened: " << ReadFile(dir_ + "/sshd.log");
      std::this_thread::sleep_for(20ms);
      if (fd >= 0) close(fd);
    }
  }

  std::vector<std::string> Ssh(const std::vector<std::string>& more) const {
    std::vector<std::string> argv = {"ssh",
                                     "-F",
                                     "/dev/null",
                                     "-i",
                                     dir_ + "/caller_key",
                                     "-p",
                                     std::to_string(port_),
                                     "-o",
                                     "StrictHostKeyChecking=no",
                                     "-o",
                                     "UserKnownHostsFile=/dev/null",
                                     "-o",
                                     "BatchMode=yes",
                                     "-o",
                                     "LogLevel=ERROR"};
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  }

  std::string Shell(const std::vector<std::string>& argv) const {
    std::string line;
    for (const std::string& a : argv) line += Quote(a) + " ";
    return line;
  }

  std::string user_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

TEST_F(SshDoor, TheDoorUserLandsInTheFormAndFillsIt) {
  const std::string want = HeadlessCoderAnswers();
  ASSERT_FALSE(want.empty());
  InboxServer inbox(MakeTempDir("ssh-door-inbox"));
  StartSshd(user_, inbox.port());
  if (HasFatalFailure()) return;
  // The caller's terminal is a BBS one: ssh hands its TERM to the door.
  Door door(Door::Caller{Ssh({user_ + "@127.0.0.1"})}, dir_, {"TERM=ansi"});
  OpenCoderForm(door);
  if (HasFatalFailure()) return;
  TypeCoderAnswers(door);
  std::string answers;
  // The answer file is in the call's own folder under dir_.
  std::this_thread::sleep_for(300ms);
  door.Send("\x1b");
  ASSERT_TRUE(door.WaitFor([&](const BbsTerminal&) {
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
      if (entry.path().filename() == "ART.VXA") answers = entry.path().string();
    return !answers.empty();
  })) << ReadFile(dir_ + "/sshd.log");
  door.Send("\x1b[B");
  door.Send("\x1b[B");
  door.Send("\r");
  EXPECT_EQ(door.WaitExit(), 0) << ReadFile(dir_ + "/client-err.txt");
  EXPECT_EQ(ReadFile(answers), want);
  EXPECT_NE(fs::path(answers).parent_path(), fs::path(dir_)) << "not in a folder of its own";
  std::string why;
  EXPECT_EQ(ExportedAnswers(inbox.database(), MakeTempDir("ssh-door-exports"), why),
            std::vector<std::string>{want})
      << why << inbox.Log();
}

TEST_F(SshDoor, NoCommandNoSftpAndNoForwarding) {
  StartSshd(user_);
  if (HasFatalFailure()) return;
  const std::string ran = dir_ + "/command-ran";
  // A command, and sftp, get the door instead, which has no terminal here and ends.
  const std::string command = Shell(Ssh({"-T", user_ + "@127.0.0.1", "touch " + ran})) + "2>&1";
  Capture(command);
  EXPECT_FALSE(FileExists(ran)) << "a command ran";
  WriteFile(dir_ + "/sftp-batch", "put " + dir_ + "/authorized_keys " + dir_ + "/sftp-put\n");
  const std::string sftp = "sftp -b " + dir_ + "/sftp-batch -F /dev/null -i " + dir_ +
                           "/caller_key -P " + std::to_string(port_) +
                           " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null"
                           " -o BatchMode=yes " +
                           user_ + "@127.0.0.1 2>&1";
  Capture("timeout 20 " + sftp);
  EXPECT_FALSE(FileExists(dir_ + "/sftp-put")) << "sftp worked";

  // A remote forward is refused at once.
  const std::string remote =
      Shell(Ssh({"-N", "-o", "ExitOnForwardFailure=yes", "-R",
                 "0:127.0.0.1:" + std::to_string(port_), user_ + "@127.0.0.1"})) +
      "2>&1";
  EXPECT_NE(Capture("timeout 20 " + remote).find("forwarding failed"), std::string::npos);

  // A local forward to the sshd itself: the connection through it is refused
  // by the server, so no SSH banner comes back through it.
  const int local = FreePort();
  Door tunnel(
      Door::Caller{Ssh(
          {"-N", "-L", "127.0.0.1:" + std::to_string(local) + ":127.0.0.1:" + std::to_string(port_),
           user_ + "@127.0.0.1"})},
      dir_);
  int fd = -1;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((fd = ConnectLoopback(local)) < 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(fd, 0) << "ssh -L never listened";
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char banner[64] = {};
  const ssize_t n = recv(fd, banner, sizeof banner, 0);
  close(fd);
  EXPECT_LE(n, 0) << "the forward carried: " << std::string(banner, n > 0 ? n : 0);
  const auto logged = std::chrono::steady_clock::now() + 5s;
  while (ReadFile(dir_ + "/sshd.log").find("refused local port forward") == std::string::npos &&
         std::chrono::steady_clock::now() < logged)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(ReadFile(dir_ + "/sshd.log").find("refused local port forward"), std::string::npos)
      << ReadFile(dir_ + "/sshd.log");
  kill(tunnel.Pid(), SIGTERM);
}

TEST_F(SshDoor, AUserTheBlockDoesNotNameLogsInAsBefore) {
  StartSshd("apply");
  if (HasFatalFailure()) return;
  const std::string out =
      Capture(Shell(Ssh({"-T", user_ + "@127.0.0.1", "echo the-own-shell"})) + "2>&1");
  EXPECT_NE(out.find("the-own-shell"), std::string::npos) << out;
}

}  // namespace
