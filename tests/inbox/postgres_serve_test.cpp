// Several vexa-inbox serve processes on one PostgreSQL database, as behind a
// load balancer: one killed in the middle of a stream of answers loses and
// doubles nothing, the same answer sent to two at once is stored once, many
// first starts at once make one schema, and a database that goes away gives
// 503 until it is back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kArt = "/api/answers/ART.VXA";

class PostgresServe : public testing::Test {
 protected:
  void SetUp() override {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    dir_ = MakeTempDir("postgres-" + name);
    static int count = 0;
    database_ = "serve_" + std::to_string(count++);
    url_ = SharedCluster().NewDatabase(database_);
  }
  // `vexa-inbox serve` number `n` on the test's database.
  std::unique_ptr<InboxServer> Serve(int n) {
    const std::string own = dir_ + "/server" + std::to_string(n);
    std::filesystem::create_directories(own);
    return std::make_unique<InboxServer>(
        own, std::vector<std::string>{"--database", url_, "--max-per-hour", "0"});
  }
  // What `vexa-inbox export` writes: file name to bytes.
  std::map<std::string, std::string> Exported() {
    const std::string out = dir_ + "/export";
    std::filesystem::remove_all(out);
    const CliRun run = Cli({"export", out, "--database", url_});
    EXPECT_EQ(run.code, 0) << run.err;
    std::map<std::string, std::string> files;
    if (std::filesystem::is_directory(out))
      for (const auto& entry : std::filesystem::directory_iterator(out))
        files[entry.path().filename().string()] = ReadFile(entry.path().string());
    files.erase("manifest.tsv");  // export's own, beside the answers
    return files;
  }
  std::string dir_, database_, url_;
};

TEST_F(PostgresServe, OneOfTwoKilledHalfWayLosesAndDoublesNothing) {
  std::unique_ptr<InboxServer> servers[2] = {Serve(0), Serve(1)};
  const int ports[2] = {servers[0]->port(), servers[1]->port()};
  std::mutex mutex;
  std::map<long long, std::string> acknowledged;  // id: the body it was given for
  std::set<std::string> sent;
  std::atomic<int> count = 0, moved = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t)
    clients.emplace_back([&, t] {
      int target = t % 2;  // half the clients on each server
      for (int i = 0; !stop; ++i) {
        const std::string body = CoderReport("p" + std::to_string(t) + "n" + std::to_string(i));
        {
          std::lock_guard lock(mutex);
          sent.insert(body);
        }
        Reply reply = Post(ports[target], kArt, body);
        if (reply.status == 0 && target == 0) {
          // The killed one: as a load balancer does, the answer goes to the
          // other. It may have been committed before the kill: then it is a
          // duplicate there, with the same id.
          target = 1;
          moved.fetch_add(1);
          reply = Post(ports[target], kArt, body);
        }
        if (reply.status == 0) return;
        ASSERT_TRUE(reply.status == 201 || reply.status == 200) << reply.status << reply.body;
        std::lock_guard lock(mutex);
        auto [at, added] = acknowledged.emplace(IdOf(reply), body);
        EXPECT_EQ(at->second, body) << "id " << IdOf(reply) << " given to two answers";
        EXPECT_TRUE(added || reply.status == 200) << "a second 201 for id " << IdOf(reply);
        ++count;
      }
    });
  auto wait_for = [&](int n) {
    EXPECT_TRUE(WaitUntil([&] { return count >= n; }, std::to_string(n) + " answers taken",
                          {std::chrono::seconds(60), std::chrono::milliseconds(5)}));
  };
  wait_for(150);
  EXPECT_EQ(servers[0]->Stop(SIGKILL), 128 + SIGKILL);
  const int at_kill = count;
  wait_for(at_kill + 150);
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(moved.load(), 4) << "every client of the killed server went on with the other";
  EXPECT_GE(acknowledged.size(), 300u);
  EXPECT_EQ(servers[1]->Stop(SIGTERM), 0) << servers[1]->Log();

  const auto files = Exported();
  for (const auto& [id, body] : acknowledged) {
    const auto found = files.find(std::to_string(id) + "-ART.VXA");
    ASSERT_NE(found, files.end()) << "acknowledged answer " << id << " is not in the export";
    EXPECT_EQ(found->second, body) << id;
  }
  std::set<std::string> bodies;
  for (const auto& [name, body] : files) {
    EXPECT_TRUE(sent.count(body)) << name << " was never sent";
    EXPECT_TRUE(bodies.insert(body).second) << name << " stored twice";
  }
}

TEST_F(PostgresServe, TheSameAnswerSentToTwoAtOnceIsStoredOnce) {
  std::unique_ptr<InboxServer> servers[2] = {Serve(0), Serve(1)};
  constexpr int kAnswers = 40;
  for (int i = 0; i < kAnswers; ++i) {
    const std::string body = CoderReport("twice" + std::to_string(i));
    Reply replies[2];
    std::atomic<int> ready = 0;
    std::thread senders[2];
    for (int s = 0; s < 2; ++s)
      senders[s] = std::thread([&, s] {
        ready.fetch_add(1);
        while (ready < 2) std::this_thread::yield();
        replies[s] = Post(servers[s]->port(), kArt, body);
      });
    for (std::thread& sender : senders) sender.join();
    // One of them stored it; the other found it there.
    std::multiset<int> statuses = {replies[0].status, replies[1].status};
    EXPECT_EQ(statuses, (std::multiset<int>{200, 201})) << replies[0].body << replies[1].body;
    EXPECT_EQ(IdOf(replies[0]), IdOf(replies[1]));
    EXPECT_GT(IdOf(replies[0]), 0);
  }
  EXPECT_EQ(Exported().size(), static_cast<size_t>(kAnswers));
}

// Two serves take answers, repeats among them, while the sysop marks and
// removes: every sender gets 201 or 200 (a repeat whose answer is removed at
// that moment included, never 503), and the counts stay those of the rows.
TEST_F(PostgresServe, CountsHoldUnderTwoServesWhileTheSysopRemovesAndMarks) {
  std::unique_ptr<InboxServer> servers[2] = {Serve(0), Serve(1)};
  const auto sysop = inbox::OpenStore(url_, 0);
  constexpr int kClients = 8, kEach = 60;
  std::atomic<int> sent = 0, removed = 0, marked = 0;
  std::mutex mutex;
  std::vector<long long> ids;
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t)
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Every third a repeat every client sends.
        const std::string body =
            i % 3 == 0 ? CoderReport("shared" + std::to_string(i % 9))
                       : CoderReport("c" + std::to_string(t) + "n" + std::to_string(i));
        const Reply reply = Post(servers[t % 2]->port(), kArt, body);
        ASSERT_TRUE(reply.status == 201 || reply.status == 200) << reply.status << reply.body;
        std::lock_guard lock(mutex);
        ids.push_back(IdOf(reply));
        ++sent;
      }
    });
  std::thread remover([&] {
    for (size_t next = 0; sent < kClients * kEach;) {
      long long id = 0;
      {
        std::lock_guard lock(mutex);
        if (next < ids.size()) id = ids[next++];
      }
      if (id == 0) {
        std::this_thread::yield();
        continue;
      }
      if (next % 2 == 0 && sysop->Remove(id)) ++removed;
      if (next % 3 == 0 && sysop->MarkRead(id)) ++marked;
    }
  });
  for (std::thread& client : clients) client.join();
  remover.join();
  EXPECT_GT(removed.load(), 0);
  EXPECT_GT(marked.load(), 0);
  const inbox::AnswerPage page = sysop->ListPage({});
  EXPECT_EQ(
      std::to_string(page.total) + "," + std::to_string(page.unread),
      SharedCluster().Query(database_,
                            "SELECT concat_ws(',', count(*), count(*) FILTER (WHERE NOT read)) "
                            "FROM inbox_answers"));
  for (auto& server : servers) EXPECT_EQ(server->Stop(SIGTERM), 0) << server->Log();
}

TEST_F(PostgresServe, ManyFirstStartsAtOnceAllServe) {
  // Spawned one right after the other from this thread (a fork beside other
  // threads could not allocate safely): each process then connects and makes
  // the schema while the others do.
  constexpr int kServers = 5;
  pid_t pids[kServers];
  std::string logs[kServers];
  for (int n = 0; n < kServers; ++n) {
    logs[n] = dir_ + "/start" + std::to_string(n) + ".log";
    std::vector<std::string> words = {
        DistDir() + "/vexa-inbox", "serve", "--listen", "127.0.0.1:0", "--database", url_,
        "--max-per-hour",          "0"};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, logs[n].c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ASSERT_EQ(posix_spawn(&pids[n], argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
  }
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  for (int n = 0; n < kServers; ++n) {
    std::smatch port;
    const auto until = Clock::now() + std::chrono::seconds(30);
    std::string log;
    while (Clock::now() < until) {
      log = ReadFile(logs[n]);
      if (std::regex_search(log, port, listening)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(port.empty()) << "server " << n << " did not start: " << log;
    if (port.empty()) continue;
    const Reply reply = Post(std::stoi(port[1]), kArt, CoderReport("start" + std::to_string(n)));
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  for (pid_t pid : pids) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(Exported().size(), static_cast<size_t>(kServers));
}

TEST_F(PostgresServe, ALoginOnOneIsGoodOnTheOther) {
  const CliRun passwd =
      Cli({"passwd", "--database", url_}, "open sesame\n");  // 8 characters or more
  ASSERT_EQ(passwd.code, 0) << passwd.err;
  std::unique_ptr<InboxServer> servers[2] = {Serve(0), Serve(1)};
  ASSERT_EQ(Post(servers[0]->port(), kArt, CoderReport("Handle<i>")).status, 201);

  httplib::Client first("127.0.0.1", servers[0]->port());
  auto login =
      first.Post("/inbox/login", "password=open+sesame", "application/x-www-form-urlencoded");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 303) << login->body;
  std::string cookie = login->get_header_value("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_TRUE(cookie.starts_with("vexa_session=")) << cookie;

  httplib::Client second("127.0.0.1", servers[1]->port());
  auto list = second.Get("/inbox", {{"Cookie", cookie}});
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  EXPECT_NE(list->body.find("Handle&lt;i&gt;"), std::string::npos) << list->body;
  // Without it the other shows nothing of the answers.
  auto stranger = second.Get("/inbox");
  ASSERT_TRUE(stranger);
  EXPECT_NE(stranger->status, 200);
  EXPECT_EQ(stranger->body.find("Handle"), std::string::npos) << stranger->body;

  // A logout on the other, with the form token its page gave, ends it on both.
  std::smatch token;
  ASSERT_TRUE(
      std::regex_search(list->body, token, std::regex("name=\"form\" value=\"([0-9a-f]+)\"")))
      << list->body;
  auto logout = second.Post("/inbox/logout", {{"Cookie", cookie}}, "form=" + token[1].str(),
                            "application/x-www-form-urlencoded");
  ASSERT_TRUE(logout);
  EXPECT_EQ(logout->status, 303) << logout->body;
  auto after = first.Get("/inbox", {{"Cookie", cookie}});
  ASSERT_TRUE(after);
  EXPECT_NE(after->status, 200);
}

// Its own cluster: stopping it must not disturb the other tests'.
TEST(PostgresServeRestart, WhileTheDatabaseIsAwayAnswersGet503ThenAreTakenAgain) {
  PostgresCluster cluster;
  const std::string url = cluster.NewDatabase("away");
  const std::string dir = MakeTempDir("postgres-away");
  InboxServer server(dir, {"--database", url, "--max-per-hour", "0"});
  EXPECT_EQ(Post(server.port(), kArt, CoderReport("before")).status, 201);

  cluster.Stop("immediate");
  const Reply away = Post(server.port(), kArt, CoderReport("while away"));
  EXPECT_EQ(away.status, 503) << away.body;
  EXPECT_NE(away.body.find("\"error\""), std::string::npos) << away.body;
  // More refused while it is away, from several senders at once.
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s)
    senders.emplace_back([&, s] {
      for (int n = 0; n < 10; ++n) {
        const Reply reply =
            Post(server.port(), kArt, CoderReport("away " + std::to_string(s * 10 + n)));
        EXPECT_EQ(reply.status, 503) << reply.body;
      }
    });
  for (auto& sender : senders) sender.join();

  cluster.Start();
  const Reply back = Post(server.port(), kArt, CoderReport("while away"));
  EXPECT_EQ(back.status, 201) << back.body;
  const Reply again = Post(server.port(), kArt, CoderReport("before"));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(server.Stop(SIGTERM), 0) << server.Log();

  // The outage in the log: one line as it began, one with the count as it ended.
  const std::string log = server.Log();
  const auto count = [&](const std::string& text) {
    int found = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("the database fails"), 1) << log;
  EXPECT_EQ(count("the database works again"), 1) << log;
  EXPECT_NE(log.find("; 41 answers got 503 meanwhile"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 4) << log;  // with listening and stopped
}

}  // namespace
