// Notices of new answers from the real vexa-inbox, to a real SMTP server and
// a web hook on loopback ports (notice_receivers.py) that refuse for their
// first seconds: one mail and one signed POST per answer, however serve ends
// and however many serve the same database.
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "inbox/digest.h"
#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/child_exec.h"
#include "tests/support/run_program.h"

namespace {

using Clock = std::chrono::steady_clock;
// SetUp writes this to the secret file with a newline after it, while Hmac keys with the bare
// string. The signatures therefore match only if serve leaves that newline out of the key.
const std::string kSecret = "the group's own secret";
// The password has spaces and a colon in it, so a login file split at either of them would not
// give back what the receivers were told to expect.
const std::string kSmtpUser = "inbox", kSmtpPassword = "mail pass: 9 a";

// Takes two hex digits at a time, so "4869" becomes "Hi". A lone last digit is dropped, and
// writing the bound as i + 1 keeps an empty string from wrapping below zero. A pair that is not
// hex makes stoi throw.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Each line of a receivers' file, its fields decoded.
std::vector<std::vector<std::string>> Records(const std::string& path) {
  std::vector<std::vector<std::string>> records;
  // A file that is not there counts as no records, so the tests can start polling before anything
  // has been delivered.
  if (!FileExists(path)) return records;
  std::istringstream lines(ReadFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    // Padded to seven fields, the width of a mail record, because getline yields no cell after a
    // trailing tab. A mail sent without a login can then still be read at mail[6], as an empty
    // string.
    std::vector<std::string> fields;
    std::istringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '\t')) fields.push_back(Unhex(cell));
    while (fields.size() < 7) fields.emplace_back();
    records.push_back(fields);
  }
  return records;
}

std::string Hmac(const std::string& body) {
  // HMAC sets `length` to the bytes it wrote, 32 for SHA-256, and only those are turned to hex;
  // the rest of the buffer stays unset.
  unsigned char mac[64];
  unsigned int length = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &length);
  return "sha256=" + inbox::Hex({reinterpret_cast<const char*>(mac), length});
}

// Waits for `done`, `seconds` at most; false (and `what` in the failure) if it never came.
bool WaitFor(const std::function<bool()>& done, int seconds, const std::string& what) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // limit is looked at between calls of `done`, so a slow call can run past it.
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Not fatal: the test goes on to its later checks, whose failures then show which notices are
  // missing.
  ADD_FAILURE() << "never happened in " << seconds << " s: " << what;
  return false;
}

// notice_receivers.py in a process of its own.
class Receivers {
 public:
  Receivers(const std::string& dir, const std::vector<std::string>& options) : out_(dir) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe");
    std::vector<std::string> args = {"/usr/bin/python3", VEXA_RECEIVERS, "--out", dir};
    args.insert(args.end(), options.begin(), options.end());
    // The arguments are put together before the fork, since in a process with threads the child
    // may make only async-signal-safe calls until it execs.
    const PreparedExec receivers({args});
    pid_ = fork();
    if (pid_ == 0) {
      // The child's standard output becomes the pipe, over which it reports the two ports it
      // listens on.
      dup2(pipe_fds[1], 1);
      close(pipe_fds[0]);
      receivers.Exec();
    }
    // The parent has to give up its own write end, or read would never see the end of the pipe if
    // the child died early, and the loop below would hang.
    close(pipe_fds[1]);
    std::string said;
    char buffer[256];
    ssize_t n;
    // A read may stop anywhere, so the loop wants both the word "hook" and a newline at the end:
    // "hook 80" could be the front half of "hook 8080\n". back() is reached only once "hook" was
    // found, so never on an empty string.
    while (said.find("hook") == std::string::npos || said.back() != '\n') {
      n = read(pipe_fds[0], buffer, sizeof buffer);
      // End of pipe or an error leaves `said` incomplete. The pattern below then does not match,
      // and the exception carries whatever the child did print.
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    std::smatch m;
    if (!std::regex_search(said, m, std::regex("smtp (\\d+)\nhook (\\d+)\n")))
      throw std::runtime_error("the receivers did not start: " + said);
    smtp_port_ = std::stoi(m[1]);
    hook_port_ = std::stoi(m[2]);
  }
  // The wait reaps the child, so none is left behind for the next test. Tests that run serve
  // declare the receivers first, so the servers are destroyed before the ports they send to go
  // away.
  ~Receivers() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // A copy would signal and wait for the same process a second time.
  Receivers(const Receivers&) = delete;
  Receivers& operator=(const Receivers&) = delete;

  int smtp_port() const { return smtp_port_; }
  int hook_port() const { return hook_port_; }
  // subject, To, attachment's name, its bytes, text, Message-ID, AUTH user
  std::vector<std::vector<std::string>> Mails() const { return Records(out_ + "/mails.tsv"); }
  // signature, body
  std::vector<std::vector<std::string>> Hooks() const { return Records(out_ + "/hooks.tsv"); }

 private:
  // The directory handed to the child as --out; Mails and Hooks read its files anew on each call,
  // so they show what has arrived up to then.
  std::string out_;
  pid_t pid_ = -1;
  int smtp_port_ = 0, hook_port_ = 0;
};

class Notices : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = MakeTempDir("notices-" + name);
    WriteFile(dir_ + "/secret", kSecret + "\n");
    // User on the first line, password on the second. The secret file has just one line, which is
    // why the usage test can pass it as a login file that holds no user and password.
    WriteFile(dir_ + "/smtp-login", kSmtpUser + "\n" + kSmtpPassword + "\n");
    std::filesystem::create_directories(dir_ + "/received");
  }
  // serve's options for notices to `receivers`, each retried after 1 s first.
  std::vector<std::string> NoticeOptions(const Receivers& receivers, bool login = true) const {
    std::vector<std::string> options = {
        "--notify-mail",
        "sysop@example.org,coder@example.org",
        "--smtp",
        "smtp://127.0.0.1:" + std::to_string(receivers.smtp_port()),
        "--mail-from",
        "inbox@example.org",
        "--notify-url",
        "http://127.0.0.1:" + std::to_string(receivers.hook_port()) + "/hook",
        "--notify-secret-file",
        dir_ + "/secret",
        "--notify-retry-start",
        "1"};
    // The order matters to callers that cut the last two entries: with a login they drop this
    // pair, without one they drop --notify-retry-start and its value. An option added at the end
    // would be cut in their place.
    if (login) options.insert(options.end(), {"--smtp-password-file", dir_ + "/smtp-login"});
    return options;
  }
  // The NOTICE column of `vexa-inbox list`: id to its word.
  static std::map<long long, std::string> NoticeColumn(const std::string& database) {
    const CliRun run = Cli({"list", "--database", database});
    EXPECT_EQ(run.code, 0) << run.err;
    std::map<long long, std::string> column;
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    // The table is read by the header's positions. With NOTICE at 40 and HANDLE at 49, the word
    // "sent" fills 40 to 43; the last character before HANDLE that is not a space is at 43, so the
    // length is 43 + 1 - 40 = 4.
    const size_t at = line.find("NOTICE"), handle = line.find("HANDLE");
    // The id is taken from the first six characters, padded on the left. The first empty line ends
    // the table, so text printed after it is not parsed as rows, on which stoll would throw.
    while (std::getline(lines, line) && !line.empty())
      column[std::stoll(line.substr(0, 6))] =
          line.substr(at, line.find_last_not_of(' ', handle - 1) + 1 - at);
    return column;
  }
  static bool AllSent(const std::map<long long, std::string>& column, size_t count) {
    // Without the count an empty or half-filled list would pass, having no row that contradicts
    // it.
    if (column.size() != count) return false;
    for (const auto& [id, word] : column)
      if (word != "sent") return false;
    return true;
  }

  // Each answer (id to its bytes) got exactly one mail and one hook POST, right in every part.
  static void ExpectOneOfEach(const Receivers& receivers,
                              const std::map<long long, std::string>& answers,
                              const std::map<long long, std::string>& handles, bool login) {
    // Counts deliveries per answer id. The ASSERTs in here leave only this function; the calling
    // test carries on after them.
    std::map<long long, int> mails, hooks;
    for (const auto& mail : receivers.Mails()) {
      const std::smatch m = [&] {
        std::smatch found;
        // The number must close the subject: one ending in "(#12)" gives 12. The match points into
        // mail[0], which outlives it within this turn of the loop.
        std::regex_search(mail[0], found, std::regex("\\(#(\\d+)\\)$"));
        return found;
      }();
      ASSERT_FALSE(m.empty()) << "a subject without the answer's number: " << mail[0];
      const long long id = std::stoll(m[1]);
      ++mails[id];
      ASSERT_TRUE(answers.count(id)) << mail[0];
      EXPECT_NE(mail[0].find(handles.at(id)), std::string::npos) << mail[0];
      EXPECT_NE(mail[0].find("coder"), std::string::npos) << mail[0];
      // One mail carries both recipients, joined with a comma and a space although the option had
      // only a comma. A separate mail for each would also count 2 below.
      EXPECT_EQ(mail[1], "sysop@example.org, coder@example.org");
      EXPECT_EQ(mail[2], "ART.VXA");
      // The attachment must be the posted bytes unchanged, while the subject and text are compared
      // with the handle as `handles` has it, in UTF-8.
      EXPECT_EQ(mail[3], answers.at(id)) << "the attachment of answer " << id;
      EXPECT_NE(mail[4].find(handles.at(id)), std::string::npos) << mail[4];
      EXPECT_NE(mail[4].find("Real Name"), std::string::npos) << "the report in the body";
      EXPECT_EQ(mail[6], login ? kSmtpUser : "");
    }
    for (const auto& hook : receivers.Hooks()) {
      // The signature is worked out over the body exactly as received, so any change to its bytes
      // on the way shows here.
      EXPECT_EQ(hook[0], Hmac(hook[1])) << hook[1];
      std::smatch m;
      // Anchored at the start: the id has to be the first member of the JSON object.
      ASSERT_TRUE(std::regex_search(hook[1], m, std::regex("^\\{\"id\":(\\d+),"))) << hook[1];
      const long long id = std::stoll(m[1]);
      ++hooks[id];
      ASSERT_TRUE(answers.count(id)) << hook[1];
      for (const std::string& field :
           {std::string("\"file\":\"ART.VXA\""), std::string("\"form\":\"coder\""),
            "\"handle\":\"" + handles.at(id) + "\"",
            "\"size\":" + std::to_string(answers.at(id).size())})
        EXPECT_NE(hook[1].find(field), std::string::npos) << field << " in " << hook[1];
      EXPECT_TRUE(std::regex_search(hook[1], std::regex("\"received_at\":\"\\d{4}-\\d\\d-\\d\\dT")))
          << hook[1];
    }
    for (const auto& [id, body] : answers) {
      // Indexing adds a zero for an id that never arrived, so a lost notice fails as 0 and a
      // repeated one as 2.
      EXPECT_EQ(mails[id], 1) << "mails of answer " << id;
      EXPECT_EQ(hooks[id], 1) << "hook POSTs of answer " << id;
    }
    EXPECT_EQ(mails.size(), answers.size());
    EXPECT_EQ(hooks.size(), answers.size());
  }

  std::string dir_;
};

TEST_F(Notices, KilledAfterTheTwentiethEachAnswerStillGetsOneMailAndOneHook) {
  // Both refuse for their first 4 s: every first try fails, and none has
  // gone through when serve is killed.
  Receivers receivers(dir_ + "/received",
                      {"--smtp-refuse", "4", "--hook-refuse", "4", "--smtp-user", kSmtpUser,
                       "--smtp-password", kSmtpPassword});
  std::vector<std::string> options = NoticeOptions(receivers);
  // The posts come back to back from one address, and each must be answered with 201, so the
  // hourly limit is set to 0 here.
  options.insert(options.end(), {"--max-per-hour", "0"});
  auto server = std::make_unique<InboxServer>(dir_, options);
  const std::string database = server->database();
  std::map<long long, std::string> answers, handles;
  for (int i = 0; i < 30; ++i) {
    if (i == 20) {
      // SIGKILL gives serve no chance to finish anything, so the first 20 answers' notices can
      // only come from what the database holds. The stop must come before the next line, which
      // starts the new server before the old object is destroyed. 128 + 9 makes 137.
      ASSERT_EQ(server->Stop(SIGKILL), 128 + SIGKILL);
      server = std::make_unique<InboxServer>(dir_, options);
    }
    // The first handle has a letter past ASCII (code page 437's u umlaut).
    const std::string handle = i == 0 ? "K\x81hn" : "applicant" + std::to_string(i);
    const std::string body = CoderReport(handle);
    const Reply reply = Post(server->port(), "/api/answers/ART.VXA", body);
    ASSERT_EQ(reply.status, 201) << reply.body << reply.error;
    answers[IdOf(reply)] = body;
    // The posted report has the single byte 0x81, but subject, text and JSON are expected with the
    // UTF-8 pair C3 BC, so this map keeps that form.
    handles[IdOf(reply)] = i == 0 ? "K\xC3\xBChn" : handle;
  }
  // At least 30, not exactly 30: a duplicate must not make the wait time out, as ExpectOneOfEach
  // is what reports it.
  WaitFor([&] { return receivers.Mails().size() >= 30 && receivers.Hooks().size() >= 30; }, 60,
          "30 mails and 30 hook POSTs");
  // A receiver has a notice before its sender can record it as sent, so this is a wait of its own.
  // Once all are recorded no retry is left that could add a delivery after the counting.
  WaitFor([&] { return AllSent(NoticeColumn(database), 30); }, 30,
          "every notice recorded as sent in vexa-inbox list");
  ExpectOneOfEach(receivers, answers, handles, true);
  EXPECT_NE(server->Log().find("waits for another try"), std::string::npos)
      << "the refusals were seen: " << server->Log();
}

TEST_F(Notices, TwoServeProcessesOnOnePostgresSendEachNoticeOnce) {
  Receivers receivers(dir_ + "/received", {"--smtp-refuse", "2", "--hook-refuse", "2"});
  const std::string url = SharedCluster().NewDatabase("notices_two");
  // These receivers ask for no login, so none is given, and the user field of each mail must be
  // empty.
  std::vector<std::string> options = NoticeOptions(receivers, false);
  options.insert(options.end(), {"--max-per-hour", "0", "--database", url});
  std::unique_ptr<InboxServer> servers[2];
  for (int n = 0; n < 2; ++n) {
    std::filesystem::create_directories(dir_ + "/serve" + std::to_string(n));
    servers[n] = std::make_unique<InboxServer>(dir_ + "/serve" + std::to_string(n), options);
  }
  std::map<long long, std::string> answers, handles;
  for (int i = 0; i < 40; ++i) {
    const std::string handle = "pg" + std::to_string(i);
    const std::string body = CoderReport(handle);
    // Even answers go to the first serve and odd ones to the second, 20 each, so both processes
    // store answers in the one database while notices are being sent.
    const Reply reply = Post(servers[i % 2]->port(), "/api/answers/ART.VXA", body);
    ASSERT_EQ(reply.status, 201) << reply.body << reply.error;
    answers[IdOf(reply)] = body;
    handles[IdOf(reply)] = handle;
  }
  WaitFor([&] { return receivers.Mails().size() >= 40 && receivers.Hooks().size() >= 40; }, 60,
          "40 mails and 40 hook POSTs");
  WaitFor([&] { return AllSent(NoticeColumn(url), 40); }, 30, "every notice recorded as sent");
  ExpectOneOfEach(receivers, answers, handles, false);
  // The refusals were seen and retried. Which process took which notice is
  // the database's to decide: under load one may take them all.
  EXPECT_TRUE(servers[0]->Log().find("waits for another try") != std::string::npos ||
              servers[1]->Log().find("waits for another try") != std::string::npos)
      << servers[0]->Log() << servers[1]->Log();
}

// Two serve on one SQLite file: one sends (it holds the file's sender lock),
// and when it is killed the other takes over; each notice goes once.
TEST_F(Notices, OfTwoServeOnOneSqliteFileOneSendsAndTheOtherTakesOver) {
  Receivers receivers(dir_ + "/received", {});
  std::vector<std::string> options = NoticeOptions(receivers, false);
  options.insert(options.end(),
                 {"--max-per-hour", "0", "--database", "sqlite:" + dir_ + "/inbox.db"});
  std::unique_ptr<InboxServer> servers[2];
  for (int n = 0; n < 2; ++n) {
    std::filesystem::create_directories(dir_ + "/serve" + std::to_string(n));
    servers[n] = std::make_unique<InboxServer>(dir_ + "/serve" + std::to_string(n), options);
  }
  std::map<long long, std::string> answers, handles;
  // CoderReport is called twice for a handle and has to return the same bytes, since the second
  // result is what the attachment is compared with. The ASSERT ends only the lambda.
  const auto post = [&](int server, int i) {
    const std::string handle = "lite" + std::to_string(i);
    const Reply reply = Post(servers[server]->port(), "/api/answers/ART.VXA", CoderReport(handle));
    ASSERT_EQ(reply.status, 201) << reply.body << reply.error;
    answers[IdOf(reply)] = CoderReport(handle);
    handles[IdOf(reply)] = handle;
  };
  for (int i = 0; i < 10; ++i) post(i % 2, i);
  WaitFor([&] { return receivers.Hooks().size() >= 10 && receivers.Mails().size() >= 10; }, 30,
          "the first 10 answers' notices");
  // The one that holds the sender lock is killed; the other, left alone,
  // sends the rest.
  const int sender = [&] {
    for (int n = 0; n < 2; ++n) {
      const std::string pid = std::to_string(servers[n]->pid());
      // The kernel lists the pid of each lock's holder between spaces. Searching with those spaces
      // keeps pid 123 from matching 1234.
      const std::string locks = ReadFile("/proc/locks");
      if (locks.find(" " + pid + " ") != std::string::npos) return n;
    }
    return -1;
  }();
  // This has to be fatal, because -1 would index outside the array on the next line.
  ASSERT_NE(sender, -1) << "neither serve holds the sender lock: " << ReadFile("/proc/locks");
  ASSERT_EQ(servers[sender]->Stop(SIGKILL), 128 + SIGKILL);
  // 1 - sender is the index of the other serve. Answers 10 to 15 bring the total to 16.
  for (int i = 10; i < 16; ++i) post(1 - sender, i);
  WaitFor([&] { return receivers.Hooks().size() >= 16 && receivers.Mails().size() >= 16; }, 30,
          "the later answers' notices from the serve left");
  WaitFor([&] { return AllSent(NoticeColumn("sqlite:" + dir_ + "/inbox.db"), 16); }, 30,
          "every notice recorded as sent");
  ExpectOneOfEach(receivers, answers, handles, false);
}

// A hook that says the request is wrong (404) is not tried again: the answer's
// notice shows failed with the reason in list and on the sysop's page, while
// its mail goes.
TEST_F(Notices, AHookThatRefusesForGoodIsFailedAndShownSo) {
  // 600 s outlasts the test, so the hook never accepts. The status is set to 404 because the
  // receivers otherwise refuse with 503, which would be retried.
  Receivers receivers(dir_ + "/received", {"--hook-refuse", "600", "--hook-status", "404"});
  std::vector<std::string> options = NoticeOptions(receivers);
  options.resize(options.size() - 2);  // no SMTP login: the server asks for none
  InboxServer server(dir_, options);
  const Reply reply = Post(server.port(), "/api/answers/ART.VXA", CoderReport("Lost"));
  ASSERT_EQ(reply.status, 201);
  const long long id = IdOf(reply);
  // Indexing rather than at(): while the answer has no row yet this reads as an empty word and the
  // wait goes on, where at() would throw. The one word stands for both notices, so the failed hook
  // shows even though the mail goes.
  WaitFor([&] { return NoticeColumn(server.database())[id] == "failed"; }, 30,
          "the answer's notice failed in list");
  const CliRun list = Cli({"list", "--database", server.database()});
  // Ids are right-aligned to six characters, so the five spaces fit an id of one digit, as the
  // first answer in a new database has.
  EXPECT_NE(list.out.find("Notices that failed:\n     " + std::to_string(id) +
                          "  hook: failed after 1 try: HTTP 404"),
            std::string::npos)
      << list.out;
  EXPECT_EQ(receivers.Mails().size(), 1u);

  // The sysop's password is set from standard input while serve is running, and the login below
  // must already accept it. The plus signs there are the form encoding of its spaces.
  ASSERT_EQ(Cli({"passwd", "--database", server.database()}, "a good password\n").code, 0);
  httplib::Client client("127.0.0.1", server.port());
  const auto login =
      client.Post("/inbox/login", "password=a+good+password", "application/x-www-form-urlencoded");
  // The client does not follow redirects by default, so the 303 itself is seen, with the session
  // cookie in its headers.
  ASSERT_TRUE(login && login->status == 303);
  const std::string cookie = login->get_header_value("Set-Cookie");
  // Only the part before the first semicolon goes back: "name=value; Path=/" is sent as
  // "name=value". The rest are attributes meant for the browser.
  const auto page = client.Get("/inbox/answers/" + std::to_string(id),
                               {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  ASSERT_EQ(page->status, 200) << page->body;
  EXPECT_TRUE(
      std::regex_search(page->body, std::regex("<dt>Notices</dt><dd>mail: sent \\d{4}-[^<]*<br>"
                                               "hook: failed after 1 try: HTTP 404</dd>")))
      << page->body;
}

TEST_F(Notices, NotifyTestSaysWhatHappenedToEach) {
  Receivers receivers(dir_ + "/received", {"--hook-refuse", "600"});
  std::vector<std::string> args = {"notify-test"};
  const std::vector<std::string> options = NoticeOptions(receivers, false);
  // Without a login the last two entries are --notify-retry-start and its value.
  args.insert(args.end(), options.begin(), options.end() - 2);  // notify-test has no pauses
  const CliRun run = Cli(args);
  // One target that fails is enough for exit code 1, though the mail went out. Code 2 is kept for
  // options that cannot work.
  EXPECT_EQ(run.code, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "mail to sysop@example.org, coder@example.org through smtp://127.0.0.1:" +
                         std::to_string(receivers.smtp_port()) + ": sent\nhook http://127.0.0.1:" +
                         std::to_string(receivers.hook_port()) + "/hook: not sent: HTTP 503\n");
  // Fatal, so that the next line does not index into an empty list.
  ASSERT_EQ(receivers.Mails().size(), 1u);
  EXPECT_EQ(receivers.Mails()[0][0], "A test notice from vexa-inbox");
}

TEST_F(Notices, OptionsThatCannotWorkAreUsageErrors) {
  WriteFile(dir_ + "/empty", "");
  // `says` is a piece of the message expected on standard error. Among the cases, a trailing comma
  // makes an empty second address, and a line break inside an address, which could add a Bcc
  // header to the mail, must be refused.
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--notify-mail", "a@example.org"}, "--notify-mail needs --smtp and --mail-from"},
      {{"--notify-mail", "a@example.org,", "--smtp", "smtp://127.0.0.1:1", "--mail-from", "b@c"},
       "--notify-mail: no address \"\""},
      {{"--notify-mail", "a@b", "--smtp", "http://127.0.0.1:1", "--mail-from", "b@c"},
       "--smtp takes smtp://HOST:PORT or smtps://HOST:PORT"},
      {{"--notify-mail", "a@b\r\nBcc: x@y", "--smtp", "smtp://h:1", "--mail-from", "b@c"},
       "--notify-mail: no address"},
      {{"--notify-url", "http://127.0.0.1:1/"},
       "--notify-url and --notify-secret-file go together"},
      {{"--notify-url", "http://127.0.0.1:1/", "--notify-secret-file", dir_ + "/empty"},
       "is empty"},
      {{"--notify-url", "http://127.0.0.1:1/", "--notify-secret-file", dir_ + "/none"},
       "cannot read"},
      {{"--notify-url", "ftp://127.0.0.1:1/", "--notify-secret-file", dir_ + "/secret"},
       "--notify-url takes an http:// or https:// URL"},
      {{"--smtp-password-file", dir_ + "/secret"}, "holds no user and password"},
      {{"--smtp-password-file", dir_ + "/smtp-login"}, "go with --notify-mail"},
      {{"--smtp", "smtp://127.0.0.1:1"}, "go with --notify-mail"},
      {{"--notify-retry-start", "0"}, "--notify-retry-start takes 1 to 3600 seconds"},
  };
  for (const auto& c : cases) {
    // Both commands have to reject each case alike, so the 12 cases make 24 runs.
    for (const char* command : {"serve", "notify-test"}) {
      std::vector<std::string> args = {command, "--database", "sqlite:" + dir_ + "/never.db"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const CliRun run = Cli(args);
      EXPECT_EQ(run.code, 2) << command << " " << c.says << ": " << run.err;
      EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
  }
  // SQLite would create the file on opening it, so its absence shows that the options are checked
  // before the database is touched.
  EXPECT_FALSE(FileExists(dir_ + "/never.db"));
}

// An answer whose notices the sender has not yet made is listed as waiting,
// with no time (they are due now), beside one stored without notices.
TEST_F(Notices, AnAnswerWhoseNoticesAreNotYetMadeIsListedAsWaiting) {
  for (const std::string& url :
       {"sqlite:" + dir_ + "/pending.db", SharedCluster().NewDatabase("notices_pending")}) {
    const auto store = inbox::OpenStore(url, 0);
    const std::string quiet = CoderReport("Quiet"), noticed = CoderReport("Noticed");
    // Added before any targets are set, so this answer gets no notices and is listed with "-".
    const int64_t before =
        store->AddAll({{"ART.VXA", "coder", "Quiet", quiet, inbox::Sha256Hex(quiet), "x"}})[0].id;
    // Targets count for answers added from here on; the one already stored stays without. No serve
    // runs in this test, so nothing sends the second answer's notices and they remain waiting.
    store->SetNoticeTargets({"mail", "hook"});
    const int64_t after =
        store->AddAll({{"ART.VXA", "coder", "Noticed", noticed, inbox::Sha256Hex(noticed), "x"}})[0]
            .id;
    const std::map<long long, std::string> column = NoticeColumn(url);
    EXPECT_EQ(column.at(before), "-") << url;
    EXPECT_EQ(column.at(after), "waiting") << url;
  }
}

// An inbox made before notices (schema 2) gains the outbox when serve opens
// it, its answers kept.
TEST_F(Notices, AnInboxOfTheSchemaBeforeNoticesGainsTheOutbox) {
  const std::string path = dir_ + "/old.db";
  {
    // The block closes the store before the file is altered through a plain SQLite handle.
    const auto store = inbox::OpenStore("sqlite:" + path, 0);
    const std::string body = CoderReport("Old");
    store->AddAll({{"ART.VXA", "coder", "Old", body, inbox::Sha256Hex(body), "127.0.0.1"}});
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // Takes the new file back to the older layout: the outbox table goes and the version number says
  // 2, which is what serve finds when it opens the file.
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE outbox; UPDATE schema_version SET version = 2", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  Receivers receivers(dir_ + "/received", {});
  InboxServer server(dir_, [&] {
    std::vector<std::string> options = NoticeOptions(receivers, false);
    options.insert(options.end(), {"--database", "sqlite:" + path});
    return options;
  }());
  const Reply reply = Post(server.port(), "/api/answers/ART.VXA", CoderReport("New"));
  ASSERT_EQ(reply.status, 201) << reply.body;
  WaitFor([&] { return NoticeColumn("sqlite:" + path)[IdOf(reply)] == "sent"; }, 30,
          "the new answer's notices sent");
  const std::map<long long, std::string> column = NoticeColumn("sqlite:" + path);
  EXPECT_EQ(column.size(), 2u);
  // The old answer was the first one stored, so its id is 1. Its "-" shows that the upgrade makes
  // no notices for answers that were there before it.
  EXPECT_EQ(column.at(1), "-") << "the old answer has no notice";
}

}  // namespace

namespace {

TEST(NoticesSchema, APostgresInboxOfTheSchemaBeforeNoticesGainsTheOutbox) {
  PostgresCluster& cluster = SharedCluster();
  const std::string url = cluster.NewDatabase("notices_old");
  const std::string body = CoderReport("Old");
  // The store is a temporary, destroyed at the end of this statement, so it is gone before the
  // tables are changed below.
  inbox::OpenStore(url, 0)->AddAll(
      {{"ART.VXA", "coder", "Old", body, inbox::Sha256Hex(body), "127.0.0.1"}});
  // Back to version 2: no outbox, the counts in the shared row.
  cluster.Query("notices_old",
                "DROP TABLE inbox_outbox; DROP TABLE inbox_counts; ALTER TABLE inbox_state "
                "ADD COLUMN body_bytes bigint NOT NULL DEFAULT 0, ADD COLUMN answers bigint NOT "
                "NULL DEFAULT 0, ADD COLUMN unread bigint NOT NULL DEFAULT 0, ADD COLUMN blank "
                "bigint NOT NULL DEFAULT 0; UPDATE inbox_schema SET version = 2");
  // Opening alone does the upgrade, from version 2 to 5 in one go. The outbox must come back
  // empty, with nothing queued for the old answer.
  const auto store = inbox::OpenStore(url, 0);
  EXPECT_EQ(cluster.Query("notices_old", "SELECT version FROM inbox_schema"), "5");
  EXPECT_EQ(cluster.Query("notices_old", "SELECT count(*) FROM inbox_outbox"), "0");
  store->SetNoticeTargets({"mail", "hook"});
  const std::string next = CoderReport("New");
  const inbox::Stored stored =
      store->AddAll({{"ART.VXA", "coder", "New", next, inbox::Sha256Hex(next), "127.0.0.1"}})[0];
  // No sender runs here, so the new answer's notices stay pending and can be read straight from
  // the table. Only its id may be listed, not the old one's.
  EXPECT_EQ(cluster.Query("notices_old",
                          "SELECT array_to_string(answer_ids, ',') FROM inbox_outbox_pending"),
            std::to_string(stored.id))
      << "the new answer's notices pending for the sender";
  EXPECT_EQ(store->List().size(), 2u);
}

}  // namespace
