// appform with VPC_INBOX: each answer file it writes reaches the real inbox
// byte for byte, and an inbox that is down, silent or refusing changes
// nothing of the run but a report on standard error that names the file.
#include "platform/frontends/shared/inbox_send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/inbox/inbox_support.h"
#include "tests/support/failing_inbox.h"
#include "tests/support/run_program.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// From the menu: a form opened, Escape in its first field (the report of an
// empty form), back on the menu with that form's item lit.
constexpr char kArtistEmpty[] = "idle enter idle x idle esc";
constexpr char kDistributionEmpty[] = "idle down down enter idle x idle esc";
// The coder form filled in: an accented letter, Backspace, fields that fill up.
constexpr char kCoderFilled[] =
    "idle down enter idle x idle \"H\xc3\xa9xx\" bksp enter idle \"Hal Ex\" enter idle "
    "\"Texas\" enter idle \"22\" enter idle \"512\" idle \"555\" idle \"1234\" idle esc";
// Exit from the menu with item 1, 2 or 3 lit.
constexpr char kExitFrom1[] = " idle down down down enter";
constexpr char kExitFrom2[] = " idle down down enter";
constexpr char kExitFrom3[] = " idle down enter";

class InboxSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_of_exports_ = Dir("exports");
  }
  std::string Dir(const std::string& what) { return MakeTempDir(name_ + "-" + what); }

  // appform headless in `dir`; `seconds` receives the run's real time.
  static ProgramRun Run(const std::string& dir, const std::string& keys, const std::string& inbox,
                        double& seconds, std::map<std::string, std::string> env = {}) {
    if (!inbox.empty()) env["VPC_INBOX"] = inbox;
    const auto start = Clock::now();
    ProgramRun run = RunProgram("appform", dir, keys, env);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return run;
  }

  std::string name_, dir_of_exports_;
};

std::string UrlOf(const InboxServer& inbox) {
  return "http://127.0.0.1:" + std::to_string(inbox.port());
}

std::vector<std::string> Sorted(std::vector<std::string> bodies) {
  std::sort(bodies.begin(), bodies.end());
  return bodies;
}

TEST_F(InboxSendTest, TheInboxHoldsEachAnswerFileByteForByte) {
  const struct {
    const char* what;
    std::string keys;
    std::vector<std::string> files;
  } cases[] = {
      {"artist", std::string(kArtistEmpty) + kExitFrom1, {"ART.VXA"}},
      {"coder", std::string(kCoderFilled) + kExitFrom2, {"ART.VXA"}},
      {"distribution", std::string(kDistributionEmpty) + kExitFrom3, {"DISTRO.VXA"}},
      {"two-files",
       std::string(kArtistEmpty) + " idle down down enter idle x idle esc" + kExitFrom3,
       {"ART.VXA", "DISTRO.VXA"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InboxServer inbox(Dir(std::string(c.what) + "-inbox"));
    const std::string dir = Dir(c.what);
    double seconds = 0;
    const ProgramRun run = Run(dir, c.keys, UrlOf(inbox), seconds);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.err.find("not sent"), std::string::npos) << run.err;
    std::vector<std::string> on_disk;
    for (const std::string& file : c.files) {
      ASSERT_TRUE(FileExists(dir + "/" + file)) << file;
      on_disk.push_back(ReadFile(dir + "/" + file));
    }
    std::string why;
    const std::vector<std::string> exported =
        ExportedAnswers(inbox.database(), dir_of_exports_, why);
    EXPECT_TRUE(why.empty()) << why;
    EXPECT_EQ(Sorted(exported), Sorted(on_disk));
  }
}

// The same answer sent by two runs is the inbox's already the second time:
// that run has nothing to report, and the inbox holds it once.
TEST_F(InboxSendTest, AnAnswerTheInboxHoldsAlreadyCountsAsSent) {
  InboxServer inbox(Dir("inbox"));
  const std::string keys = std::string(kCoderFilled) + kExitFrom2;
  std::string first_file;
  for (const char* run_name : {"first", "second"}) {
    const std::string dir = Dir(run_name);
    double seconds = 0;
    const ProgramRun run = Run(dir, keys, UrlOf(inbox), seconds);
    EXPECT_EQ(run.exit_code, 0) << run_name << ": " << run.err;
    EXPECT_EQ(run.err, "") << run_name;
    if (first_file.empty()) first_file = ReadFile(dir + "/ART.VXA");
    EXPECT_EQ(ReadFile(dir + "/ART.VXA"), first_file) << run_name;
  }
  std::string why;
  EXPECT_EQ(ExportedAnswers(inbox.database(), dir_of_exports_, why),
            std::vector<std::string>{first_file})
      << why;
}

// Whatever is wrong with the inbox (nothing listens, it never answers, it is
// starting, it is full), the run ends as it does without one: the
// same exit status and file, a few seconds later at most, and standard error
// says which answer was not sent, why, and where the file is.
TEST_F(InboxSendTest, AnInboxThatFailsChangesNothingButTheReport) {
  ClosedPort closed;
  SilentInbox silent;
  OneAnswerInbox starting(503, R"({"error":"the inbox is starting"})");
  // The real inbox with a database cap of a byte.
  InboxServer full(Dir("full-inbox"), {"--max-size", "1"});
  const std::string kUnresolvable = std::string(64, 'n') + ".invalid";
  const struct {
    const char* what;
    std::string url;
    std::vector<std::string> reasons;  // one of them is given
  } cases[] = {
      {"closed-port", closed.Url(), {"no connection to the inbox"}},
      // A name with a label longer than DNS allows: the resolver fails it
      // itself, with no query to a name server that may be slow to answer
      // (or that a test must not ask).
      {"unknown-host",
       "http://" + kUnresolvable + ":8080",
       {"the inbox's host name " + kUnresolvable + " does not resolve"}},
      {"never-answers",
       silent.Url() + "/",
       {"the inbox had not answered when the program ended", "no answer from the inbox within"}},
      {"503", starting.Url(), {R"(the inbox answered 503: {"error":"the inbox is starting"})"}},
      {"507", UrlOf(full), {R"(the inbox answered 507: {"error":"the inbox is full"})"}},
  };
  const std::string keys = std::string(kCoderFilled) + kExitFrom2;
  const std::string plain_dir = Dir("without");
  double plain_seconds = 0;
  const ProgramRun plain = Run(plain_dir, keys, "", plain_seconds);
  ASSERT_EQ(plain.exit_code, 0) << plain.err;
  const std::string plain_file = ReadFile(plain_dir + "/ART.VXA");
  ASSERT_FALSE(plain_file.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Dir(c.what);
    double seconds = 0;
    const ProgramRun run = Run(dir, keys, c.url, seconds);
    EXPECT_EQ(run.exit_code, plain.exit_code) << run.err;
    EXPECT_EQ(run.out, plain.out);
    EXPECT_EQ(ReadFile(dir + "/ART.VXA"), plain_file);
    const std::string path = fs::canonical(dir).string() + "/ART.VXA";
    const std::string head = "appform: ART.VXA was not sent to the inbox " + c.url + ": ";
    const size_t at = run.err.find(head);
    ASSERT_NE(at, std::string::npos) << run.err;
    const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
    EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(), [&](const std::string& reason) {
      return line.compare(head.size(), reason.size(), reason) == 0;
    })) << line;
    EXPECT_TRUE(line.ends_with("; the answer is kept in " + path)) << line;
    // Once, and nothing else on standard error.
    EXPECT_EQ(run.err, line + "\n");
    // The wait at exit is bounded; the rest is the machine's load.
    EXPECT_LT(seconds, plain_seconds + kInboxExitWaitMs / 1000.0 + 3.0)
        << "plain run " << plain_seconds << " s";
  }
  EXPECT_EQ(starting.Requests(), 1);
  std::string why;
  EXPECT_EQ(ExportedAnswers(full.database(), dir_of_exports_, why).size(), 0u) << why;
}

// https: the inbox's certificate is checked against the authorities OpenSSL
// trusts (here SSL_CERT_FILE names the test's own); one it does not trust
// gets no answer, and the report says so.
TEST_F(InboxSendTest, AnHttpsInboxGetsTheAnswerOnlyWithATrustedCertificate) {
  const std::string tls = Dir("tls");
  ASSERT_TRUE(MakeCertificate(tls)) << "openssl could not make a certificate";
  OneAnswerInbox inbox(201, R"({"id":1})", 0, tls);
  ASSERT_EQ(inbox.Url().rfind("https://", 0), 0u);
  const std::string keys = std::string(kCoderFilled) + kExitFrom2;
  const struct {
    const char* what;
    const char* certificates;
    bool sent;
  } cases[] = {{"trusted", "/cert.pem", true}, {"untrusted", nullptr, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = Dir(c.what);
    std::map<std::string, std::string> env;
    if (c.certificates != nullptr) env["SSL_CERT_FILE"] = tls + c.certificates;
    double seconds = 0;
    const int before = inbox.Requests();
    const ProgramRun run = Run(dir, keys, inbox.Url(), seconds, env);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    if (c.sent) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(inbox.Requests(), before + 1);
      EXPECT_EQ(inbox.LastBody(), ReadFile(dir + "/ART.VXA"));
    } else {
      EXPECT_NE(run.err.find("appform: ART.VXA was not sent to the inbox " + inbox.Url() +
                             ": the inbox's certificate was not accepted"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(inbox.Requests(), before);
    }
  }
}

}  // namespace
