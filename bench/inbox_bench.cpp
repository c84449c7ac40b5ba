// How many answers a second the inbox takes from many clients at once, each
// answer committed before its 201, beside an empty handler of the same HTTP
// library in the same run; and what a refused request costs.
//
// inbox_bench [--clients N] [--seconds S]: runs dist/vexa-inbox on SQLite and
// on a private PostgreSQL cluster (made by initdb, as for the tests).
//
// inbox_bench --wrk [--clients N] [--seconds S] [--threads T]: the same targets
// driven by wrk (a Lua script gives each request a distinct answer: the inbox
// stores equal bytes once), and beside PostgreSQL pgbench on the same cluster
// and clients, one INSERT of an answer-sized row per transaction.
//
// inbox_bench --wrk --notices [--rounds R] [--drain S]: then, on each store,
// R rounds (default 3) of serve with notices off and on (a fresh database
// each time): a mail per answer to a real SMTP server (aiosmtpd's Sink on a
// loopback port) and a signed POST to a hook in this program that answers
// 204. Prints each run, each round's ratio on/off and their median, and how
// many notices were sent by the end of the load and after waiting S seconds
// more (default 20) for the rest.
//
// --dist DIR: drive DIR/vexa-inbox instead of this build's.
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/appform/reports.h"
#include "tests/inbox/postgres_cluster.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A well-formed artist's report with this handle.
std::string ArtistReport(const std::string& handle) {
  std::vector<std::string> lines = kEmptyArtist;
  lines[1] += handle;
  lines[2] += "Bench Mark";
  return Lines(lines);
}
// A distinct one for each number.
std::string ArtistAnswer(uint64_t n) {
  char handle[16];
  snprintf(handle, sizeof handle, "%08llx", static_cast<unsigned long long>(n));
  return ArtistReport(handle);
}

// Leaves the port at zero so that bind lets the kernel choose one, then reads the choice back with
// getsockname. Nothing holds the number after close, so a caller should start its server at once.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free port");
  close(fd);
  return ntohs(address.sin_port);
}

// Polls up to 200 times with 50 ms between tries, about ten seconds plus the requests themselves.
// A refused connection gives an empty response and counts as not ready yet.
bool WaitReady(int port) {
  httplib::Client client("127.0.0.1", port);
  for (int i = 0; i < 200; ++i) {
    if (auto response = client.Get("/api/inbox"); response && response->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Where the vexa-inbox driven comes from: this build's, or --dist DIR's (to
// compare two builds by alternating runs).
std::string dist_dir = VEXA_BUILT_DIST_DIR;

// vexa-inbox serve, its output in a log.
class Inbox {
 public:
  Inbox(const std::string& database, int port, const std::vector<std::string>& options,
        const std::string& log) {
    std::vector<std::string> words = {dist_dir + "/vexa-inbox",
                                      "serve",
                                      "--listen",
                                      "127.0.0.1:" + std::to_string(port),
                                      "--database",
                                      database};
    words.insert(words.end(), options.begin(), options.end());
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = fopen(log.c_str(), "w");
      if (out) {
        dup2(fileno(out), 1);
        dup2(fileno(out), 2);
      }
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (!WaitReady(port)) {
      Stop();
      throw std::runtime_error("vexa-inbox did not start; its log: " + log);
    }
  }
  ~Inbox() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status;
    for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Serves both as one client's tally and as the sum over all clients. Latencies cover every
// request, whatever its outcome, and are in ascending order only in the sum that Drive returns.
struct Outcome {
  uint64_t expected = 0, other = 0;  // responses with the awaited status, and the rest
  double seconds = 0;
  std::vector<double> latencies_ms;
  std::string why;  // of the last other response
};

// `clients` threads, a keep-alive connection each, post for `seconds`.
Outcome Drive(int port, int clients, double seconds, const std::string& path,
              const std::function<std::string(uint64_t)>& body, int status) {
  // Shared by all clients, so no two requests of one run get the same number; each run begins
  // again at 0.
  std::atomic<uint64_t> next = 0;
  // Sized before any thread starts, so the references to its elements stay valid. Each client
  // writes only its own element, which needs no lock, and the elements are read after the joins.
  std::vector<Outcome> each(clients);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30, 0);
      Outcome& mine = each[c];
      // The deadline is checked only between requests; one already sent is waited for. A run
      // therefore lasts somewhat longer than asked, and the rate must use the time measured after
      // the joins.
      while (Clock::now() < end) {
        // Built before the clock is read, so that making the body does not count as latency.
        const std::string bytes = body(next.fetch_add(1));
        const auto sent = Clock::now();
        auto response = client.Post(path, bytes, "application/octet-stream");
        mine.latencies_ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (response && response->status == status) {
          ++mine.expected;
        } else {
          ++mine.other;
          mine.why = response ? "status " + std::to_string(response->status)
                              : httplib::to_string(response.error());
        }
      }
    });
  for (auto& thread : threads) thread.join();
  Outcome all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (Outcome& one : each) {
    all.expected += one.expected;
    all.other += one.other;
    if (!one.why.empty()) all.why = one.why;
    all.latencies_ms.insert(all.latencies_ms.end(), one.latencies_ms.begin(),
                            one.latencies_ms.end());
  }
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  return all;
}

double Percentile(const Outcome& outcome, double p) {
  if (outcome.latencies_ms.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(outcome.latencies_ms.size() - 1));
  return outcome.latencies_ms[at];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Only responses with the awaited status make the rate, so the refusal rows show refusals per
// second. With 50000 in 5 s and a baseline of 40000, the rate is 10000 and the ratio prints as
// "0.250". A baseline of 0 marks the reference row, shown as "1".
void Row(const std::string& what, const Outcome& outcome, double baseline) {
  const double rate = static_cast<double>(outcome.expected) / outcome.seconds;
  std::printf("| %-38s | %9.0f | %7.2f | %7.2f | %6s | %5llu |\n", what.c_str(), rate,
              Percentile(outcome, 0.5), Percentile(outcome, 0.99),
              baseline > 0 ? (std::to_string(rate / baseline).substr(0, 5)).c_str() : "1",
              static_cast<unsigned long long>(outcome.other));
  if (outcome.other > 0) std::printf("  (other: %s, for one)\n", outcome.why.c_str());
  std::fflush(stdout);
}

// The same HTTP library as the inbox with a handler that does nothing but
// answer 201 (TCP_NODELAY, as the inbox), serving while it lives.
struct EmptyHandler {
  explicit EmptyHandler(const std::string& path) {
    server.set_tcp_nodelay(true);
    server.Post(path, [](const httplib::Request&, httplib::Response& response) {
      response.status = 201;
      response.set_content("{\"id\":1}", "application/json");
    });
    server.Get("/api/inbox", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("{}", "application/json");
    });
    serving = std::thread([this] { server.listen("127.0.0.1", port); });
    WaitReady(port);
  }
  ~EmptyHandler() {
    server.stop();
    serving.join();
  }
  httplib::Server server;
  int port = FreePort();
  std::thread serving;
};

// wrk's script: each request the report with a handle of its own (the
// thread's number and a count), and at the end one line of figures.
constexpr const char* kWrkScript = R"(local template
local count = 0
local threads = 0
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
function init(args)
  local file = assert(io.open(args[1], "rb"))
  template = file:read("*a")
  file:close()
end
function request()
  count = count + 1
  local body = template:gsub("@@@@@@@@", string.format("%02x%06x", tid, count), 1)
  return wrk.format("POST", nil, {["Content-Type"] = "application/octet-stream"}, body)
end
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("figures %d %d %d %d %.3f %.3f\n", summary.requests, summary.duration,
    e.status, e.connect + e.read + e.write + e.timeout, latency:percentile(50) / 1000,
    latency:percentile(99) / 1000))
end
)";

// Runs `command`, its standard output.
std::string Output(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed:\n" + out);
  return out;
}

struct Figures {
  double rate = 0, p50 = 0, p99 = 0;
  uint64_t other = 0;  // responses not 2xx, and connection errors
};

void PrintFigures(const std::string& what, const Figures& f, double baseline) {
  std::printf("| %-38s | %9.0f | %7.2f | %7.2f | %6s | %5llu |\n", what.c_str(), f.rate, f.p50,
              f.p99, baseline > 0 ? std::to_string(f.rate / baseline).substr(0, 5).c_str() : "1",
              static_cast<unsigned long long>(f.other));
  std::fflush(stdout);
}

// wrk against `path` on `port`, with the script's answers.
Figures Wrk(int port, const std::string& path, int clients, int threads, double seconds,
            const fs::path& work) {
  const std::string command =
      "wrk -t " + std::to_string(threads) + " -c " + std::to_string(clients) + " -d " +
      std::to_string(static_cast<int>(seconds)) + "s -s " + (work / "answers.lua").string() +
      " http://127.0.0.1:" + std::to_string(port) + path + " " + (work / "answer").string();
  const std::string out = Output(command);
  const size_t at = out.find("figures ");
  unsigned long long requests = 0, micros = 0, status = 0, errors = 0;
  Figures f;
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at, "figures %llu %llu %llu %llu %lf %lf", &requests, &micros,
                  &status, &errors, &f.p50, &f.p99) != 6)
    throw std::runtime_error("no figures from wrk:\n" + out);
  f.other = status + errors;
  f.rate = static_cast<double>(requests - status) / (static_cast<double>(micros) / 1e6);
  return f;
}

// pgbench: `clients` connections, each transaction one INSERT of a row the
// size of the answers into the inbox's own table (its indexes as they are).
Figures Pgbench(PostgresCluster& cluster, const std::string& url, int clients, int threads,
                double seconds, const fs::path& work) {
  const std::string body = ArtistAnswer(0);
  std::ofstream(work / "insert.sql")
      << "INSERT INTO inbox_answers (file_name, form, handle, body, digest, source, size, "
         "received_at) VALUES ('ART.VXA', 'artist', '\\x3030303030303030', '\\x"
      << std::string(body.size() * 2, '4')
      << "', md5(random()::text || clock_timestamp()::text || :client_id), 'pgbench', "
      << body.size() << ", extract(epoch FROM now())::bigint);\n";
  (void)cluster;
  const std::string command = "pgbench -n -M prepared -c " + std::to_string(clients) + " -j " +
                              std::to_string(threads) + " -T " +
                              std::to_string(static_cast<int>(seconds)) + " -f " +
                              (work / "insert.sql").string() + " -r '" + url + "' 2>&1";
  const std::string out = Output(command);
  Figures f;
  const size_t tps = out.find("tps = ");
  const size_t latency = out.find("latency average = ");
  if (tps == std::string::npos) throw std::runtime_error("no figures from pgbench:\n" + out);
  f.rate = std::atof(out.c_str() + tps + 6);
  if (latency != std::string::npos) f.p50 = std::atof(out.c_str() + latency + 18);
  f.p99 = 0;
  const size_t failed = out.find("number of failed transactions: ");
  if (failed != std::string::npos) f.other = std::strtoull(out.c_str() + failed + 31, nullptr, 10);
  return f;
}

// The notices' receivers run at this nice (the calling thread's alone).
constexpr int kReceiverNice = 19;
void Nice() {
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kReceiverNice);
}
// cpp-httplib's pool, each of its threads niced as it takes its first task.
class NicedQueue : public httplib::TaskQueue {
 public:
  explicit NicedQueue(size_t threads) : pool_(threads) {}
  void enqueue(std::function<void()> task) override {
    pool_.enqueue([task = std::move(task)] {
      thread_local const bool niced = (Nice(), true);
      (void)niced;
      task();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

// The notices' far ends: a hook in this process that answers 204, and a real
// SMTP server (aiosmtpd's Sink, Debian's python3-aiosmtpd) that takes every
// mail; and serve's options for both.
class NoticeReceivers {
 public:
  explicit NoticeReceivers(const fs::path& work) {
    hook_.set_tcp_nodelay(true);
    hook_.Post("/hook", [this](const httplib::Request&, httplib::Response& response) {
      hooks_.fetch_add(1, std::memory_order_relaxed);
      response.status = 204;
    });
    // The receivers stand for other machines: at the lowest priority, what
    // they take of this one's CPU is what the inbox leaves idle.
    hook_.new_task_queue = [] { return new NicedQueue(8); };
    hook_port_ = hook_.bind_to_any_port("127.0.0.1");
    hook_thread_ = std::thread([this] {
      Nice();
      hook_.listen_after_bind();
    });
    smtp_port_ = FreePort();
    const std::string listen = "127.0.0.1:" + std::to_string(smtp_port_);
    smtp_pid_ = fork();
    if (smtp_pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      setpriority(PRIO_PROCESS, 0, kReceiverNice);
      execl("/usr/bin/python3", "python3", "-m", "aiosmtpd", "-n", "-l", listen.c_str(), "-c",
            "aiosmtpd.handlers.Sink", static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int tries = 0; !Accepts(smtp_port_); ++tries) {
      if (tries == 200 || waitpid(smtp_pid_, nullptr, WNOHANG) != 0) {
        Stop();
        throw std::runtime_error("aiosmtpd did not start on " + listen +
                                 " (python3-aiosmtpd installed?)");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ofstream(work / "secret") << "benchmark secret\n";
    options_ = {"--notify-mail",
                "sysop@example.org",
                "--smtp",
                "smtp://" + listen,
                "--mail-from",
                "inbox@example.org",
                "--notify-url",
                "http://127.0.0.1:" + std::to_string(hook_port_) + "/hook",
                "--notify-secret-file",
                (work / "secret").string()};
  }
  ~NoticeReceivers() { Stop(); }
  NoticeReceivers(const NoticeReceivers&) = delete;
  NoticeReceivers& operator=(const NoticeReceivers&) = delete;

  const std::vector<std::string>& options() const { return options_; }
  uint64_t hooks() const { return hooks_.load(std::memory_order_relaxed); }

 private:
  static bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }
  void Stop() {
    if (smtp_pid_ > 0) {
      kill(smtp_pid_, SIGTERM);
      waitpid(smtp_pid_, nullptr, 0);
      smtp_pid_ = -1;
    }
    if (hook_thread_.joinable()) {
      hook_.stop();
      hook_thread_.join();
    }
  }

  httplib::Server hook_;
  int hook_port_ = 0, smtp_port_ = 0;
  std::thread hook_thread_;
  std::atomic<uint64_t> hooks_ = 0;
  pid_t smtp_pid_ = -1;
  std::vector<std::string> options_;
};

// What the outbox says: notices sent to each target, and the stored answers.
struct Sent {
  uint64_t mail = 0, hook = 0, answers = 0;
};
constexpr const char* kSentColumns =
    "count(*) FILTER (WHERE state = 'sent' AND target = 'mail'), "
    "count(*) FILTER (WHERE state = 'sent' AND target = 'hook')";

Sent SqliteSent(const fs::path& file) {
  sqlite3* db = nullptr;
  Sent sent;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* q = nullptr;
    const std::string sql =
        std::string("SELECT ") + kSentColumns + ", (SELECT count(*) FROM answers) FROM outbox";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW)
      sent = {static_cast<uint64_t>(sqlite3_column_int64(q, 0)),
              static_cast<uint64_t>(sqlite3_column_int64(q, 1)),
              static_cast<uint64_t>(sqlite3_column_int64(q, 2))};
    sqlite3_finalize(q);
  }
  sqlite3_close(db);
  return sent;
}

Sent PostgresSent(PostgresCluster& cluster, const std::string& database) {
  const std::string words =
      cluster.Query(database, std::string("SELECT concat_ws(' ', ") + kSentColumns +
                                  ", (SELECT count(*) FROM inbox_answers)) FROM inbox_outbox");
  unsigned long long mail = 0, hook = 0, answers = 0;
  std::sscanf(words.c_str(), "%llu %llu %llu", &mail, &hook, &answers);
  return {mail, hook, answers};
}

struct BenchOptions {
  int clients = 50, threads = 8;
  double seconds = 5;
  bool notices = false;
  int rounds = 3;
  double drain = 20;
};

// One store's runs with notices off and on in turn, each on a fresh database
// (`fresh(name)`: serve's --database and a count of its outbox); each round's
// ratio on/off and their median.
void NoticeRuns(
    const std::string& store, double baseline, const BenchOptions& options, const fs::path& work,
    NoticeReceivers& receivers,
    const std::function<std::pair<std::string, std::function<Sent()>>(const std::string&)>& fresh) {
  const std::string answers = "/api/answers/ART.VXA";
  double sum[2] = {0, 0};
  std::vector<double> ratios;
  for (int round = 1; round <= options.rounds; ++round) {
    double rate[2] = {0, 0};
    // Off first in odd rounds, on first in even ones: a machine getting
    // busier or quieter during the rounds favours neither.
    for (const bool on : round % 2 ? std::vector{false, true} : std::vector{true, false}) {
      const std::string name = std::string(on ? "on" : "off") + "_" + std::to_string(round);
      const auto [database, count] = fresh(name);
      std::vector<std::string> serve = {"--max-per-hour", "0"};
      if (on) serve.insert(serve.end(), receivers.options().begin(), receivers.options().end());
      const int port = FreePort();
      Inbox inbox(database, port, serve, (work / (name + ".log")).string());
      const uint64_t hooks_before = receivers.hooks();
      const Figures load =
          Wrk(port, answers, options.clients, options.threads, options.seconds, work);
      rate[on] = load.rate;
      PrintFigures("vexa-inbox, " + store + ", notices " + (on ? "on" : "off"), load, baseline);
      if (!on) continue;
      const Sent end = count();
      const auto waited = Clock::now();
      Sent after = end;
      while ((after.mail < after.answers || after.hook < after.answers) &&
             Clock::now() - waited < std::chrono::duration<double>(options.drain)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        after = count();
      }
      const double drained = std::chrono::duration<double>(Clock::now() - waited).count();
      std::printf(
          "  notices sent by the end of the load: %llu mails, %llu hook POSTs, of %llu answers; "
          "%.1f s later: %llu mails, %llu hook POSTs (the hook took %llu POSTs)\n",
          static_cast<unsigned long long>(end.mail), static_cast<unsigned long long>(end.hook),
          static_cast<unsigned long long>(end.answers), drained,
          static_cast<unsigned long long>(after.mail), static_cast<unsigned long long>(after.hook),
          static_cast<unsigned long long>(receivers.hooks() - hooks_before));
      std::fflush(stdout);
    }
    sum[0] += rate[0];
    sum[1] += rate[1];
    ratios.push_back(rate[1] / rate[0]);
    std::printf("  round %d: on/off %.3f\n", round, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t half = ratios.size() / 2;
  const double median = ratios.size() % 2 ? ratios[half] : (ratios[half - 1] + ratios[half]) / 2;
  std::printf("  %s: notices on/off %.3f (the median of %d rounds; of the sums %.3f)\n",
              store.c_str(), median, options.rounds, sum[1] / sum[0]);
  std::fflush(stdout);
}

int RunWrk(const BenchOptions& options, const fs::path& work) {
  const int clients = options.clients, threads = options.threads;
  const double seconds = options.seconds;
  std::ofstream(work / "answers.lua") << kWrkScript;
  std::ofstream(work / "answer", std::ios::binary) << ArtistReport("@@@@@@@@");
  const std::string answers = "/api/answers/ART.VXA";
  double empty_rate;
  {
    EmptyHandler server(answers);
    const Figures empty = Wrk(server.port, answers, clients, threads, seconds, work);
    empty_rate = empty.rate;
    PrintFigures("empty handler (cpp-httplib), wrk", empty, 0);
  }
  {
    const int port = FreePort();
    Inbox inbox("sqlite:" + (work / "inbox.db").string(), port, {"--max-per-hour", "0"},
                (work / "sqlite.log").string());
    PrintFigures("vexa-inbox, SQLite, wrk", Wrk(port, answers, clients, threads, seconds, work),
                 empty_rate);
  }
  PostgresCluster cluster;
  double pgbench_rate;
  {
    const std::string url = cluster.NewDatabase("bench");
    const int port = FreePort();
    Inbox inbox(url, port, {"--max-per-hour", "0"}, (work / "postgres.log").string());
    const Figures pgbench = Pgbench(cluster, url, clients, threads, seconds, work);
    pgbench_rate = pgbench.rate;
    PrintFigures("pgbench, one INSERT a transaction", pgbench, 0);
    PrintFigures("vexa-inbox, PostgreSQL, wrk", Wrk(port, answers, clients, threads, seconds, work),
                 pgbench.rate);
  }
  if (!options.notices) return 0;
  NoticeReceivers receivers(work);
  NoticeRuns("SQLite", empty_rate, options, work, receivers, [&](const std::string& name) {
    const fs::path file = work / ("notices_" + name + ".db");
    return std::pair{"sqlite:" + file.string(),
                     std::function<Sent()>([file] { return SqliteSent(file); })};
  });
  NoticeRuns("PostgreSQL", pgbench_rate, options, work, receivers, [&](const std::string& name) {
    const std::string database = "notices_" + name;
    return std::pair{cluster.NewDatabase(database), std::function<Sent()>([&cluster, database] {
                       return PostgresSent(cluster, database);
                     })};
  });
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  BenchOptions options;
  int& clients = options.clients;
  double& seconds = options.seconds;
  bool wrk = false;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    const bool valued = i + 1 < argc;
    if (option == "--wrk")
      wrk = true;
    else if (option == "--clients" && valued)
      clients = std::atoi(argv[++i]);
    else if (option == "--seconds" && valued)
      seconds = std::atof(argv[++i]);
    else if (option == "--threads" && valued)
      options.threads = std::atoi(argv[++i]);
    else if (option == "--dist" && valued)
      dist_dir = argv[++i];
    else if (option == "--notices")
      options.notices = true;
    else if (option == "--rounds" && valued)
      options.rounds = std::max(1, std::atoi(argv[++i]));
    else if (option == "--drain" && valued)
      options.drain = std::atof(argv[++i]);
  }
  const std::string answers = "/api/answers/ART.VXA";
  const fs::path work = fs::temp_directory_path() / ("inbox-bench-" + std::to_string(getpid()));
  fs::create_directories(work);
  std::printf("inbox_bench: %d clients, %.0f s a run, %u cores, load average %s\n", clients,
              seconds, std::thread::hardware_concurrency(), LoadAverage().c_str());
  std::printf("| %-38s | %9s | %7s | %7s | %6s | %5s |\n", "target", "answers/s", "p50 ms",
              "p99 ms", "/empty", "other");
  std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(40, '-').c_str(), std::string(11, '-').c_str(),
              std::string(9, '-').c_str(), std::string(9, '-').c_str(), std::string(8, '-').c_str(),
              std::string(7, '-').c_str());

  // (a) The same HTTP library with a handler that does nothing.
  double empty_rate;
  {
    EmptyHandler server(answers);
    Outcome empty = Drive(server.port, clients, seconds, answers, ArtistAnswer, 201);
    empty_rate = static_cast<double>(empty.expected) / empty.seconds;
    Row("empty handler (cpp-httplib)", empty, 0);
  }

  if (wrk) {
    int status = 1;
    try {
      status = RunWrk(options, work);
    } catch (const std::exception& error) {
      std::fprintf(stderr, "inbox_bench: %s\n", error.what());
    }
    std::printf("load average after: %s\n", LoadAverage().c_str());
    if (status == 0) fs::remove_all(work);
    return status;
  }
  int status = 0;
  try {
    // (b) SQLite, and what refusals cost there.
    {
      const int port = FreePort();
      Inbox inbox("sqlite:" + (work / "inbox.db").string(), port, {"--max-per-hour", "0"},
                  (work / "sqlite.log").string());
      Row("vexa-inbox, SQLite", Drive(port, clients, seconds, answers, ArtistAnswer, 201),
          empty_rate);
      Row("  refused: not a report (400)",
          Drive(
              port, clients, seconds, answers, [](uint64_t) { return std::string("junk"); }, 400),
          empty_rate);
    }
    {
      const int port = FreePort();
      Inbox inbox("sqlite:" + (work / "limited.db").string(), port, {"--max-per-hour", "1"},
                  (work / "limited.log").string());
      Row("  refused: over the hourly limit (429)",
          Drive(port, clients, seconds, answers, ArtistAnswer, 429), empty_rate);
    }
    // (c) PostgreSQL on a private cluster of this machine.
    {
      PostgresCluster cluster;
      const int port = FreePort();
      Inbox inbox(cluster.NewDatabase("bench"), port, {"--max-per-hour", "0"},
                  (work / "postgres.log").string());
      Row("vexa-inbox, PostgreSQL", Drive(port, clients, seconds, answers, ArtistAnswer, 201),
          empty_rate);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "inbox_bench: %s\n", error.what());
    status = 1;
  }
  std::printf("load average after: %s\n", LoadAverage().c_str());
  if (status == 0) fs::remove_all(work);
  return status;
}
