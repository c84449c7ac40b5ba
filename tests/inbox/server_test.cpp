// vexa-inbox serve, the real binary over a real SQLite file, through HTTP:
// what it takes and refuses, the hourly limit per address, slow clients,
// a crash in the middle of a stream of answers, and a clean stop.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "tests/appform/reports.h"
#include "tests/inbox/inbox_support.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // The answers the database holds, as `vexa-inbox export` writes them.
  std::map<std::string, std::string> Exported(const std::string& database) {
    const std::string out = dir_ + "/export";
    std::filesystem::remove_all(out);
    const CliRun run = Cli({"export", out, "--database", database});
    EXPECT_EQ(run.code, 0) << run.err;
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out))
      files[entry.path().filename().string()] = ReadFile(entry.path().string());
    files.erase("manifest.tsv");  // export's own, beside the answers
    return files;
  }
  std::string dir_;
};

std::string Header(const Reply& reply, const std::string& name) {
  const auto it = reply.headers.find(name);
  return it == reply.headers.end() ? "" : it->second;
}

TEST_F(ServerTest, SaysWhatItIs) {
  InboxServer server(dir_);
  const Reply reply = Get(server.port(), "/api/inbox");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Header(reply, "Content-Type"), "application/json");
  EXPECT_EQ(reply.body, "{\"inbox\":\"vexa-inbox\",\"version\":\"" + std::string(VEXA_VERSION) +
                            "\",\"accepts\":[\"ART.VXA\",\"DISTRO.VXA\"]}");
}

// Every refusal in one table; afterwards the database holds only what was taken.
TEST_F(ServerTest, TakesReportsAndRefusesEverythingElse) {
  InboxServer server(dir_);
  const std::string coder = CoderReport("Hex");
  const std::string distribution = Report(kEmptyDistribution, {{2, "Sysop"}});
  const std::string too_long = Report(kEmptyCoder, {{2, std::string(20, 'h')}});
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    const char* error;  // the start of {"error":...}; null for an id
  } cases[] = {
      {"a coder's report", "/api/answers/ART.VXA", coder, 201, nullptr},
      {"the same again", "/api/answers/ART.VXA", coder, 200, nullptr},
      {"a distribution report", "/api/answers/DISTRO.VXA", distribution, 201, nullptr},
      {"a report under the other name", "/api/answers/DISTRO.VXA", coder, 400,
       "not an answer file as appform writes it: line 1: "},
      {"a handle past its field", "/api/answers/ART.VXA", too_long, 400,
       "not an answer file as appform writes it: line 2: "},
      {"no body", "/api/answers/ART.VXA", "", 400, "not an answer file"},
      {"LF line ends", "/api/answers/ART.VXA", Lines({" \xAD"}) + "x\n", 400, "not an answer file"},
      {"a name appform never writes", "/api/answers/CODER.VXA", coder, 404, "no answer file"},
      {"a lower-case name", "/api/answers/art.vxa", coder, 404, "no answer file"},
      {"a path below", "/api/answers/ART.VXA/x", coder, 404, "no answer file"},
      {"no name", "/api/answers/", coder, 404, "no answer file"},
      {"another path", "/api/answer/ART.VXA", coder, 404, "no such path"},
      {"16 KiB and one byte", "/api/answers/ART.VXA", std::string(16 * 1024 + 1, 'x'), 413,
       "over 16 KiB"},
      {"a megabyte", "/api/answers/DISTRO.VXA", std::string(1 << 20, 'x'), 413, "over 16 KiB"},
      {"16 KiB of nothing fit to store", "/api/answers/ART.VXA", std::string(16 * 1024, 'x'), 400,
       "not an answer file"},
  };
  std::set<long long> ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Reply reply = Post(server.port(), c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.error << reply.body;
    EXPECT_EQ(Header(reply, "Content-Type"), "application/json");
    if (c.error == nullptr) {
      EXPECT_GT(IdOf(reply), 0) << reply.body;
      ids.insert(IdOf(reply));
    } else {
      EXPECT_EQ(reply.body.rfind("{\"error\":\"" + std::string(c.error), 0), 0u) << reply.body;
      // Refused before the body is read: the connection is not used again.
      if (c.status == 413 || std::string(c.error) == "no answer file") {
        EXPECT_EQ(Header(reply, "Connection"), "close");
      }
    }
  }
  EXPECT_EQ(ids.size(), 2u);  // the repeat had the first one's id
  const auto files = Exported(server.database());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files.begin()->second, coder);
  EXPECT_EQ(std::next(files.begin())->second, distribution);
}

TEST_F(ServerTest, ARetryGetsTheSameIdMarkedDuplicate) {
  InboxServer server(dir_);
  const Reply first = Post(server.port(), "/api/answers/ART.VXA", CoderReport("Retry"));
  ASSERT_EQ(first.status, 201) << first.body;
  const Reply again = Post(server.port(), "/api/answers/ART.VXA", CoderReport("Retry"));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"id\":" + std::to_string(IdOf(first)) + ",\"duplicate\":true}");
  EXPECT_EQ(first.body, "{\"id\":" + std::to_string(IdOf(first)) + "}");
  // One byte more is another answer.
  const Reply other = Post(server.port(), "/api/answers/ART.VXA", CoderReport("Retry2"));
  EXPECT_EQ(other.status, 201);
  EXPECT_NE(IdOf(other), IdOf(first));
}

TEST_F(ServerTest, TheHourlyLimitIsPerAddressAndSaysWhenToComeBack) {
  InboxServer server(dir_, {"--max-per-hour", "3"});
  for (int i = 0; i < 3; ++i) {
    const Reply reply = Post(server.port(), "/api/answers/ART.VXA",
                             CoderReport("a" + std::to_string(i)), "127.0.0.2");
    EXPECT_EQ(reply.status, 201) << reply.body;
  }
  // Refused ones do not count: a bad body and a repeat.
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", "x", "127.0.0.3").status, 400);
  const Reply over = Post(server.port(), "/api/answers/ART.VXA", CoderReport("a3"), "127.0.0.2");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body.rfind("{\"error\":", 0), 0u);
  const int retry_after = std::atoi(Header(over, "Retry-After").c_str());
  EXPECT_GT(retry_after, 3500);
  EXPECT_LE(retry_after, 3600);
  // Even a good repeat waits: nothing is looked at over the limit.
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("a0"), "127.0.0.2").status,
            429);
  // Another address is not held back; a repeat there takes no slot.
  for (const char* handle : {"b0", "b1"})
    EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport(handle), "127.0.0.3").status,
              201);
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("b0"), "127.0.0.3").status,
            200);
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("b2"), "127.0.0.3").status,
            201);
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("b3"), "127.0.0.3").status,
            429);
  EXPECT_EQ(Exported(server.database()).size(), 6u);
}

// With --behind-proxy the limit counts by the address the proxy added last
// to X-Forwarded-For; without it the header changes nothing.
TEST_F(ServerTest, BehindAProxyTheLimitCountsTheForwardedAddress) {
  const auto from = [](const std::string& forwarded) {
    return std::multimap<std::string, std::string>{{"X-Forwarded-For", forwarded}};
  };
  int n = 0;
  const auto post = [&](InboxServer& server, const std::string& forwarded) {
    return Post(server.port(), "/api/answers/ART.VXA", CoderReport("p" + std::to_string(n++)),
                "127.0.0.1",
                forwarded.empty() ? std::multimap<std::string, std::string>{} : from(forwarded));
  };
  {
    const std::string dir = dir_ + "/proxy";
    std::filesystem::create_directories(dir);
    InboxServer server(dir, {"--max-per-hour", "1", "--behind-proxy"});
    struct Case {
      const char* forwarded;
      int status;
    } cases[] = {
        {"10.0.0.1", 201},
        {"10.0.0.1", 429},
        {"10.0.0.1, 10.0.0.2", 201},   // the proxy added 10.0.0.2
        {"10.0.0.2 , 10.0.0.1", 429},  // whatever the client put first
        {"  2001:db8::7  ", 201},
        {"", 201},  // no header: the socket's address
        {"", 429},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.forwarded);
      EXPECT_EQ(post(server, c.forwarded).status, c.status);
    }
  }
  InboxServer server(dir_, {"--max-per-hour", "1"});
  EXPECT_EQ(post(server, "10.0.0.1").status, 201);
  EXPECT_EQ(post(server, "10.0.0.2").status, 429);  // still 127.0.0.1
  EXPECT_EQ(post(server, "").status, 429);
}

// A socket from `from` to the server, connected, or -1.
int Connect(int port, const char* from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServerTest, SlowClientsHoldNoOneUp) {
  InboxServer server(dir_);
  // 200 clients at a byte a second, from a thread that keeps them going: 100
  // still in their headers, 100 with their headers sent and their body coming.
  const std::string body = CoderReport("slow");
  const std::string headers = "POST /api/answers/ART.VXA HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n";
  std::vector<int> slow;
  for (int i = 0; i < 200; ++i) {
    // 20 to an address: one address alone has a cap of its own.
    const int fd = Connect(server.port(), ("127.0.4." + std::to_string(1 + i / 20)).c_str());
    ASSERT_GE(fd, 0);
    if (i % 2 == 1) {
      ASSERT_EQ(send(fd, headers.data(), headers.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(headers.size()));
    }
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::atomic<int> rounds{0};
  std::thread trickle([&] {
    for (size_t at = 0; !done && at < headers.size(); ++at) {
      for (size_t i = 0; i < slow.size(); ++i)
        send(slow[i], i % 2 == 0 ? &headers[at] : &body[at], 1, MSG_NOSIGNAL);
      ++rounds;
      // A byte a second from each: the slow clients' pace is what is tested.
      for (int i = 0; i < 10 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // They are all well inside their requests once each has sent a few bytes more.
  ASSERT_TRUE(WaitUntil([&] { return rounds >= 3; }, "three bytes trickled on every connection"));
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    const Reply reply =
        Post(server.port(), "/api/answers/ART.VXA", CoderReport("quick" + std::to_string(i)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_EQ(reply.status, 201) << reply.error;
    EXPECT_LT(took.count(), 1000);
  }
  done = true;
  trickle.join();
  // The slow ones are dropped at their deadline, without a reply (closed,
  // or reset for the bytes the server never read).
  char byte;
  int dropped = 0;
  for (int fd : slow) {
    timeval wait{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const ssize_t n = recv(fd, &byte, 1, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) ++dropped;
    close(fd);
  }
  EXPECT_EQ(dropped, 200);
  EXPECT_EQ(Exported(server.database()).size(), 3u);
}

// Sends `request` whole on a new connection, then reads the reply to its end.
std::string Exchange(int port, const std::string& request, bool half_close = false) {
  const int fd = Connect(port, "127.0.0.1");
  if (fd < 0) return "";
  timeval wait{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (half_close) shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<size_t>(n));
  close(fd);
  return reply;
}

// A whole chunked body: no trailers.
std::string Chunked(const std::string& body, size_t piece) {
  return ChunkedBody(body, piece) + "\r\n";
}

TEST_F(ServerTest, ChunkedBodiesAreCappedAndABodyNeedsALength) {
  InboxServer server(dir_);
  const std::string post = "POST /api/answers/ART.VXA HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  struct Case {
    const char* what;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"a report in chunks",
       post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(CoderReport("chunks"), 100),
       "HTTP/1.1 201 "},
      {"20 KiB in chunks",
       post + "Transfer-Encoding: chunked\r\n\r\n" + Chunked(std::string(20 * 1024, 'x'), 1000),
       "HTTP/1.1 413 "},
      {"no length", post + "\r\n" + CoderReport("nolength"), "HTTP/1.1 411 "},
      {"a length past the cap", post + "Content-Length: 99999999999\r\n\r\n", "HTTP/1.1 413 "},
      {"a length that is no number", post + "Content-Length: 12x\r\n\r\n", "HTTP/1.1 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const std::string reply = Exchange(server.port(), c.request);
    EXPECT_EQ(reply.rfind(c.status_line, 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\n{\""), std::string::npos) << reply;
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
  }
  // A body cut off by the client's end is not waited for, and gets nothing.
  const auto start = Clock::now();
  EXPECT_EQ(
      Exchange(server.port(), post + "Content-Length: 2000\r\n\r\n" + CoderReport("short"), true),
      "");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(Exported(server.database()).size(), 1u);
}

TEST_F(ServerTest, OneConnectionCarriesManyRequests) {
  InboxServer server(dir_);
  httplib::Client client("127.0.0.1", server.port());
  client.set_keep_alive(true);
  client.set_read_timeout(20);
  std::set<int> ports;
  for (int i = 0; i < 20; ++i) {
    const auto result =
        client.Post("/api/answers/ART.VXA", CoderReport("k" + std::to_string(i % 10)),
                    "application/octet-stream");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, i < 10 ? 201 : 200);
    EXPECT_EQ(result->get_header_value("Connection"), "");
  }
  EXPECT_EQ(Exported(server.database()).size(), 10u);
}

TEST_F(ServerTest, PastTheConnectionCapNewConnectionsAreToldToComeBack) {
  InboxServer server(dir_);
  std::vector<int> idle;
  for (int i = 0; i < 530; ++i) {
    // 20 to an address: one address alone has a cap of its own.
    const int fd = Connect(server.port(), ("127.0.5." + std::to_string(1 + i / 20)).c_str());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // 512 are taken and wait, to be dropped at their deadline; the rest are
  // answered at once and closed.
  int busy = 0, dropped = 0;
  for (int fd : idle) {
    timeval wait{20, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char reply[256] = {};
    const ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
    busy += n > 0 && std::string(reply).rfind("HTTP/1.1 503 ", 0) == 0 &&
            std::string(reply).find("{\"error\":\"too many connections\"}") != std::string::npos;
    dropped += n == 0;
  }
  EXPECT_EQ(busy, 18);
  EXPECT_EQ(dropped, 512);
  for (int fd : idle) close(fd);
  // Once they are gone (the server sees each close), answers are taken again.
  const auto until = Clock::now() + std::chrono::seconds(20);
  Reply reply;
  do {
    reply = Post(server.port(), "/api/answers/ART.VXA", CoderReport("after"));
  } while (reply.status == 503 && Clock::now() < until);
  EXPECT_EQ(reply.status, 201) << reply.body;
}

// With another process holding the database's write lock, answers get 503
// once the wait for it runs out, while refusals come at once: they never
// reach the database.
TEST_F(ServerTest, RefusalsNeedNoDatabaseAndABusyOneIsA503) {
  InboxServer server(dir_, {"--max-per-hour", "2"});
  ASSERT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("before"), "127.0.0.6").status,
            201);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir_ + "/inbox.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  struct Case {
    const char* what;
    std::string path, body, from;
    int status;
  } refusals[] = {
      {"400", "/api/answers/ART.VXA", "x", "127.0.0.1", 400},
      {"404", "/api/answers/NO.VXA", CoderReport("x"), "127.0.0.1", 404},
      {"413", "/api/answers/ART.VXA", std::string(17000, 'x'), "127.0.0.1", 413},
      {"GET /api/inbox", "", "", "127.0.0.1", 200},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    const Reply reply = c.path.empty() ? Get(server.port(), "/api/inbox")
                                       : Post(server.port(), c.path, c.body, c.from);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  }
  const Reply busy =
      Post(server.port(), "/api/answers/ART.VXA", CoderReport("during"), "127.0.0.6");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "{\"error\":\"the inbox cannot store answers now\"}");
  EXPECT_FALSE(Header(busy, "Retry-After").empty());
  // The 503 gave its slot back: this address has one left, then the limit.
  const auto start = Clock::now();
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", "x", "127.0.0.6").status, 400);
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("during"), "127.0.0.6").status,
            201);
  const Reply limited =
      Post(server.port(), "/api/answers/ART.VXA", CoderReport("after"), "127.0.0.6");
  EXPECT_EQ(limited.status, 429);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Exported(server.database()).size(), 2u);
}

// Eight clients posting distinct answers until `signal` ends the server,
// sent once 200 answers have had their 201.
struct Stream {
  int exit_status = -1;
  std::map<long long, std::string> acknowledged;  // id to body
  std::set<std::string> sent;
};
Stream StreamUntil(InboxServer& server, int signal, const std::string& prefix) {
  Stream stream;
  std::mutex mutex;
  std::atomic<int> count{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        const std::string body = CoderReport(prefix + std::to_string(t) + "n" + std::to_string(i));
        {
          std::lock_guard lock(mutex);
          stream.sent.insert(body);
        }
        const Reply reply = Post(server.port(), "/api/answers/ART.VXA", body);
        if (reply.status == 0) return;  // the server is gone
        if (reply.status != 201) {
          // Only a server on its way out may refuse, and only as unable to store.
          EXPECT_EQ(reply.status, 503) << reply.body;
          EXPECT_NE(signal, SIGKILL);
          continue;
        }
        std::lock_guard lock(mutex);
        stream.acknowledged[IdOf(reply)] = body;
        ++count;
      }
    });
  }
  EXPECT_TRUE(WaitUntil([&] { return count >= 200; }, "200 answers taken",
                        {std::chrono::seconds(30), std::chrono::milliseconds(5)}));
  stream.exit_status = server.Stop(signal);
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_GE(stream.acknowledged.size(), 200u);
  return stream;
}

// Every acknowledged answer exported once, byte for byte, and nothing that
// was not sent.
void ExpectEachOnce(const std::map<std::string, std::string>& files, const Stream& stream) {
  for (const auto& [id, body] : stream.acknowledged) {
    const auto file = files.find(std::to_string(id) + "-ART.VXA");
    ASSERT_NE(file, files.end()) << id;
    EXPECT_EQ(file->second, body) << id;
  }
  std::set<std::string> bodies;
  for (const auto& [name, body] : files) {
    EXPECT_TRUE(stream.sent.count(body)) << name;
    EXPECT_TRUE(bodies.insert(body).second) << name << " stored twice";
  }
}

// kill -9 while answers stream in: every answer that had its 201 is in the
// database once, byte for byte, and nothing else is.
TEST_F(ServerTest, EveryAcknowledgedAnswerSurvivesAKill) {
  InboxServer server(dir_, {"--max-per-hour", "0"});
  const Stream stream = StreamUntil(server, SIGKILL, "c");
  EXPECT_EQ(stream.exit_status, 128 + SIGKILL);
  ExpectEachOnce(Exported(server.database()), stream);
  // A new server on the same file goes on from there.
  InboxServer again(dir_);
  const Reply reply =
      Post(again.port(), "/api/answers/ART.VXA", stream.acknowledged.begin()->second);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(IdOf(reply), stream.acknowledged.begin()->first);
}

TEST_F(ServerTest, AtItsCapTheDatabaseTakesNoMore) {
  const std::string one = CoderReport("first");
  InboxServer server(dir_, {"--max-size", std::to_string(2 * one.size() + 10)});
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("first")).status, 201);
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("secnd")).status, 201);
  const Reply full = Post(server.port(), "/api/answers/ART.VXA", CoderReport("third"));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.body, "{\"error\":\"the inbox is full\"}");
  // What is stored already is still known.
  EXPECT_EQ(Post(server.port(), "/api/answers/ART.VXA", CoderReport("first")).status, 200);
  EXPECT_EQ(Exported(server.database()).size(), 2u);
}

// SIGTERM or SIGINT in the middle of a stream: the server stops taking
// connections, answers what it holds (each committed first) and exits 0.
TEST_F(ServerTest, StopsCleanlyOnSigtermAndSigint) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    const std::string dir = dir_ + "/" + std::to_string(signal);
    std::filesystem::create_directories(dir);
    InboxServer server(dir, {"--max-per-hour", "0"});
    const Stream stream = StreamUntil(server, signal, "s" + std::to_string(signal) + "-");
    EXPECT_EQ(stream.exit_status, 0) << server.Log();
    EXPECT_NE(server.Log().find("vexa-inbox: stopped\n"), std::string::npos);
    const auto files = Exported(server.database());
    ExpectEachOnce(files, stream);
  }
}

TEST_F(ServerTest, ServesTheSiteWithItsTypesAndNothingOutsideIt) {
  const std::string site = dir_ + "/site";
  std::filesystem::create_directories(site + "/sub");
  const std::map<std::string, std::string> files = {{"index.html", "<p>page</p>"},
                                                    {"appform.js", "var a;"},
                                                    {"appform.wasm", std::string("\0asm", 4)},
                                                    {"manifest.webmanifest", "{}"},
                                                    {"sub/x.css", "p{}"}};
  for (const auto& [name, bytes] : files) WriteFile(site + "/" + name, bytes);
  WriteFile(dir_ + "/secret.txt", "secret");
  InboxServer server(dir_, {"--site", site});
  struct Case {
    const char* path;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"/index.html", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"/appform.js", 200, "text/javascript", "var a;"},
      {"/appform.wasm", 200, "application/wasm", std::string("\0asm", 4)},
      {"/manifest.webmanifest", 200, "application/manifest+json", "{}"},
      {"/sub/x.css", 200, "text/css", "p{}"},
      {"/sub/", 404, nullptr, ""},
      {"/sub", 404, nullptr, ""},
      {"/../secret.txt", 404, nullptr, ""},
      {"/sub/../../secret.txt", 404, nullptr, ""},
      {"/%2e%2e/secret.txt", 404, nullptr, ""},
      {"/sub/%2e%2e/%2e%2e/secret.txt", 404, nullptr, ""},
      {"/missing.js", 404, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Reply reply = Get(server.port(), c.path);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    if (c.type != nullptr) {
      EXPECT_EQ(Header(reply, "Content-Type"), c.type);
      EXPECT_EQ(reply.body, c.body);
    }
    EXPECT_EQ(reply.body.find("secret"), std::string::npos);
  }
  // The API is there beside the pages.
  EXPECT_EQ(Get(server.port(), "/api/inbox").status, 200);
}

}  // namespace
