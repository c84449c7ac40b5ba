// The inbox's gate, on the real vexa-inbox over raw sockets: how strictly a
// request's framing is read (each case's answers, and whether the connection
// closed), one inbox to a port, the proxy's headers, and the attacks that
// once held every worker or grew the memory, each with an honest sender on
// another address timed through it and the server's memory sampled.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "tests/inbox/inbox_support.h"
#include "tests/support/run_program.h"
#include "tests/support/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A connected socket from `from` to the server on the loopback, or -1.
int Dial(int port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &local.sin_addr);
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

// What came back on a connection until the server closed it or sent nothing
// more for `quiet`: the status of each response, in order.
struct Outcome {
  std::vector<int> statuses;
  bool closed = false;
  std::string bytes;
};
Outcome Converse(int port, const std::string& request, milliseconds quiet = milliseconds(1500)) {
  Outcome out;
  const int fd = Dial(port, "127.0.0.1");
  if (fd < 0) return out;
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  char buffer[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      out.closed = true;
      break;
    }
    out.bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  // Each response: its status line, its headers, a body of Content-Length.
  size_t at = 0;
  while (at < out.bytes.size()) {
    const size_t end = out.bytes.find("\r\n\r\n", at);
    if (end == std::string::npos || out.bytes.compare(at, 9, "HTTP/1.1 ") != 0) break;
    const int status = std::atoi(out.bytes.c_str() + at + 9);
    size_t length = 0;
    const size_t header = out.bytes.find("Content-Length: ", at);
    if (header != std::string::npos && header < end)
      length = std::strtoul(out.bytes.c_str() + header + 16, nullptr, 10);
    if (status != 100) out.statuses.push_back(status);
    at = end + 4 + (status == 100 ? 0 : length);
  }
  return out;
}

// Bytes of a literal, NULs and all.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Memory is sampled: under AddressSanitizer, the server's freed blocks
    // must not wait in a quarantine far larger than what is measured.
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan ? asan : "") + ":quarantine_size_mb=4";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
    dir_ = MakeTempDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  std::string dir_;
};

TEST_F(GateTest, FramingIsStrictAndEveryFaultClosesTheConnection) {
  InboxServer server(dir_, {"--max-per-hour", "0"});
  const std::string get = "GET /api/inbox HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post = "POST /api/answers/ART.VXA HTTP/1.1\r\nHost: x\r\n";
  const std::string report = CoderReport("framed");
  const std::string length = "Content-Length: " + std::to_string(report.size()) + "\r\n";
  struct Case {
    const char* what;
    std::string request;
    std::vector<int> statuses;
    bool closed;
  } cases[] = {
      {"one GET", get, {200}, false},
      {"two pipelined", get + get, {200, 200}, false},
      {"an empty line before a request", "\r\n" + get, {200}, false},
      {"a GET's body, read and dropped",
       "GET /api/inbox HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n" + get.substr(0, 14) + get,
       {200, 200},
       false},
      {"a report", post + length + "\r\n" + report, {201}, false},
      {"the same length twice", post + length + length + "\r\n" + report, {200}, false},
      {"a report in chunks with trailers",
       post + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(CoderReport("trailed"), 64) +
           "X-Check: 1\r\nX-More: two\r\n\r\n" + get,
       {201, 200},
       false},
      {"a chunk extension",
       post + "Transfer-Encoding: chunked\r\n\r\n5;name=v\r\nhello\r\n0\r\n\r\n",
       {400},  // not a report, but read whole: the connection goes on
       false},
      {"Content-Length with Transfer-Encoding",
       post + length + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(report, 64) + "\r\n" +
           get,
       {400},
       true},
      {"two different lengths", post + length + "Content-Length: 5\r\n\r\n" + report, {400}, true},
      {"a list of different lengths", post + "Content-Length: 5, 6\r\n\r\nhello", {400}, true},
      {"a signed length", post + "Content-Length: +5\r\n\r\nhello", {400}, true},
      {"a negative length", post + "Content-Length: -1\r\n\r\n" + get, {400}, true},
      {"a length past the cap", post + "Content-Length: 99999999999999999999\r\n\r\n", {413}, true},
      {"no length", post + "\r\n" + report, {411}, true},
      {"a chunk size not in hex",
       post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
       {400},
       true},
      {"a chunk longer than it says",
       post + "Transfer-Encoding: chunked\r\n\r\n3\r\nhello\r\n0\r\n\r\n",
       {400},
       true},
      {"a chunk size past any body",
       post + "Transfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n",
       {413},
       true},
      {"chunks past 16 KiB",
       post + "Transfer-Encoding: chunked\r\n\r\n" + ChunkedBody(std::string(17000, 'x'), 4000),
       {413},
       true},
      {"a coding after chunked",
       post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + ChunkedBody(report, 64) + "\r\n",
       {400},
       true},
      {"a coding before chunked",
       post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + ChunkedBody(report, 64) + "\r\n",
       {501},
       true},
      {"chunked in HTTP/1.0",
       "POST /api/answers/ART.VXA HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {400},
       true},
      {"a space before a colon", "GET /api/inbox HTTP/1.1\r\nHost : x\r\n\r\n", {400}, true},
      {"a folded line", "GET /api/inbox HTTP/1.1\r\nHost: x\r\nX-A: 1\r\n 2\r\n\r\n", {400}, true},
      {"a NUL in a header",
       Bytes("GET /api/inbox HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"),
       {400},
       true},
      {"a control byte in a header",
       "GET /api/inbox HTTP/1.1\r\nHost: x\x01y\r\n\r\n",
       {400},
       true},
      {"a NUL in the path", Bytes("GET /api/\0inbox HTTP/1.1\r\nHost: x\r\n\r\n"), {400}, true},
      {"a control byte in the path", "GET /api/\x7finbox HTTP/1.1\r\nHost: x\r\n\r\n", {400}, true},
      {"a bare LF", "GET /api/inbox HTTP/1.1\nHost: x\n\n", {400}, true},
      {"HTTP/1.1 without Host", "GET /api/inbox HTTP/1.1\r\n\r\n", {400}, true},
      {"two Hosts", "GET /api/inbox HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", {400}, true},
      {"HTTP/1.0 without Host", "GET /api/inbox HTTP/1.0\r\n\r\n", {200}, true},
      {"HTTP/2.0", "GET /api/inbox HTTP/2.0\r\nHost: x\r\n\r\n", {505}, true},
      {"no version", "GET /api/inbox\r\nHost: x\r\n\r\n", {400}, true},
      {"headers past 16 KiB",
       "GET /api/inbox HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(17000, 'a') + "\r\n\r\n",
       {431},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = Converse(server.port(), c.request);
    EXPECT_EQ(outcome.statuses, c.statuses) << outcome.bytes;
    EXPECT_EQ(outcome.closed, c.closed) << outcome.bytes;
  }
}

TEST_F(GateTest, ABodyExpectingContinueIsAskedFor) {
  InboxServer server(dir_, {"--max-per-hour", "0"});
  const std::string report = CoderReport("expects");
  const int fd = Dial(server.port(), "127.0.0.1");
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /api/answers/ART.VXA HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
      "Content-Length: " +
      std::to_string(report.size()) + "\r\n\r\n";
  send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char buffer[4096];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), "HTTP/1.1 100 Continue\r\n\r\n");
  send(fd, report.data(), report.size(), MSG_NOSIGNAL);
  n = recv(fd, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, 13), "HTTP/1.1 201 ");
  close(fd);
}

TEST_F(GateTest, ASecondServeOnThePortSaysAddressInUse) {
  InboxServer first(dir_);
  const std::string address = "127.0.0.1:" + std::to_string(first.port());
  const CliRun second =
      Cli({"serve", "--listen", address, "--database", "sqlite:" + dir_ + "/second.db"});
  EXPECT_EQ(second.code, 1);
  EXPECT_NE(second.err.find("cannot listen on " + address + ": address in use"), std::string::npos)
      << second.err;
  // The first one still takes every answer.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(
        Post(first.port(), "/api/answers/ART.VXA", CoderReport("one" + std::to_string(i))).status,
        201);
}

// Without --behind-proxy, X-Forwarded-Host and -Proto are a client's own
// word and count for nothing; with it, they are the proxy's. The form token
// counts only in the body, never in the URL.
TEST_F(GateTest, TheProxysHeadersCountOnlyBehindAProxyAndTheTokenOnlyInTheBody) {
  const std::string database = "sqlite:" + dir_ + "/inbox.db";
  ASSERT_EQ(Cli({"passwd", "--database", database}, "right horse\n").code, 0);
  const std::multimap<std::string, std::string> proxied = {
      {"Origin", "https://inbox.example.org"},
      {"X-Forwarded-Host", "inbox.example.org"},
      {"X-Forwarded-Proto", "https"}};
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "behind a proxy" : "not behind a proxy");
    const std::string dir = dir_ + (behind ? "/behind" : "/direct");
    std::filesystem::create_directories(dir);
    std::vector<std::string> options = {"--database", database};
    if (behind) options.push_back("--behind-proxy");
    InboxServer server(dir, options);
    const Reply login =
        Post(server.port(), "/inbox/login", "password=right+horse", "127.0.0.1", proxied);
    EXPECT_EQ(login.status, behind ? 303 : 403) << login.body;
    if (!behind) continue;
    const std::string cookie = login.headers.find("Set-Cookie")->second;
    EXPECT_NE(cookie.find("; Secure"), std::string::npos);
    const std::string session = cookie.substr(0, cookie.find(';'));
    // The token from the list page, then a logout with it in the URL only.
    const Outcome page =
        Converse(server.port(), "GET /inbox HTTP/1.1\r\nHost: x\r\nCookie: " + session +
                                    "\r\nConnection: close\r\n\r\n");
    const std::string field = "name=\"form\" value=\"";
    const size_t at = page.bytes.find(field);
    ASSERT_NE(at, std::string::npos) << page.bytes;
    const std::string token = page.bytes.substr(at + field.size(), 64);
    std::multimap<std::string, std::string> with = proxied;
    with.emplace("Cookie", session);
    EXPECT_EQ(Post(server.port(), "/inbox/logout?form=" + token, "", "127.0.0.1", with).status,
              403);
    EXPECT_EQ(Post(server.port(), "/inbox/logout", "form=" + token, "127.0.0.1", with).status, 303);
    // Behind the proxy, one client's wrong passwords lock out that client,
    // not the proxy's address and everyone behind it.
    const auto from = [](const char* client) {
      return std::multimap<std::string, std::string>{{"X-Forwarded-For", client}};
    };
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(Post(server.port(), "/inbox/login", "password=wrong", "127.0.0.1", from("10.0.0.1"))
                    .status,
                403);
    EXPECT_EQ(
        Post(server.port(), "/inbox/login", "password=right+horse", "127.0.0.1", from("10.0.0.1"))
            .status,
        429);
    EXPECT_EQ(
        Post(server.port(), "/inbox/login", "password=right+horse", "127.0.0.1", from("10.0.0.2"))
            .status,
        303);
  }
}

// The bound on the server's memory during an attack. A server built with
// AddressSanitizer (as this test is, in the test build) has its shadow and
// its allocator's own blocks on top of every block: there the bound is loose,
// and the release build meets the tight one (62 to 71 MiB at most, measured, in
// the flood of wrong passwords).
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMemoryBoundMiB = 256;
#else
constexpr double kMemoryBoundMiB = 128;
#endif

// The server's resident memory, in MiB, from /proc.
double ResidentMiB(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtod(status.c_str() + at + 6, nullptr) / 1024;
}

// Runs `attack` on threads of its own for `seconds` while an honest sender on
// 127.0.0.1 sends answers one after another; each must be stored (201) within
// a second, and the server's memory must stay under the bound.
void Withstands(InboxServer& server, int seconds,
                const std::function<void(std::atomic<bool>&)>& attack, int attackers = 1) {
  std::atomic<bool> done{false};
  std::atomic<int> attacking{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < attackers; ++i)
    threads.emplace_back([&] {
      ++attacking;
      attack(done);
    });
  double most = 0;
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most, ResidentMiB(server.pid()));
      std::this_thread::sleep_for(milliseconds(50));  // the sampling period
    }
  });
  // The honest sender starts once every attacker is at it, and goes on for
  // the whole of `seconds` while they are.
  EXPECT_TRUE(WaitUntil([&] { return attacking == attackers; }, "every attacker to start"));
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int sent = 0;
  milliseconds slowest{0};
  while (Clock::now() < end) {
    const auto start = Clock::now();
    const Reply reply =
        Post(server.port(), "/api/answers/ART.VXA", CoderReport("honest" + std::to_string(sent++)));
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    slowest = std::max(slowest, took);
    EXPECT_EQ(reply.status, 201) << reply.error << reply.body;
    EXPECT_LT(took.count(), 1000) << "answer " << sent;
    std::this_thread::sleep_for(milliseconds(50));  // an honest sender's pace, not a flood
  }
  done = true;
  for (std::thread& thread : threads) thread.join();
  sampler.join();
  EXPECT_GE(sent, 5);
  EXPECT_LT(most, kMemoryBoundMiB) << "MiB resident at most";
  std::printf("honest answers: %d, slowest %lld ms; server's memory at most %.1f MiB\n", sent,
              static_cast<long long>(slowest.count()), most);
}

// The attacker's address for its `i`th connection: 16 to an address.
std::string Attacker(int i) {
  return "127.0.9." + std::to_string(1 + i / 16);
}

TEST_F(GateTest, ManyByteRangesGetTheWholeFileOnce) {
  const std::string site = dir_ + "/site";
  std::filesystem::create_directories(site);
  std::string big(8 << 20, 'v');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  WriteFile(site + "/big.data", big);
  InboxServer server(dir_, {"--max-per-hour", "0", "--site", site});
  const auto ranged = [&](const std::string& range) {
    return Converse(
        server.port(),
        "GET /big.data HTTP/1.1\r\nHost: x\r\nRange: " + range + "\r\nConnection: close\r\n\r\n",
        milliseconds(5000));
  };
  std::string many = "bytes=0-0";
  for (int i = 1; i < 2700; ++i) many += ",0-0";
  const struct {
    const char* what;
    std::string range;
    int status;
  } cases[] = {
      {"one range", "bytes=10-19", 206},
      {"from the end", "bytes=-100", 206},
      {"a few apart", "bytes=0-9,100-109,1000-1009", 206},
      {"overlapping", "bytes=0-999,500-1499", 200},
      {"five", "bytes=0-0,2-2,4-4,6-6,8-8", 200},
      {"an open one among others", "bytes=0-9,100-", 200},
      {"2,700", many, 200},
      {"past the end", "bytes=99999999-", 416},
      {"no unit", "0-9", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome outcome = ranged(c.range);
    ASSERT_EQ(outcome.statuses.size(), 1u) << outcome.bytes.substr(0, 300);
    EXPECT_EQ(outcome.statuses[0], c.status);
    if (c.status == 200) {
      EXPECT_GT(outcome.bytes.size(), big.size());
    } else if (c.status == 206) {
      EXPECT_LT(outcome.bytes.size(), 4096u);
    }
  }
  // Asked for again and again on many connections, the answers stay the size
  // of the file and the memory bounded.
  Withstands(
      server, 3,
      [&](std::atomic<bool>& done) {
        while (!done) ranged(many);
      },
      4);
}

TEST_F(GateTest, HalfRequestsPipelinedHoldNoOneUp) {
  InboxServer server(dir_, {"--max-per-hour", "0"});
  const std::string get = "GET /api/inbox HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string half =
      get + get + "POST /api/answers/ART.VXA HTTP/1.1\r\nHost: x\r\nContent-Le";
  std::vector<int> held;
  for (int i = 0; i < 64; ++i) {
    const int fd = Dial(server.port(), Attacker(i));
    ASSERT_GE(fd, 0);
    send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  Withstands(server, 3, [](std::atomic<bool>&) {});
  for (const int fd : held) close(fd);
}

TEST_F(GateTest, ChunkedBodiesAtAByteASecondHoldNoOneUp) {
  InboxServer server(dir_, {"--max-per-hour", "0"});
  const std::string head =
      "POST /api/answers/ART.VXA HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string body = ChunkedBody(CoderReport("trickle"), 1);
  std::vector<int> slow;
  for (int i = 0; i < 400; ++i) {
    const int fd = Dial(server.port(), Attacker(i));
    ASSERT_GE(fd, 0);
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    slow.push_back(fd);
  }
  Withstands(server, 4, [&](std::atomic<bool>& done) {
    for (size_t at = 0; !done && at < body.size(); ++at) {
      for (const int fd : slow) send(fd, &body[at], 1, MSG_NOSIGNAL);
      // A byte a second: the attack's own pace, cut short when it is over.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(milliseconds(100));
    }
  });
  for (const int fd : slow) close(fd);
}

TEST_F(GateTest, SlowReadersOfTheSiteHoldNoOneUp) {
  const std::string site = dir_ + "/site";
  std::filesystem::create_directories(site);
  WriteFile(site + "/big.data", std::string(8 << 20, 'r'));
  InboxServer server(dir_, {"--max-per-hour", "0", "--site", site});
  // One address asks for the file on as many connections as it may and never
  // reads: its answers wait in the server, each for at most 10 s.
  std::vector<int> readers;
  const std::string get = "GET /big.data HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 64; ++i) {
    const int fd = Dial(server.port(), "127.0.8.1");
    ASSERT_GE(fd, 0);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    readers.push_back(fd);
  }
  Withstands(server, 3, [](std::atomic<bool>&) {});
  for (const int fd : readers) close(fd);
}

TEST_F(GateTest, OneAddressTricklingHeadersTakesOnlyItsShare) {
  InboxServer server(dir_, {"--max-per-hour", "0"});
  std::vector<int> idle;
  int refused = 0;
  for (int i = 0; i < 530; ++i) {
    const int fd = Dial(server.port(), "127.0.7.1");
    ASSERT_GE(fd, 0);
    send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL);
    idle.push_back(fd);
  }
  for (const int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char reply[256] = {};
    if (poll(&p, 1, 0) > 0 && recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT) > 0)
      refused +=
          std::string(reply).find("too many connections from this address") != std::string::npos;
  }
  Withstands(server, 3, [](std::atomic<bool>&) {});
  for (const int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char reply[256] = {};
    if (poll(&p, 1, 0) > 0 && recv(fd, reply, sizeof reply - 1, MSG_DONTWAIT) > 0)
      refused +=
          std::string(reply).find("too many connections from this address") != std::string::npos;
    close(fd);
  }
  EXPECT_EQ(refused, 530 - 64);
}

TEST_F(GateTest, WrongPasswordsFromThousandsOfAddressesLetTheSysopIn) {
  const std::string database = "sqlite:" + dir_ + "/inbox.db";
  ASSERT_EQ(Cli({"passwd", "--database", database}, "right horse\n").code, 0);
  InboxServer server(dir_, {"--max-per-hour", "0", "--database", database});
  const std::string sysop = "127.0.6.1";
  ASSERT_EQ(Post(server.port(), "/inbox/login", "password=right+horse", sysop).status, 303);
  std::atomic<int> tried{0}, limited{0};
  std::atomic<int> next{0};
  std::atomic<int> sysop_in{0}, sysop_tries{0};
  Withstands(
      server, 4,
      [&](std::atomic<bool>& done) {
        while (!done && next < 3000) {
          const int i = next++;
          const std::string from =
              "127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
          const int status = Post(server.port(), "/inbox/login", "password=wrong", from).status;
          ++tried;
          limited += status == 429 || status == 503;
          if (i % 200 == 0) {
            ++sysop_tries;
            sysop_in +=
                Post(server.port(), "/inbox/login", "password=right+horse", sysop).status == 303;
          }
        }
      },
      32);
  std::printf("wrong passwords sent: %d, refused unchecked: %d\n", tried.load(), limited.load());
  EXPECT_GT(limited.load(), tried.load() / 2) << "the limit for all addresses together";
  EXPECT_GT(sysop_tries.load(), 0);
  EXPECT_EQ(sysop_in.load(), sysop_tries.load()) << "the sysop's own address gets in";
  // Once the flood is over, the sysop still gets in at once.
  EXPECT_EQ(Post(server.port(), "/inbox/login", "password=right+horse", sysop).status, 303);
}

}  // namespace
