// appform as a door that sends its answers to the inbox (VPC_INBOX): callers
// on the same node, one after the other, each keep their answer in the
// inbox, though the node's folder keeps only the last; and a caller who
// hangs up straight after the save still has it sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/inbox/inbox_support.h"
#include "tests/support/failing_inbox.h"
#include "tests/support/run_program.h"
#include "tests/terminal/door.h"

namespace {

using namespace std::chrono_literals;
using door::Door, door::Link;

class DoorInboxTest : public door::DoorSession {
 protected:
  // A caller on the node's socket: the coder form with `handle`, Escape, Exit.
  std::string Caller(const std::string& inbox, const std::string& handle) {
    Door door("appform", dir_, Link::kSocket, {"VPC_INBOX=" + inbox});
    EXPECT_TRUE(door.Started());
    OpenCoderForm(door);
    if (HasFatalFailure()) return "";
    door.Send(handle);
    door.Send("\r");
    SaveAndExit(door);
    if (HasFatalFailure()) return "";
    EXPECT_EQ(door.WaitExit(), 0) << ReadFile(dir_ + "/err.txt");
    EXPECT_EQ(ReadFile(dir_ + "/err.txt").find("not sent"), std::string::npos)
        << ReadFile(dir_ + "/err.txt");
    return ReadFile(dir_ + "/ART.VXA");
  }
};

TEST_F(DoorInboxTest, TwoCallersOnOneNodeBothReachTheInbox) {
  InboxServer inbox(MakeTempDir("door-inbox"));
  const std::string url = "http://127.0.0.1:" + std::to_string(inbox.port());
  const std::string first = Caller(url, "Alpha");
  if (HasFatalFailure()) return;
  const std::string second = Caller(url, "Beta");
  if (HasFatalFailure()) return;
  ASSERT_FALSE(first.empty());
  ASSERT_NE(first, second);
  EXPECT_NE(first.find("Alpha"), std::string::npos);
  EXPECT_NE(second.find("Beta"), std::string::npos);
  // The folder has the second caller's answer only; the inbox has both.
  EXPECT_EQ(ReadFile(dir_ + "/ART.VXA"), second);
  std::string why;
  std::vector<std::string> exported =
      ExportedAnswers(inbox.database(), MakeTempDir("door-exports"), why);
  EXPECT_TRUE(why.empty()) << why;
  std::sort(exported.begin(), exported.end());
  std::vector<std::string> both = {first, second};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(exported, both);
}

// The caller drops the line at once after Escape, while the inbox takes its
// time to answer: the program, ended by the hang-up, waits for the answer
// first (a few seconds at most), and reports a refusal as at any exit.
TEST_F(DoorInboxTest, AHangUpRightAfterTheSaveWaitsForTheInbox) {
  const struct {
    int status;
    const char* report;  // nullptr: none
  } cases[] = {
      {201, nullptr},
      {503, "appform: ART.VXA was not sent to the inbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    OneAnswerInbox slow(c.status, R"({"error":"slow"})", 800);
    std::remove((dir_ + "/ART.VXA").c_str());
    Door door("appform", dir_, Link::kSocket, {"VPC_INBOX=" + slow.Url()});
    ASSERT_TRUE(door.Started());
    OpenCoderForm(door);
    if (HasFatalFailure()) return;
    door.Send("Gamma");
    door.Send("\r");
    ASSERT_TRUE(door.WaitFor(door::Shows("Gamma"))) << door::Rows(door.Screen());
    door.Send("\x1b");
    door.Drop();
    const auto dropped = std::chrono::steady_clock::now();
    EXPECT_EQ(door.WaitExit(10s), 128 + SIGHUP);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - dropped).count();
    EXPECT_LT(seconds, 3.0 + 2.0);
    const std::string err = ReadFile(dir_ + "/err.txt");
    ASSERT_TRUE(FileExists(dir_ + "/ART.VXA")) << err;
    EXPECT_EQ(slow.LastBody(), ReadFile(dir_ + "/ART.VXA"));
    if (c.report == nullptr) {
      EXPECT_EQ(err.find("not sent"), std::string::npos) << err;
    } else {
      EXPECT_NE(err.find(std::string(c.report) + " " + slow.Url() +
                         R"(: the inbox answered 503: {"error":"slow"})"),
                std::string::npos)
          << err;
    }
  }
}

}  // namespace
