// A grown inbox: vexa-inbox serving a database of 100,000 answers. The
// sysop's list is a page of 100, small and quick; many views leave the
// server's memory where it was; answers sent meanwhile are not held up.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "inbox/digest.h"
#include "inbox/store.h"
#include "tests/inbox/inbox_support.h"
#include "tests/inbox/postgres_cluster.h"
#include "tests/support/run_program.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kAnswers = 100'000;
const std::string kPassword = "a sysop's password";
// The server's memory after the views. Under the address sanitizer every
// freed block waits in its quarantine and each thread keeps caches of its
// own, so there the bounds are wider; a list built whole (megabytes a view)
// passes neither.
#ifdef __SANITIZE_ADDRESS__
constexpr double kMaxRssMib = 256, kMaxGrowthMib = 64;
#else
constexpr double kMaxRssMib = 128, kMaxGrowthMib = 8;
#endif

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// The server's resident memory, in MiB.
double RssMib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return -1;
}

// The store filled in large groups (one commit each), as an import would.
void Fill(const std::string& url) {
  const auto store = inbox::OpenStore(url, 0);
  std::vector<inbox::NewAnswer> group;
  for (int n = 0; n < kAnswers; ++n) {
    const std::string handle = "grown" + std::to_string(n);
    const std::string body = CoderReport(handle);
    group.push_back({"ART.VXA", "coder", handle, body, inbox::Sha256Hex(body), "import"});
    if (group.size() == 5000 || n + 1 == kAnswers) {
      store->AddAll(group);
      group.clear();
    }
  }
}

// On each database: SQLite in a file, PostgreSQL on a private cluster.
class GrownInbox : public testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(MakeTempDir("inbox-grown"));
    urls_ =
        new std::map<std::string, std::string>{{"sqlite", "sqlite:" + *dir_ + "/inbox.db"},
                                               {"postgres", SharedCluster().NewDatabase("grown")}};
    for (const auto& [kind, url] : *urls_) {
      Fill(url);
      ASSERT_EQ(Cli({"passwd", "--database", url}, kPassword + "\n").code, 0);
    }
  }
  static void TearDownTestSuite() {
    delete urls_;
    delete dir_;
  }

  void SetUp() override {
    const std::string own = *dir_ + "/" + GetParam();
    std::filesystem::create_directories(own);
    server_ = std::make_unique<InboxServer>(
        own, std::vector<std::string>{"--database", urls_->at(GetParam()), "--max-per-hour", "0"});
    httplib::Client client("127.0.0.1", server_->port());
    auto login = client.Post("/inbox/login", "password=a+sysop%27s+password",
                             "application/x-www-form-urlencoded");
    ASSERT_TRUE(login);
    ASSERT_EQ(login->status, 303) << login->body;
    const std::string cookie = login->get_header_value("Set-Cookie");
    cookie_ = cookie.substr(0, cookie.find(';'));
  }
  void TearDown() override {
    EXPECT_EQ(server_->Stop(SIGTERM), 0) << server_->Log();
    EXPECT_EQ(server_->Log().find("Sanitizer"), std::string::npos) << server_->Log();
  }

  // A view of the list: its body, and how long it took.
 public:
  std::pair<std::string, double> View(httplib::Client& client, const std::string& path) {
    const auto start = Clock::now();
    auto page = client.Get(path, {{"Cookie", cookie_}});
    const double ms = Ms(Clock::now() - start);
    EXPECT_TRUE(page && page->status == 200) << path;
    return {page ? page->body : "", ms};
  }

  static std::string* dir_;
  static std::map<std::string, std::string>* urls_;

 protected:
  std::unique_ptr<InboxServer> server_;
  std::string cookie_;
};
std::string* GrownInbox::dir_ = nullptr;
std::map<std::string, std::string>* GrownInbox::urls_ = nullptr;

int Rows(const std::string& page) {
  int rows = 0;
  for (size_t at = page.find("<td><time"); at != std::string::npos;
       at = page.find("<td><time", at + 1))
    ++rows;
  return rows;
}

// The href of the link named `text`, with &amp; read as &.
std::string Link(const std::string& page, const std::string& text) {
  std::smatch match;
  if (!std::regex_search(page, match, std::regex("<a href=\"([^\"]*)\">" + text + "</a>")))
    return "";
  return std::regex_replace(match[1].str(), std::regex("&amp;"), "&");
}

TEST_P(GrownInbox, AViewIsOneSmallQuickPageWithTheCountAndLinksOn) {
  httplib::Client client("127.0.0.1", server_->port());
  std::vector<double> times;
  std::string first;
  for (int i = 0; i < 20; ++i) {
    auto [body, ms] = View(client, "/inbox");
    times.push_back(ms);
    first = body;
  }
  EXPECT_LE(first.size(), 200u * 1024) << "bytes of one view";
  EXPECT_EQ(Rows(first), 100);
  EXPECT_NE(first.find("<p>100000 answers, 100000 new."), std::string::npos)
      << first.substr(0, 2000);
  EXPECT_NE(first.find(">grown99999</a>"), std::string::npos) << "the newest first";
  const double median = Percentile(times, 0.5);
  std::printf("a view of the list: %zu bytes, median %.1f ms, slowest %.1f ms\n", first.size(),
              median, Percentile(times, 1));
  EXPECT_LT(median, 100) << "ms for a view";

  // The links go on, page by page, and to the oldest.
  const std::string older = Link(first, "Older");
  ASSERT_FALSE(older.empty());
  const std::string second = View(client, older).first;
  EXPECT_EQ(Rows(second), 100);
  EXPECT_NE(second.find(">grown99899</a>"), std::string::npos);
  EXPECT_EQ(Link(second, "Newer").rfind("/inbox?after=", 0), 0u) << second.substr(0, 2000);
  const auto [last, ms] = View(client, Link(second, "Oldest"));
  EXPECT_LT(ms, 100) << "ms for the oldest page";
  EXPECT_NE(last.find(">grown0</a>"), std::string::npos);
  EXPECT_TRUE(Link(last, "Older").empty());
  EXPECT_FALSE(Link(last, "Newest").empty());
}

// 80 views in four threads (each view a request of its own) while one sender
// sends answers one after another; the answers' times.
std::vector<double> ViewsWhileAnswering(GrownInbox& test, int port, int round) {
  std::atomic<bool> viewing = true;
  std::vector<double> answer_ms;
  std::thread sender([&] {
    for (int n = 0; viewing || n < 50; ++n) {
      const auto start = Clock::now();
      const Reply reply =
          Post(port, "/api/answers/ART.VXA",
               CoderReport("during" + std::to_string(round) + "." + std::to_string(n)));
      answer_ms.push_back(Ms(Clock::now() - start));
      EXPECT_EQ(reply.status, 201) << reply.body << reply.error;
    }
  });
  std::atomic<int> views = 0;
  std::vector<std::thread> viewers;
  for (int v = 0; v < 4; ++v)
    viewers.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      while (views.fetch_add(1) < 80) test.View(client, "/inbox");
    });
  for (auto& viewer : viewers) viewer.join();
  viewing = false;
  sender.join();
  return answer_ms;
}

TEST_P(GrownInbox, ManyViewsLeaveTheMemoryAndAnswersSentMeanwhileAreNotHeldUp) {
  const double rss_start = RssMib(server_->pid());
  // The first round wakes the workers (their stacks and caches) for good.
  ViewsWhileAnswering(*this, server_->port(), 0);
  const double rss_before = RssMib(server_->pid());
  const std::vector<double> answer_ms = ViewsWhileAnswering(*this, server_->port(), 1);
  const double rss = RssMib(server_->pid());
  std::printf(
      "RSS %.1f MiB, %.1f after 80 views, %.1f after 80 more; %zu answers meanwhile, p50 %.1f ms, "
      "p99 %.1f ms\n",
      rss_start, rss_before, rss, answer_ms.size(), Percentile(answer_ms, 0.5),
      Percentile(answer_ms, 0.99));
  EXPECT_LT(rss_before, kMaxRssMib) << "MiB resident after 80 views";
  EXPECT_LT(rss, kMaxRssMib) << "MiB resident after 160 views";
  EXPECT_LT(rss - rss_before, kMaxGrowthMib) << "MiB more for 80 views more";
  EXPECT_LT(Percentile(answer_ms, 0.99), 50) << "ms, answers' p99 while the list is viewed";
}

INSTANTIATE_TEST_SUITE_P(Databases, GrownInbox, testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
